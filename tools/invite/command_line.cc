#include "tools/invite/command_line.h"

#include <limits>
#include <utility>

#include "text/quote.h"
#include "text/unicode.h"

namespace korvel_invite {

namespace text = korvel::text;

const std::string_view kUsage =
    "usage:\n"
    "  korvel-invite new --domain <domain> [--uses N] [--days N]\n"
    "                    [--quota-mb N] [--note <text>] [--tenant <id>]\n"
    "  korvel-invite list\n"
    "  korvel-invite show --code <code>\n"
    "  korvel-invite revoke --code <code> --yes\n"
    "  korvel-invite revoke --id <id> --yes      (the short id shown by `list`)\n"
    "\n"
    "The code is printed once by `new` and is not recoverable afterwards: only its\n"
    "hash is stored, so that reading the database cannot hand out working invites.\n";

const std::array<std::string_view, 38> kReservedLocalParts = {
    "postmaster", "hostmaster",    "webmaster",    "abuse",      "noc",          "security",     "usenet",
    "news",       "uucp",          "ftp",          "www",        "info",         "marketing",    "sales",
    "support",    "admin",         "administrator", "root",      "dmarc",        "dkim",         "spf",
    "tls-report", "mailer-daemon", "mailerdaemon", "daemon",     "noreply",      "no-reply",     "donotreply",
    "do-not-reply", "bounces",     "bounce",       "null",       "nobody",       "system",       "help",
    "billing",    "legal",         "privacy",
};

namespace {

constexpr std::uint64_t kBytesPerMib = 1048576;

// Every option of the program: `new` and `revoke` write and take only these.
constexpr std::array<std::string_view, 8> kWithValue = {"--domain", "--uses",   "--days", "--quota-mb",
                                                        "--note",   "--tenant", "--code", "--id"};
constexpr std::array<std::string_view, 1> kAlone = {"--yes"};
constexpr std::int64_t kSecondsPerDay = 86400;

Finished usage_error(std::string_view message) {
    return Finished{2, "", std::string(message) + "\n" + std::string(kUsage)};
}

Finished reserved() {
    std::string out = "local parts a signup can never claim:\n";
    for (std::string_view part : kReservedLocalParts) {
        out += "  ";
        out += part;
        out += '\n';
    }
    return Finished{0, std::move(out), ""};
}

std::variant<InvitePlan, Finished> read_new(const text::Options& args, std::int64_t now) {
    // An all-white-space domain names no domain: refused as a missing one.
    std::optional<std::string> domain = args.value("--domain");
    if (!domain || text::trim(*domain).empty()) return usage_error("new requires --domain");
    Create plan;
    plan.tenant = args.value("--tenant");

    auto uses = num(args, "--uses", 1);
    if (!uses) return std::move(uses.error());
    if (*uses == 0) return Finished{2, "", "--uses must be at least 1\n"};
    // The count is stored in 32 bits: a larger one is refused, not cut.
    if (*uses > std::numeric_limits<std::uint32_t>::max()) return not_a_number("--uses", *args.value("--uses"));
    plan.max_uses = static_cast<std::uint32_t>(*uses);

    auto days = num(args, "--days", 14);
    if (!days) return std::move(days.error());
    if (!expiry(now, *days)) return not_a_number("--days", *args.value("--days"));
    plan.days = *days;

    auto quota_mb = num(args, "--quota-mb", 1024);
    if (!quota_mb) return std::move(quota_mb.error());

    plan.domain = text::lower_ascii(text::trim(*domain));
    plan.quota_bytes = *quota_mb > std::numeric_limits<std::uint64_t>::max() / kBytesPerMib
                           ? std::numeric_limits<std::uint64_t>::max()
                           : *quota_mb * kBytesPerMib;
    plan.note = args.value("--note").value_or("");
    return InvitePlan(std::move(plan));
}

std::variant<InvitePlan, Finished> read_revoke(const text::Options& args) {
    std::optional<std::string> code = args.value("--code");
    std::optional<std::string> id = args.value("--id");
    if (!code && !id) return usage_error("revoke requires --code or --id");
    if (code && id) return Finished{2, "", "give --code or --id, not both\n"};
    if (!args.flag("--yes")) return Finished{1, "", "revoke would permanently delete this invite; re-run with --yes\n"};
    if (id) return InvitePlan(Revoke{true, std::move(*id)});
    return InvitePlan(Revoke{false, std::move(*code)});
}

}  // namespace

Finished not_a_number(std::string_view name, std::string_view typed) {
    return Finished{2, "", std::string(name) + " must be a number, got " + text::debug_quote(typed) + "\n"};
}

std::expected<std::uint64_t, Finished> num(const text::Options& args, std::string_view name, std::uint64_t fallback) {
    std::optional<std::string> value = args.value(name);
    if (!value) return fallback;
    if (auto n = text::parse_whole_number(*value)) return *n;
    return std::unexpected(not_a_number(name, *value));
}

std::expected<std::optional<std::int64_t>, std::monostate> expiry(std::int64_t now, std::uint64_t days) {
    if (days == 0) return std::nullopt;
    if (now < 0) now = 0;
    const auto room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - now);
    if (days > room / kSecondsPerDay) return std::unexpected(std::monostate{});
    return now + static_cast<std::int64_t>(days) * kSecondsPerDay;
}

std::variant<InvitePlan, Finished> read_command_line(const text::Options& args, std::int64_t now) {
    const std::optional<std::string> subcommand = args.first();
    if (subcommand == "reserved") return reserved();
    if (subcommand == "list") return InvitePlan(List{});
    if (subcommand == "show") {
        std::optional<std::string> code = args.value("--code");
        if (!code) return usage_error("show requires --code");
        return InvitePlan(Show{std::move(*code)});
    }
    if (subcommand == "revoke" || subcommand == "new") {
        // Both write and have no dry run: one asked for is refused first.
        if (auto refusal = text::dry_run_refusal(args, "korvel-invite", *subcommand)) {
            return Finished{2, "", std::move(*refusal)};
        }
        if (auto refusal = text::writer_line_refusal(args, "korvel-invite " + *subcommand, true, {kWithValue, kAlone})) {
            return Finished{2, "", *refusal + std::string(kUsage)};
        }
        return subcommand == "new" ? read_new(args, now) : read_revoke(args);
    }
    return Finished{2, "", std::string(kUsage)};
}

}  // namespace korvel_invite
