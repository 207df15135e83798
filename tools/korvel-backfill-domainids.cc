// korvel-backfill-domainids: gives every domain record that has no domain id
// a new one, in all three of its copies (the global index, the owning
// tenant's copy and the by-id copy). Records that have an id are left alone,
// so the program can be run again at any time; a second run finds nothing
// left to assign.
//
// The program's steps:
//   1. the log formatter;
//   2. the command line: "--dry-run" anywhere, the program name included,
//      makes a dry run; any other argument is refused with the usage line
//      (status 2) before anything is opened, so a mistyped flag never writes;
//   3. the client network (program::run);
//   4. the main task: open the database; walk the global domain index page by
//      page, each page a short transaction of its own that starts right after
//      the last key the page before read; upsert each record without an id
//      (one transaction per domain, which re-reads the index copy and adds
//      only the id to the record it finds there), or in a dry run only name
//      it (those lines are written in batches of 16 KiB, the last
//      one before the summary or the error); a record is decoded whole only
//      for its upsert, the walk reads its id, name and tenant;
//   5. the summary line.
// A domain counts as assigned only when this run's transaction gave it its
// id; one that another writer gave an id meanwhile counts as already having
// one, and prints no line. The whole report goes to standard error. Exit status: 0 when no domain
// failed (a dry run, and a run with nothing to assign, included); 1 when one
// did (the process ends from the main task right after the summary), or after
// an "Error: " line; 101 a fatal start-up failure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "admin/domain_registry.h"
#include "client/fdb.h"
#include "text/quote.h"
#include "tools/program.h"

namespace {

using korvel::admin::DomainKeys;
using korvel::admin::DomainRecord;
using korvel::admin::DomainRegistry;
using korvel::program::MainTask;
using korvel::program::Outcome;
using korvel::program::TopError;
using korvel::program::write_err;
using korvel::text::terminal_safe;
using korvel::text::terminal_safe_message;

constexpr std::string_view kDryRun = "--dry-run";
constexpr std::string_view kUsage = "usage: korvel-backfill-domainids [--dry-run]\n";

// Index rows read per page.
constexpr std::uint64_t kPageRows = 1000;

struct Tally {
    std::uint64_t scanned = 0;   // records the walk decoded
    std::uint64_t assigned = 0;  // given an id by this run (in a dry run: would be)
    std::uint64_t already = 0;   // had an id, or got one from another writer meanwhile
    std::uint64_t errors = 0;    // upserts that failed
};

// The lines of a dry run, written in batches: a line reports nothing that
// was done, so it need not reach the stream by itself.
class DryRunLines {
public:
    // Adds the line of a domain that would be given an id.
    void add(std::string_view domain, std::string_view tenant) {
        lines_ += "  would assign domainId to ";
        lines_ += terminal_safe(domain, escaped_);
        lines_ += " (tenant ";
        lines_ += terminal_safe(tenant, escaped_);
        lines_ += ")\n";
        if (lines_.size() >= kBatchBytes) flush();
    }
    // Writes the lines added so far.
    void flush() {
        if (lines_.empty()) return;
        write_err(lines_);
        lines_.clear();
    }

private:
    static constexpr std::size_t kBatchBytes = 16 * 1024;
    std::string lines_;
    std::string escaped_;
};

// One record of the index: counted, and given an id when it has none. The
// whole record is decoded only for an upsert.
void backfill(const DomainRegistry& domains, const DomainKeys& keys, std::string_view bytes, bool dry_run,
              DryRunLines& lines, Tally& tally) {
    ++tally.scanned;
    if (!keys.domain_id().empty()) {
        ++tally.already;
        return;
    }
    if (dry_run) {
        lines.add(keys.domain(), keys.tenant());
        ++tally.assigned;
        return;
    }
    // The bytes read as a record: the keys were read from them.
    const std::optional<DomainRecord> record = DomainRecord::decode(bytes);
    if (!record) return;
    auto written = domains.upsert(*record);
    if (!written) {
        write_err("  ERROR " + terminal_safe(record->domain) + ": " + terminal_safe_message(written.error().display()) +
                  "\n");
        if (written.error().may_have_committed()) {
            write_err("  " + terminal_safe(record->domain) +
                      " may or may not have its domainId now: the result of its commit is unknown.\n"
                      "  `korvel-backfill-domainids --dry-run` lists the domains still without one; running this "
                      "again is safe.\n");
        }
        ++tally.errors;
        return;
    }
    // Another writer (another run of this program, the mail server) gave it
    // its id after the walk read it: that is not this run's doing.
    if (!written->assigned) {
        ++tally.already;
        return;
    }
    write_err("  " + terminal_safe(written->record.domain) + " -> domainId " +
              terminal_safe(written->record.domain_id) + "\n");
    ++tally.assigned;
}

std::string summary(const Tally& tally, bool dry_run) {
    return "done: " + std::to_string(tally.scanned) + " domains scanned, " + std::to_string(tally.assigned) +
           " assigned" + (dry_run ? " (dry-run)" : "") + ", " + std::to_string(tally.already) + " already had an id, " +
           std::to_string(tally.errors) + " errors\n";
}

Outcome main_task(bool dry_run) {
    auto db = korvel::fdb::Database::open();
    if (!db) return std::unexpected(TopError{db.error().debug()});
    const DomainRegistry domains{*db, nullptr};

    Tally tally;
    DryRunLines lines;
    auto walked = domains.walk_keys(kPageRows, [&](const DomainKeys& keys, std::string_view bytes) {
        backfill(domains, keys, bytes, dry_run, lines, tally);
    });
    lines.flush();
    if (!walked) return std::unexpected(TopError{walked.error().debug()});

    write_err(summary(tally, dry_run));
    if (tally.errors > 0) {
        // A failed domain ends the process here, status 1, without the
        // shutdown of a normal end: every upsert has committed or failed,
        // and the handle's close clears the run's receipts first.
        korvel::program::exit_now(1);
    }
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
                                        write_err(kUsage);
                                        return 2;
                                    }
                                    const bool dry_run = named_dry_run || args.flag(kDryRun);
                                    return MainTask([dry_run] { return main_task(dry_run); });
                                });
}
