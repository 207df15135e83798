// korvel-dkim-rotate: shows a domain's DKIM selectors (`show`) and advances
// its key rotation by at most one step (`tick`), then shows them again.
//
// The program's steps:
//   1. the command line, checked completely (usage errors: status 2): the
//      subcommand; for `tick`, which writes and has no dry run, an
//      argument anywhere that asks for one ("--dry-run", "-n" and the other
//      spellings text::asks_for_dry_run names) is refused, then a command
//      line that does not read one way (text::writer_line_fault); --domain, for
//      `tick` --master-key-file and the master key it names (a file that
//      does not load: status 2), then --lifetime-secs and --hold-secs;
//   2. the client network (program::run);
//   3. the main task: open the database, look the domain up in the registry,
//      for `tick` take the step the rotation engine finds due, then list
//      every stored selector with the start of its TXT value.
// Exit status: 0 a listing (after a step, or with the reason none was due);
// 1 an unknown domain, a domain without a tenant, a refused step or an
// unreadable key record; 2 usage; 101 a fatal start-up failure.
//
// A `tick` is meant for a timer: run it again at any moment, after any
// failure; a step is taken only when due, and at most one per run.
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "admin/dkimkeys.h"
#include "admin/dkimrotate.h"
#include "admin/domain_registry.h"
#include "admin/masterkey.h"
#include "client/fdb.h"
#include "text/options.h"
#include "text/quote.h"
#include "text/unicode.h"
#include "tools/program.h"

namespace korvel_dkim_rotate {

namespace admin = korvel::admin;
namespace dkimkeys = korvel::admin::dkimkeys;
namespace fdb = korvel::fdb;
namespace text = korvel::text;
using korvel::program::MainTask;
using korvel::program::Outcome;
using korvel::program::TopError;
using korvel::program::write_err;

constexpr std::string_view kUsage =
    "usage:\n"
    "  korvel-dkim-rotate show --domain <name>\n"
    "  korvel-dkim-rotate tick --domain <name> --master-key-file <path>\n"
    "      [--lifetime-secs <n>] [--hold-secs <n>]\n"
    "\n"
    "show   prints every selector the domain publishes and which one signs.\n"
    "tick   advances the rotation by at most ONE step (defaults: 90-day\n"
    "       lifetime, 7200s holds).\n"
    "\n"
    "The three phases exist because a receiver must be able to resolve a\n"
    "selector BEFORE it signs and AFTER it stops. Rotation therefore publishes\n"
    "the incoming key, waits a hold, switches signing, waits another hold, and\n"
    "only then drops the outgoing key.\n";
static_assert(kUsage.size() == 583);

// Every option of the program, each taking a value: `tick` takes only these.
constexpr std::array<std::string_view, 4> kOptions = {"--domain", "--master-key-file", "--lifetime-secs",
                                                      "--hold-secs"};

// Bytes of a TXT value shown in the listing.
constexpr std::size_t kTxtShown = 48;

struct Request {
    bool tick = false;
    std::string domain;
    std::shared_ptr<const admin::MasterKey> master;  // `tick` only
    std::string master_key_file;                     // where `master` was read from
    admin::RotatePolicy policy;
};

// The listing is written as it is: a reader that went away loses it, and the
// run's outcome (a step taken or not) stands regardless.
void out(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
}

int usage_error(std::string_view message) {
    write_err(std::string(message) + std::string(kUsage));
    return 2;
}

// The option's value in seconds, its default when absent, or the exit
// status after a bad value was reported.
std::variant<std::uint64_t, int> seconds_option(const text::Options& args, std::string_view name,
                                                std::uint64_t fallback) {
    auto value = args.value(name);
    if (!value) return fallback;
    if (auto n = text::parse_whole_number(*value)) return *n;
    write_err(std::string(name) + " must be a number of seconds, got " + text::debug_quote(*value) + "\n");
    return 2;
}

// Step 1: the command line, all of it checked before anything is opened.
std::variant<Request, int> read_command_line(const text::Options& args) {
    if (!args.all_utf8()) korvel::program::fatal("a command-line argument is not valid UTF-8");
    Request request;
    const auto subcommand = args.first();
    if (subcommand != "show" && subcommand != "tick") return usage_error("");
    request.tick = subcommand == "tick";
    if (request.tick) {
        if (auto refusal = text::dry_run_refusal(args, "korvel-dkim-rotate", "tick")) {
            write_err(*refusal);
            return 2;
        }
        if (auto refusal = text::writer_line_refusal(args, "korvel-dkim-rotate tick", true, {kOptions, {}})) {
            return usage_error(*refusal);
        }
    }

    const auto domain = args.value("--domain");
    if (!domain) return usage_error("--domain is required\n");
    request.domain = text::lower_ascii(*domain);

    if (request.tick) {
        const auto path = args.value("--master-key-file");
        if (!path) return usage_error("tick needs --master-key-file (it may mint a key)\n");
        auto master = admin::MasterKey::from_file(*path);
        if (!master) {
            write_err(master.error().display() + "\n");
            return 2;
        }
        request.master = std::make_shared<const admin::MasterKey>(std::move(*master));
        request.master_key_file = *path;
    }

    auto lifetime = seconds_option(args, "--lifetime-secs", request.policy.lifetime_secs);
    if (const int* status = std::get_if<int>(&lifetime)) return *status;
    auto hold = seconds_option(args, "--hold-secs", request.policy.hold_secs);
    if (const int* status = std::get_if<int>(&hold)) return *status;
    request.policy = {.lifetime_secs = std::get<std::uint64_t>(lifetime), .hold_secs = std::get<std::uint64_t>(hold)};
    return request;
}

// A TXT value as the listing shows it: its first 48 bytes, or all of it when
// it is that short or byte 48 falls inside a character.
std::string_view shown_txt(std::string_view txt) {
    if (txt.size() <= kTxtShown) return txt;
    const auto byte = static_cast<unsigned char>(txt[kTxtShown]);
    const bool starts_character = (byte & 0xC0) != 0x80;
    return starts_character ? txt.substr(0, kTxtShown) : txt;
}

// One listing line: the selector padded to 8 characters (a longer one pushes
// the value right), then the cut TXT value. Stored text reaches the terminal
// with its control characters made visible.
std::string listing_line(const admin::DkimPublic& key) {
    std::string selector = text::terminal_safe(key.selector);
    const std::size_t width = text::scalar_count(selector);
    if (width < 8) selector.append(8 - width, ' ');
    const std::string_view txt = shown_txt(key.txt);
    const std::string shown = txt.size() < key.txt.size() ? text::terminal_safe_head(txt) : text::terminal_safe(txt);
    return "  " + selector + " " + shown + "\u2026\n";
}

// Why a tick was refused: one line, terminal-safe. The engine's texts are
// messages in their own quoting (a JSON reader's message writes "\u0000", a
// stored selector comes escaped), printed as `show` prints them: their
// backslashes stand, and only what a terminal acts on is escaped. A stored
// key that does not open under the given master key names the file it came
// from: the operator's key is the one to check, and nothing was written; the
// path as given is escaped as stored text is.
std::string refusal(const admin::KeyError& error, const Request& request) {
    if (error.kind() != admin::KeyError::Kind::Decrypt)
        return "rotation refused: " + text::terminal_safe_message(error.display());
    return "rotation refused: stored DKIM key did not decrypt (" + text::terminal_safe_message(error.text()) +
           "); REFUSING to rotate \u2014 check the master key file " + text::terminal_safe(request.master_key_file) +
           " (--master-key-file) before anything else";
}

// Step 3 for `tick`: one rotation step, if one is due. False when refused.
// A reason names stored selectors, so it is made terminal-safe too.
bool advance(fdb::Database& db, const Request& request, const std::string& tenant) {
    auto step =
        dkimkeys::advance_rotation(db, *request.master, tenant, request.domain, request.policy, dkimkeys::now_secs());
    if (!step) {
        write_err(refusal(step.error(), request) + "\n");
        if (step.error().may_have_committed()) {
            const std::string domain = text::terminal_safe(request.domain);
            write_err("the rotation step of " + domain +
                      " may or may not have been taken: the result of its commit is unknown.\n"
                      "`korvel-dkim-rotate show --domain " +
                      domain + "` shows the selectors; running tick again is safe: it takes only the step then due.\n");
        }
        return false;
    }
    if (step->kind == admin::RotateStep::Kind::Nothing) {
        out("no step: " + text::terminal_safe(step->reason) + "\n");
    } else {
        out("stepped: " + step->debug() + "\n");
    }
    return true;
}

// Step 3, both subcommands: every stored selector, read afresh.
int list(fdb::Database& db, const Request& request, const std::string& tenant) {
    auto keys = dkimkeys::public_all(db, tenant, request.domain);
    if (!keys) {
        write_err("could not read the key record: " + keys.error().display() + "\n");
        return 1;
    }
    if (keys->empty()) {
        out(text::terminal_safe(request.domain) + ": no DKIM key minted yet\n");
        return 0;
    }
    std::string listing =
        text::terminal_safe(request.domain) + ": " + std::to_string(keys->size()) + " selector(s) published\n";
    for (const admin::DkimPublic& key : *keys) listing += listing_line(key);
    out(listing);
    return 0;
}

// Step 3: the main task.
Outcome main_task(const Request& request) {
    auto db = fdb::Database::open();
    if (!db) return std::unexpected(TopError{db.error().debug()});

    const admin::DomainRegistry domains{*db, nullptr};
    auto record = domains.get_by_name(request.domain);
    if (!record) {
        write_err("could not read the domain record: " + record.error().display() + "\n");
        return 1;
    }
    if (!*record) {
        write_err(text::terminal_safe(request.domain) + " is not a domain this platform knows\n");
        return 1;
    }
    const std::string& tenant = (*record)->tenant;
    if (tenant.empty()) {
        write_err(text::terminal_safe(request.domain) + " has no tenant; nothing tenant-scoped exists for it\n");
        return 1;
    }

    if (request.tick && !advance(**db, request, tenant)) return 1;
    return list(**db, request, tenant);
}

}  // namespace korvel_dkim_rotate

int main(int argc, char** argv) {
    using korvel::program::MainTask;
    using korvel::program::Outcome;
    return korvel::program::run(argc, argv, {}, [](const korvel::text::Options& args) -> std::variant<int, MainTask> {
        auto request = korvel_dkim_rotate::read_command_line(args);
        if (const int* status = std::get_if<int>(&request)) return *status;
        return MainTask([request = std::get<korvel_dkim_rotate::Request>(std::move(request))]() -> Outcome {
            return korvel_dkim_rotate::main_task(request);
        });
    });
}
