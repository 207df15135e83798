// korvel-sieve-scan: re-parses every stored Sieve script with this build's
// parser and reports the scripts that no longer parse.
//
// It is the gate before a new parser goes into service: a stored script that
// stops parsing means the implicit keep, so that account's mail lands in
// INBOX instead of the folder its filter names. Exit 0: every script parses;
// 1: at least one does not, or the scripts could not be read; 2: usage;
// 101: the report could not be written. The program only reads.
//
// Stored scripts:
//   "prov" 00 "sieve" 00 <address>                  the account's active script
//   "prov" 00 "sievescript" 00 <address> 00 <name>  a script kept under a name
// Each range is read page by page, one short transaction per page, the next
// page starting right after the last key seen: the scan is not one snapshot,
// but no key is read twice and the order stays ascending. Scripts are parsed
// as their page arrives (while the next page is being read) and their sources
// dropped, so memory stays flat however many scripts are stored; nothing is
// printed until every page has been read.
//
// Stored text reaches the operator's terminal only with its control
// characters made visible: LF, CR and TAB stand as they are, every other
// control character and DEL is written as \u{..}.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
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

// Hands every script of one range to `visit`, in key order; the client
// error's display text ("FdbError { error_code: N }") when a page cannot be
// read.
template <class Visit>
std::expected<void, std::string> scan(fdb::Database& db, std::string_view prefix, std::string_view label,
                                      Visit&& visit) {
    const std::string end = std::string(prefix) + '\xff';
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
    auto read = korvel::store::walk_pages(db, std::string(prefix), read_page, [&](fdb::KeyValue&& kv) {
        if (auto script = korvel::sieve_scan::script_row(kv, prefix, label)) visit(*script);
        return true;
    });
    if (!read) return std::unexpected(read.error().text());
    return {};
}

// The active scripts, then the named ones; the first error stops the reading.
template <class Visit>
std::expected<void, std::string> collect(fdb::Database& db, Visit&& visit) {
    if (auto active = scan(db, kActivePrefix, "active", visit); !active) return active;
    return scan(db, kNamedPrefix, "", visit);
}

// The block of one script that does not parse. Address and name stand in one
// line with every control, format character and backslash shown escaped; the
// parser's error, which quotes the script in its own escapes, with its
// controls and format characters shown the same way; the source excerpt
// keeps its line feeds and shows everything else escaped as a one-line field.
std::string failure_block(const ScriptRow& script, std::string_view error) {
    const std::size_t cut = text::scalar_offset(script.source, kExcerptChars);
    std::string block = "---\n";
    block += "address " + text::terminal_safe(text::lossy_utf8(script.address)) + "\n";
    block += "script  " + text::terminal_safe(text::lossy_utf8(script.name)) + "\n";
    block += "error   " + text::terminal_safe_message(error) + "\n";
    block += "source  " + text::terminal_safe_lines(script.source.substr(0, cut)) + "\n";
    if (cut < script.source.size()) block += "        ... (truncated)\n";
    return block;
}

// What the report needs of the scripts read so far. Each source is parsed as
// it arrives and then dropped, so memory grows with the failures (and, when
// verbose, the ok lines), never with the stored sources.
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
            ok_lines += "ok    " + text::terminal_safe(text::lossy_utf8(s.address)) + " [" +
                        text::terminal_safe(text::lossy_utf8(s.name)) + "]\n";
        }
    }
};

int main_task(bool verbose) {
    auto db = fdb::Database::open();
    if (!db) {
        std::fprintf(stderr, "fdb: %s\n", db.error().debug().c_str());
        return 1;
    }
    Tally tally{.verbose = verbose};
    if (auto read = collect(**db, [&](const ScriptRow& s) { tally.add(s); }); !read) {
        std::fprintf(stderr, "could not read the stored scripts: %s\n", read.error().c_str());
        return 1;
    }

    const std::uint64_t failing = tally.failure_blocks.size();
    write_out(tally.ok_lines);
    write_out("\nscanned  " + std::to_string(tally.scanned) + " script(s)\n");
    write_out("parse ok " + std::to_string(tally.scanned - failing) + "\n");
    write_out("FAILING  " + std::to_string(failing) + "\n");
    if (failing == 0) {
        write_out("\nEvery stored script still parses. Safe to deploy this parser.\n");
        flush_out();
        return 0;
    }
    write_out("\n");
    for (const std::string& block : tally.failure_blocks) write_out(block);
    write_out("---\n\n");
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
