#include "tools/cellops/command_line.h"

#include <algorithm>
#include <array>

#include "admin/cells.h"
#include "text/quote.h"
#include "text/unicode.h"
#include "tools/program.h"

namespace korvel::cellops {

const std::string_view kUsage =
    "usage:\n"
    "  korvel-cell-ops list\n"
    "  korvel-cell-ops show  --cell <id>\n"
    "  korvel-cell-ops put   --cell <id> [--status active|draining|down]\n"
    "                        [--smtp h:25] [--https URL] [--imap h:143] [--pop3 h:110]\n"
    "                        [--sieve h:4190] [--download h:8081] [--capacity N] [--yes]\n"
    "  korvel-cell-ops bind  --domain <name> --cell <id> --yes\n"
    "  korvel-cell-ops unbind --domain <name> --yes\n"
    "  korvel-cell-ops route --domain <name>\n"
    "  korvel-cell-ops audit --domains acme.example,globex.example\n"
    "  korvel-cell-ops pauses\n"
    "  korvel-cell-ops pause  --domain <name> --secs N --reason <why> --yes\n"
    "  korvel-cell-ops resume --domain <name>\n"
    "\n"
    "pause holds a domain's WRITES still on this cell (reads keep working)\n"
    "for a bounded window. It is the cutover step of a tenant move, and it\n"
    "LIFTS ITSELF when the window ends even if nothing lifts it.\n"
    "\n"
    "bind MOVES a domain's mail: the named cell begins serving it and the\n"
    "previous owner stops. Reversible, but not invisible.\n";

namespace {

constexpr std::array<std::string_view, 10> kSubcommands = {"list",  "show",  "put",    "bind",  "unbind",
                                                           "route", "audit", "pauses", "pause", "resume"};
// The subcommands that write: none has a dry run, so each refuses one, and
// each takes only the program's options.
constexpr std::array<std::string_view, 5> kWriting = {"put", "bind", "unbind", "pause", "resume"};
constexpr std::array<std::string_view, 13> kWithValue = {"--cell",   "--domain", "--domains", "--reason", "--secs",
                                                         "--status", "--capacity", "--smtp", "--https",  "--imap",
                                                         "--pop3",   "--sieve",  "--download"};
constexpr std::array<std::string_view, 1> kAlone = {"--yes"};
constexpr std::uint64_t kMaxPauseSecs = admin::kMaxPauseMs / 1000;

int refuse(const std::string& message, int status) {
    program::write_err(message);
    return status;
}

int usage() {
    return refuse(std::string(kUsage), 2);
}

}  // namespace

std::uint64_t stale_limit_ms(const char* staleness_secs) {
    if (staleness_secs == nullptr) return admin::kDefaultStaleLimitMs;
    const auto secs = parse_whole_number(staleness_secs);
    if (!secs) return admin::kDefaultStaleLimitMs;
    return admin::cells::times_saturating(*secs, 1000);
}

std::variant<Request, int> parse_command_line(const text::Options& args, const char* cell_id) {
    Request r;
    r.subcommand = args.first().value_or("");
    const std::string_view sub = r.subcommand;
    if (std::find(kSubcommands.begin(), kSubcommands.end(), sub) == kSubcommands.end()) return usage();
    const bool writes = std::find(kWriting.begin(), kWriting.end(), sub) != kWriting.end();
    // A writer's checks, in the order every writer of the suite makes them:
    // the arguments are UTF-8, no dry run is asked for, the line reads one
    // way; then what each option says.
    if (!args.all_utf8()) return refuse("korvel-cell-ops: every argument must be valid UTF-8\n", 2);
    if (writes) {
        if (auto refusal = text::dry_run_refusal(args, "korvel-cell-ops", sub)) return refuse(*refusal, 2);
        const std::string command = "korvel-cell-ops " + r.subcommand;
        if (auto refusal = text::writer_line_refusal(args, command, true, {kWithValue, kAlone})) {
            return refuse(*refusal + std::string(kUsage), 2);
        }
    }

    r.cell = args.value("--cell");
    r.domain = args.value("--domain");
    r.domains = args.value("--domains");
    r.reason = args.value("--reason");
    const bool needs_cell = sub == "show" || sub == "put" || sub == "bind";
    const bool needs_domain =
        sub == "bind" || sub == "route" || sub == "pause" || sub == "unbind" || sub == "resume";
    if ((needs_cell && !r.cell) || (needs_domain && !r.domain) || (sub == "audit" && !r.domains)) return usage();

    if (auto secs = args.value("--secs")) {
        auto n = parse_whole_number(*secs);
        if (!n || *n == 0) {
            return refuse("--secs must be a positive number of seconds (got " + text::debug_quote(*secs) + ")\n", 2);
        }
        r.secs = *n;
    }
    const bool yes = args.flag("--yes");
    if (sub == "pause") {
        if (r.secs > kMaxPauseSecs) {
            return refuse("--secs " + std::to_string(r.secs) + " exceeds the " + std::to_string(kMaxPauseSecs) +
                              "s maximum a write-pause may be set for. That ceiling is the bound the gate asks "
                              "for; it is not a default to raise.\n",
                          2);
        }
        if (!r.reason) {
            return refuse(
                "pause needs --reason. It is the only explanation anyone finds in a log at three in the morning, "
                "and it reaches the operator who has to decide whether to lift it.\n",
                2);
        }
        if (!yes) {
            return refuse("pause REFUSES WRITES for " + text::terminal_safe(*r.domain) + " on this cell for " +
                              std::to_string(r.secs) +
                              "s.\n\nReads keep working; senders get a temporary failure and retry, so no mail is "
                              "lost. It lifts itself when the window ends.\n\nRe-run with --yes.\n",
                          1);
        }
    }
    if (auto status = args.value("--status")) {
        r.status = admin::parse_cell_status(*status);
        if (!r.status) {
            return refuse("--status must be one of: active, draining, down (got " + text::debug_quote(*status) +
                              ")\n",
                          2);
        }
    }
    if (auto capacity = args.value("--capacity")) {
        r.capacity = parse_whole_number(*capacity);
        if (!r.capacity) {
            return refuse(
                "--capacity must be a whole number of mailboxes (got " + text::debug_quote(*capacity) + ")\n", 2);
        }
    }
    if (sub == "bind" && !yes) {
        return refuse("About to bind " + text::terminal_safe(*r.domain) + " to cell " + text::terminal_safe(*r.cell) +
                          ".\n"
                          "From the moment this commits, that cell serves the domain's mail and\n"
                          "the previous owner FENCES it — it stops serving mailboxes whose data\n"
                          "it still holds. Nothing is deleted and binding it back reverses it.\n"
                          "Re-run with --yes to proceed.\n",
                      1);
    }
    if (sub == "unbind" && !yes) {
        return refuse("About to UNBIND " + text::terminal_safe(*r.domain) +
                          ".\n"
                          "The domain will then belong to no cell, and on a cell with peers an\n"
                          "unbound domain is REFUSED by every protocol surface — this is for a\n"
                          "domain leaving the platform, not for moving one. To MOVE a domain,\n"
                          "`bind` it to the new cell instead: that is one atomic change with no\n"
                          "window in which nobody owns it.\n"
                          "Re-run with --yes to proceed.\n",
                      1);
    }
    if (cell_id == nullptr || *cell_id == '\0' || !text::is_valid_utf8(cell_id)) {
        return refuse(
            "KORVEL_CELL_ID is not set. Run this on a cell, with its environment:\n"
            "  set -a; . /etc/vostrane/zidarud.env; set +a; korvel-cell-ops ...\n",
            2);
    }
    r.local_cell_id = cell_id;

    r.smtp = args.value("--smtp");
    r.https = args.value("--https");
    r.imap = args.value("--imap");
    r.pop3 = args.value("--pop3");
    r.sieve = args.value("--sieve");
    r.download = args.value("--download");
    return r;
}

}  // namespace korvel::cellops
