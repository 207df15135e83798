// korvel-sieve-scan: re-parses every stored Sieve script with this build's
// parser and reports the scripts that no longer parse.
//
// It is the gate before a new parser goes into service: a stored script that
// stops parsing means the implicit keep, so that account's mail lands in
// INBOX instead of the folder its filter names. A stored value that is not
// UTF-8 is never parsed, so it is never passed either: it is named in a
// warning, counted as skipped, and the scan ends as a failing one does.
// Exit 0: every script parses; 1: at least one does not or was skipped as not
// UTF-8, or the scripts could not be read; 2: usage; 101: the report could
// not be written. The program only reads.
//
// Stored scripts:
//   "prov" 00 "sieve" 00 <address>                  the account's active script
//   "prov" 00 "sievescript" 00 <address> 00 <name>  a script kept under a name
// Each range is read page by page, one short transaction per page, the next
// page starting right after the last key seen: the scan is not one snapshot,
// but no key is read twice and the order stays ascending. Scripts are parsed
// as they arrive, beside the reading (see Parsers), and their sources
// dropped, so memory stays flat however many scripts are stored; nothing is
// printed until every page has been read.
//
// Stored text reaches the operator's terminal only escaped (text/quote.h):
// in a one-line field (an address, a name, the parser's error) TAB, CR and
// LF are written \t, \r and \n, and every other character a terminal acts
// on (DEL and the C1 controls included) as \u{..}; in the source excerpt LF
// alone stands as it is, the line after it indented, and CR and TAB are
// written \r and \t there too. The backslash is written \\, except in the
// parser's error, whose own escapes print as they are. An address or a name
// that is not UTF-8 shows U+FFFD for each invalid sequence.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "client/fdb.h"
#include "sieve/sieve.h"
#include "store/range.h"
#include "store/runner.h"
#include "text/quote.h"
#include "text/unicode.h"
#include "tools/program.h"
#include "tools/sieve_script.h"

namespace korvel_sieve_scan {

namespace fdb = korvel::fdb;
namespace text = korvel::text;
using korvel::program::flush_out;
using korvel::program::write_out;

using korvel::sieve_scan::ScriptRow;

const std::string kActivePrefix("prov\0sieve\0", 11);
const std::string kNamedPrefix("prov\0sievescript\0", 17);

// Characters of a source shown in a failure block.
constexpr std::size_t kExcerptChars = 400;

constexpr std::string_view kUsage =
    "usage:\n"
    "  korvel-sieve-scan [--verbose]\n"
    "\n"
    "Re-parses every stored Sieve script with this binary's parser.\n"
    "Exit 0 = all parse. Exit 1 = at least one does not. Exit 2 = usage.\n"
    "\n"
    "Run this BEFORE deploying a binary whose Sieve parser has changed: a\n"
    "script that stops parsing means the implicit keep, so that account's\n"
    "mail lands in INBOX instead of the folder its filter names.\n";

constexpr std::string_view kDoNotDeploy =
    "DO NOT DEPLOY THIS PARSER until these are resolved. Each one means the account's\n"
    "mail lands in INBOX instead of the folder its filter names, with nothing but a log\n"
    "line to say so.\n";

// One range of stored scripts: its key prefix and the label script_view
// takes ("active", or empty where the names come from the keys).
struct ScriptRange {
    std::string_view prefix;
    std::string_view label;
};

const ScriptRange kActive{kActivePrefix, "active"};
const ScriptRange kNamed{kNamedPrefix, ""};

// Hands every script of one range to `visit(fdb::KeyValue&&, const
// ScriptRange&)`, in key order, after sort_stored (which warns of values
// that are not UTF-8 as they are read), and counts those values in
// `not_utf8`; the client error's display text ("FdbError { error_code: N }")
// when a page cannot be read.
template <class Visit>
std::expected<void, std::string> scan(fdb::Database& db, const ScriptRange& range, std::uint64_t& not_utf8,
                                      Visit&& visit) {
    const std::string end = std::string(range.prefix) + '\xff';
    // A page is one iterator batch; the next starts after its last key while
    // the client reports more rows.
    auto read_page = [&](fdb::Transaction& tx, const korvel::store::Attempt&, const std::string& cursor,
                         korvel::store::Backlog& backlog) -> fdb::Result<korvel::store::WalkPage<std::string>> {
        korvel::store::RangeStream stream(tx, cursor, end,
                                          {.mode = FDB_STREAMING_MODE_ITERATOR, .follow = false, .backlog = &backlog});
        auto batch = stream.next();
        if (!batch) return std::unexpected(batch.error());
        korvel::store::WalkPage<std::string> page{.rows = std::move(batch->rows), .next = std::nullopt};
        if (!page.rows.empty() && batch->more) page.next = page.rows.back().key + '\0';
        return page;
    };
    auto read = korvel::store::walk_pages(db, std::string(range.prefix), read_page, [&](fdb::KeyValue&& kv) {
        switch (korvel::sieve_scan::sort_stored(kv, range.prefix, range.label)) {
            case korvel::sieve_scan::Stored::Script:
                visit(std::move(kv), range);
                break;
            case korvel::sieve_scan::Stored::NotUtf8:
                ++not_utf8;
                break;
            case korvel::sieve_scan::Stored::Blank:
                break;
        }
        return true;
    });
    if (!read) return std::unexpected(read.error().text());
    return {};
}

// The active scripts, then the named ones; the first error stops the
// reading. The number of values skipped as not UTF-8.
template <class Visit>
std::expected<std::uint64_t, std::string> collect(fdb::Database& db, Visit&& visit) {
    std::uint64_t not_utf8 = 0;
    if (auto active = scan(db, kActive, not_utf8, visit); !active) return std::unexpected(std::move(active.error()));
    if (auto named = scan(db, kNamed, not_utf8, visit); !named) return std::unexpected(std::move(named.error()));
    return not_utf8;
}

// Where a line of the excerpt that follows a line feed starts: behind the
// width of "source  ", as the truncation line does.
constexpr std::string_view kExcerptIndent = "        ";

// The source excerpt as it stands in a failure block: its line feeds kept,
// everything else escaped as in a one-line field, and every line after the
// first behind kExcerptIndent, so that no stored line starts a line of the
// report (a comment could otherwise carry a whole block of its own).
std::string excerpt(std::string_view source) {
    const std::string lines = text::terminal_safe_lines(source);
    std::string shown;
    shown.reserve(lines.size());
    std::size_t start = 0;
    for (std::size_t lf = lines.find('\n'); lf != std::string::npos; lf = lines.find('\n', start)) {
        shown.append(lines, start, lf + 1 - start);
        shown += kExcerptIndent;
        start = lf + 1;
    }
    shown.append(lines, start);
    return shown;
}

// The block of one script that does not parse. Address and name stand in one
// line with every character a report never shows raw and the backslash
// shown escaped; the parser's error, which quotes the script in its own
// escapes, with those characters shown the same way; then the excerpt.
std::string failure_block(const ScriptRow& script, std::string_view error) {
    const std::size_t cut = text::scalar_offset(script.source, kExcerptChars);
    std::string block = "---\n";
    block += "address " + korvel::sieve_scan::shown(script.address) + "\n";
    block += "script  " + korvel::sieve_scan::shown(script.name) + "\n";
    block += "error   " + text::terminal_safe_message(error) + "\n";
    block += "source  " + excerpt(script.source.substr(0, cut)) + "\n";
    if (cut < script.source.size()) block += std::string(kExcerptIndent) + "... (truncated)\n";
    return block;
}

// What the report needs of the scripts read so far. Each source is parsed
// and then dropped, so memory grows with the failures (and, when verbose, the
// ok lines), never with the stored sources.
struct Tally {
    bool verbose = false;
    std::uint64_t scanned = 0;
    std::string ok_lines{};
    std::vector<std::string> failure_blocks{};

    void add(const ScriptRow& s) {
        ++scanned;
        auto parsed = korvel::sieve::parse(s.source);
        if (!parsed) {
            failure_blocks.push_back(failure_block(s, parsed.error()));
        } else if (verbose) {
            ok_lines += "ok    " + korvel::sieve_scan::shown(s.address) + " [" + korvel::sieve_scan::shown(s.name) +
                        "]\n";
        }
    }

    // Takes over what `later` tallied of the scripts that follow these.
    void append(Tally&& later) {
        scanned += later.scanned;
        ok_lines += later.ok_lines;
        failure_blocks.insert(failure_blocks.end(), std::make_move_iterator(later.failure_blocks.begin()),
                              std::make_move_iterator(later.failure_blocks.end()));
    }
};

// Parsing beside the reading. The main thread reads the pages; the scripts
// are parsed by a few worker threads, and the tally is the one a single
// thread parsing each script as it arrives would keep:
//   * the main thread hands the scripts over in key order, in batches of at
//     most kBatchScripts scripts or kBatchBytes source bytes, each owning its
//     rows (moved out of their pages) until it is taken back;
//   * at most kBatchesOut batches are out (handed over and not yet taken
//     back): before handing over another the main thread takes back the
//     oldest, waiting for it if it is not parsed yet, so memory stays flat
//     however many scripts are stored;
//   * batches are taken back in the order they were handed over, each one's
//     tally appended to the whole, so ok lines and failure blocks stand in
//     key order;
//   * what the reading does is unchanged: the same pages and transactions,
//     and values that are not UTF-8 are warned of by the main thread as they
//     are read;
//   * a failure inside a worker (memory exhausted) is raised on the main
//     thread when its batch is taken back, as if the main thread had parsed;
//   * with a single core (or when no thread can be started) each script is
//     parsed as it arrives, on the main thread.
// The destructor stops and joins the workers, whatever was left undone (the
// reading failed and the tally is not needed).
class Parsers {
public:
    Parsers(bool verbose, unsigned workers) : verbose_(verbose), tally_{.verbose = verbose} {
        for (unsigned i = 0; i < workers; ++i) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // the system gives no more threads: parse with those there are, or on this one
            }
        }
    }
    Parsers(const Parsers&) = delete;
    Parsers& operator=(const Parsers&) = delete;

    ~Parsers() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            waiting_.clear();
        }
        work_ready_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

    // The next script in key order (a row sort_stored found a script) of `range`.
    void add(fdb::KeyValue&& kv, const ScriptRange& range) {
        if (threads_.empty()) {
            tally_.add(korvel::sieve_scan::script_view(kv, range.prefix, range.label));
            return;
        }
        if (!filling_) {
            filling_ = std::make_unique<Batch>(verbose_);
            filling_->rows.reserve(kBatchScripts);
        }
        filling_->bytes += kv.value.size();
        filling_->rows.push_back({std::move(kv), &range});
        if (filling_->rows.size() >= kBatchScripts || filling_->bytes >= kBatchBytes) hand_over();
    }

    // The tally of every script added, once all are parsed.
    Tally finish() {
        if (filling_) hand_over();
        std::unique_lock lock(mu_);
        while (!out_.empty()) take_back_oldest(lock);
        return std::move(tally_);
    }

private:
    static constexpr std::size_t kBatchScripts = 128;
    static constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
    static constexpr std::size_t kBatchesOut = 8;

    struct Row {
        fdb::KeyValue kv;
        const ScriptRange* range;
    };
    struct Batch {
        explicit Batch(bool verbose) : tally{.verbose = verbose} {}
        std::vector<Row> rows;
        std::size_t bytes = 0;
        Tally tally;               // written by the worker that parses the batch
        std::exception_ptr error;  // what that worker raised
        bool done = false;         // under mu_
    };

    void hand_over() {
        std::unique_lock lock(mu_);
        while (out_.size() >= kBatchesOut) take_back_oldest(lock);
        Batch* batch = filling_.get();
        out_.push_back(std::move(filling_));
        waiting_.push_back(batch);
        lock.unlock();
        work_ready_.notify_one();
    }

    // Waits for the oldest batch out, then appends its tally to the whole.
    void take_back_oldest(std::unique_lock<std::mutex>& lock) {
        Batch& oldest = *out_.front();
        taking_back_ = true;
        batch_done_.wait(lock, [&] { return oldest.done; });
        taking_back_ = false;
        std::unique_ptr<Batch> batch = std::move(out_.front());
        out_.pop_front();
        // The rows go back here, to the thread that reads them: freed where
        // they were allocated, their memory is reused at once for the next.
        lock.unlock();
        if (batch->error) std::rethrow_exception(batch->error);
        tally_.append(std::move(batch->tally));
        batch.reset();
        lock.lock();
    }

    void work() {
        for (;;) {
            Batch* batch = nullptr;
            {
                std::unique_lock lock(mu_);
                work_ready_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
                if (stopping_) return;
                batch = waiting_.front();
                waiting_.pop_front();
            }
            try {
                for (const Row& row : batch->rows) {
                    batch->tally.add(korvel::sieve_scan::script_view(row.kv, row.range->prefix, row.range->label));
                }
            } catch (...) {
                batch->error = std::current_exception();
            }
            std::lock_guard lock(mu_);
            batch->done = true;
            if (taking_back_) batch_done_.notify_one();
        }
    }

    const bool verbose_;
    Tally tally_;                     // of the batches taken back (or, without workers, of every script)
    std::unique_ptr<Batch> filling_;  // the batch the main thread is filling

    std::mutex mu_;
    std::condition_variable work_ready_;      // a batch waits, or the workers stop
    std::condition_variable batch_done_;      // a batch is parsed while the main thread waits for one
    std::deque<std::unique_ptr<Batch>> out_;  // handed over, not taken back yet, in key order
    std::deque<Batch*> waiting_;              // handed over, not taken by a worker yet
    bool stopping_ = false;
    bool taking_back_ = false;  // the main thread waits in take_back_oldest
    std::vector<std::thread> threads_;
};

// Worker threads for the parsing: two, or none on a single core.
unsigned parse_workers() {
    return std::thread::hardware_concurrency() > 1 ? 2 : 0;
}

int main_task(bool verbose) {
    auto db = fdb::Database::open();
    if (!db) {
        std::fprintf(stderr, "fdb: %s\n", db.error().debug().c_str());
        return 1;
    }
    Parsers parsers(verbose, parse_workers());
    auto read = collect(**db, [&](fdb::KeyValue&& kv, const ScriptRange& range) { parsers.add(std::move(kv), range); });
    if (!read) {
        std::fprintf(stderr, "could not read the stored scripts: %s\n", read.error().c_str());
        return 1;
    }
    const std::uint64_t not_utf8 = *read;
    const Tally tally = parsers.finish();

    const std::uint64_t failing = tally.failure_blocks.size();
    write_out(tally.ok_lines);
    write_out("\nscanned  " + std::to_string(tally.scanned) + " script(s)\n");
    write_out("parse ok " + std::to_string(tally.scanned - failing) + "\n");
    write_out("FAILING  " + std::to_string(failing) + "\n");
    // A script nothing parsed is never called safe: the warnings name each.
    if (not_utf8 > 0) write_out("SKIPPED  " + std::to_string(not_utf8) + " (not utf-8: see the warnings)\n");
    if (failing == 0 && not_utf8 == 0) {
        write_out("\nEvery stored script still parses. Safe to deploy this parser.\n");
        flush_out();
        return 0;
    }
    write_out("\n");
    if (failing > 0) {
        for (const std::string& block : tally.failure_blocks) write_out(block);
        write_out("---\n\n");
    }
    write_out(kDoNotDeploy);
    flush_out();
    return 1;
}

}  // namespace korvel_sieve_scan

int main(int argc, char** argv) {
    using korvel::program::MainTask;
    return korvel::program::run(
        argc, argv, {.install_logger = true}, [](const korvel::text::Options& args) -> std::variant<int, MainTask> {
            if (!args.all_utf8()) korvel::program::fatal("a command-line argument is not valid UTF-8");
            for (const std::string& a : args.args()) {
                if (a != "--verbose" && a != "-v") {
                    std::fwrite(korvel_sieve_scan::kUsage.data(), 1, korvel_sieve_scan::kUsage.size(), stderr);
                    return 2;
                }
            }
            const bool verbose = !args.args().empty();
            return MainTask([verbose]() -> korvel::program::Outcome { return korvel_sieve_scan::main_task(verbose); });
        });
}
