// korvel-backfill-account-count: recounts the accounts from the account-id
// index and stores the number as the platform's account counter; with
// --dry-run it only counts, reads the stored counter and says whether the two
// agree.
//
// The program's steps:
//   1. the log formatter;
//   2. the command line: "--dry-run" anywhere, the program name included,
//      makes a dry run; any other argument is refused with the usage line
//      (status 2) before anything is opened, so a mistyped flag never writes;
//   3. the client network (program::run);
//   4. the main task: open the database and build the provisioning registry;
//      then either count the index page by page and read the counter (a dry
//      run), or count and overwrite the counter in one transaction that
//      finds it as it was when the count began;
//   5. one report line on standard output.
// A count that accounts created meanwhile made stale is never written: the
// index is counted again, a few times, and then the run is refused.
// Exit status: 0 after the report line; 1 after an "Error: " line or that
// refusal; 101 a fatal start-up failure.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "admin/provision.h"
#include "client/fdb.h"
#include "tools/program.h"

namespace {

using korvel::admin::ProvisionRegistry;
using korvel::program::MainTask;
using korvel::program::Outcome;
using korvel::program::TopError;

constexpr std::string_view kDryRun = "--dry-run";
constexpr std::string_view kUsage = "usage: korvel-backfill-account-count [--dry-run]\n";

std::string dry_run_line(std::uint64_t count, std::optional<std::uint64_t> stored) {
    std::string reads = "unknown";
    std::string note = "no usable counter stored";
    if (stored) {
        reads = std::to_string(*stored);
        note = *stored == count ? "in agreement"
                                : "off by " + std::to_string(*stored > count ? *stored - count : count - *stored);
    }
    return "dry run: " + std::to_string(count) + " account(s) in the index; stored counter reads " + reads + " (" +
           note + "); nothing written\n";
}

std::string recount_line(const ProvisionRegistry::Recount& recount, std::chrono::steady_clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const std::string was = recount.previous ? std::to_string(*recount.previous) : "absent";
    char took[64];
    std::snprintf(took, sizeof took, "%.1f", seconds);
    return "counted " + std::to_string(recount.count) + " account(s) in " + took +
           "s; stored /prov/stats/accounts (was " + was + ")\n";
}

// Every count was overtaken by accounts created (or removed) meanwhile.
std::string stale_refusal() {
    return "refusing to store the count: the account counter changed while the index was being counted, " +
           std::to_string(ProvisionRegistry::kRecountRounds) +
           " times in a row (accounts are being created or removed); the counter is left as it is. Run the "
           "recount again when fewer accounts are being created.\n";
}

Outcome main_task(bool dry_run) {
    auto db = korvel::fdb::Database::open();
    if (!db) return std::unexpected(TopError{db.error().debug()});
    const ProvisionRegistry registry(*db);
    const auto started = std::chrono::steady_clock::now();

    if (dry_run) {
        auto count = registry.count_accounts_by_index();
        if (!count) return std::unexpected(TopError{count.error().debug()});
        auto stored = registry.account_count();
        if (!stored) return std::unexpected(TopError{stored.error().debug()});
        korvel::program::write_out(dry_run_line(*count, *stored));
    } else {
        auto recount = registry.recount_accounts();
        if (!recount) {
            std::string note;
            if (recount.error().may_have_committed()) {
                note =
                    "the count may or may not be stored: the result of its commit is unknown.\n"
                    "`korvel-backfill-account-count --dry-run` shows the stored counter beside the index's count; "
                    "running this again is safe.\n";
            }
            return std::unexpected(TopError{recount.error().debug(), std::move(note)});
        }
        if (!recount->stored) {
            korvel::program::write_err(stale_refusal());
            return 1;
        }
        korvel::program::write_out(recount_line(*recount, std::chrono::steady_clock::now() - started));
    }
    korvel::program::flush_out();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool named_dry_run = argc > 0 && argv[0] == kDryRun;
    return korvel::program::run(argc, argv, {.install_logger = true},
                                [named_dry_run](const korvel::text::Options& args) -> std::variant<int, MainTask> {
                                    if (!args.all_utf8()) {
                                        korvel::program::fatal("a command-line argument is not valid UTF-8");
                                    }
                                    if (!args.only({kDryRun})) {
                                        korvel::program::write_err(kUsage);
                                        return 2;
                                    }
                                    const bool dry_run = named_dry_run || args.flag(kDryRun);
                                    return MainTask([dry_run] { return main_task(dry_run); });
                                });
}
