// korvel-sieve-scan end to end: a built program against a fresh store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "testing/run_program.h"
#include "testing/store_fixture.h"

namespace korvel {
namespace {

const std::string kScan = std::string(KORVEL_TOOLS_DIR) + "/korvel-sieve-scan";
const std::string kActive("prov\0sieve\0", 11);
const std::string kNamed("prov\0sievescript\0", 17);
const std::string kNul(1, '\0');

const std::string kUsage =
    "usage:\n"
    "  korvel-sieve-scan [--verbose]\n"
    "\n"
    "Re-parses every stored Sieve script with this binary's parser.\n"
    "Exit 0 = all parse. Exit 1 = at least one does not. Exit 2 = usage.\n"
    "\n"
    "Run this BEFORE deploying a binary whose Sieve parser has changed: a\n"
    "script that stops parsing means the implicit keep, so that account's\n"
    "mail lands in INBOX instead of the folder its filter names.\n";

const std::string kSafe = "\nEvery stored script still parses. Safe to deploy this parser.\n";

const std::string kDoNotDeploy =
    "DO NOT DEPLOY THIS PARSER until these are resolved. Each one means the account's\n"
    "mail lands in INBOX instead of the folder its filter names, with nothing but a log\n"
    "line to say so.\n";

// The counts; the line of values skipped as not UTF-8 only when there are any.
std::string summary(int scanned, int ok, int failing, int not_utf8 = 0) {
    return "\nscanned  " + std::to_string(scanned) + " script(s)\nparse ok " + std::to_string(ok) + "\nFAILING  " +
           std::to_string(failing) + "\n" +
           (not_utf8 > 0 ? "SKIPPED  " + std::to_string(not_utf8) + " (not utf-8: see the warnings)\n" : "");
}

// A failure block; every line of the excerpt after its first stands behind
// eight spaces.
std::string block(const std::string& address, const std::string& name, const std::string& error,
                  const std::string& source, bool truncated = false) {
    std::string excerpt;
    for (char c : source) excerpt += c == '\n' ? std::string("\n        ") : std::string(1, c);
    return "---\naddress " + address + "\nscript  " + name + "\nerror   " + error + "\nsource  " + excerpt + "\n" +
           (truncated ? "        ... (truncated)\n" : "");
}

testing::ProgramRun scan(const std::vector<std::string>& args = {}, testing::ProgramOptions options = {}) {
    options.env.emplace("NO_COLOR", "1");
    return testing::run_program(kScan, args, options);
}

TEST(SieveScan, FixedTextsHaveTheirLengths) {
    EXPECT_EQ(kUsage.size(), 370u);
    EXPECT_EQ(kDoNotDeploy.size(), 180u);
}

TEST(SieveScan, EmptyStoreIsSafe) {
    testing::FreshStore store;
    auto run = scan();
    EXPECT_EQ(run.out, summary(0, 0, 0) + kSafe);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
}

TEST(SieveScan, EveryScriptParsing) {
    testing::FreshStore store;
    store.put(kActive + "a@x", "keep;");
    store.put(kNamed + "a@x" + kNul + "main", "require \"fileinto\"; fileinto \"Work\";");
    // Keys just outside both ranges are not read.
    store.put(std::string("prov\0sieve", 10), "broken");
    store.put(std::string("prov\0sievescripu", 16), "broken");
    store.put(std::string("prov\0sievf", 10), "broken");
    auto run = scan();
    EXPECT_EQ(run.out, summary(2, 2, 0) + kSafe);
    EXPECT_EQ(run.status, 0);
}

// Good, broken, blank and non-UTF-8 scripts under both ranges, with the key
// shapes the report must cope with and stored text holding control characters.
class SeededStore : public ::testing::Test {
protected:
    void SetUp() override {
        std::string dave_source = "# " + std::string(500, 'x') + "\nunknown;";
        erin_source_ = "#";
        for (int i = 0; i < 397; ++i) erin_source_ += "\u00e9";
        erin_source_ += "\nx";  // 400 characters, 797 bytes
        std::string fay_source = "#";
        for (int i = 0; i < 398; ++i) fay_source += "\u00e9";
        fay_source += "\nx";  // 401 characters: the excerpt stops before the x

        store_.put(kActive + "alice@example.com", "require \"fileinto\"; fileinto \"Work\";");
        store_.put(kActive + "bob@example.com", "keep");
        store_.put(kActive + "blank@example.com", "  \n\t \r\n");
        store_.put(kActive + "empty@example.com", "");
        store_.put(kActive + "bin@example.com", "\xff\xfe keep;");
        store_.put(kActive + "carol@example.com" + kNul + "extra", "stop;");
        store_.put(kActive, "discard;");
        store_.put(kActive + "esc\x1b@example.com", "fileinto \"\x1b[2J\";");

        store_.put(kNamed, "keep;");
        store_.put(kNamed + "alice@example.com" + kNul + "vacation",
                   "require \"vacation\";\nvacation :days 3 \"Away.\";\n");
        store_.put(kNamed + "bad\xffname@x" + kNul + "n\xfe", "stop");
        store_.put(kNamed + "dave@example.com" + kNul + "long", dave_source);
        store_.put(kNamed + "erin@example.com" + kNul + "multi", erin_source_);
        store_.put(kNamed + "fay@example.com" + kNul + "edge", fay_source);
        store_.put(kNamed + "frank@example.com", "if true");
        store_.put(kNamed + "gina@example.com" + kNul + "a" + kNul + "b", " keep; ");
        store_.put(kNamed + "henry@x" + kNul + "ctl",
                   "require \"a\x07"
                   "b\";");
        store_.put(kNamed + "nonutf8@x" + kNul + "s", "\xc3");

        report_ =
            summary(14, 6, 8, 2) + "\n" + block("bob@example.com", "active", "expected Semi, got None", "keep") +
            block(R"(esc\u{1b}@example.com)", "active", "fileinto needs `require \"fileinto\";` (RFC 5228 §2.10.5)",
                  R"(fileinto "\u{1b}[2J";)") +
            block("bad\ufffdname@x", "n\ufffd", "expected Semi, got None", "stop") +
            block("dave@example.com", "long", "unknown command: unknown", dave_source.substr(0, 400), true) +
            block("erin@example.com", "multi", "unknown command: x", erin_source_) +
            block("fay@example.com", "edge", "unknown command: x", fay_source.substr(0, fay_source.size() - 1), true) +
            block("frank@example.com", "?", "expected LBrace, got None", "if true") +
            block("henry@x", "ctl", R"(unsupported capability: a\u{7}b)", R"(require "a\u{7}b";)") + "---\n\n" +
            kDoNotDeploy;
    }

    testing::FreshStore store_;
    std::string erin_source_;
    std::string report_;
};

TEST_F(SeededStore, ReportsEveryFailureWithItsMessage) {
    auto run = scan();
    EXPECT_EQ(run.out, report_);
    EXPECT_EQ(run.err,
              "warning: a value under \"active\" is not utf-8; skipping bin@example.com [active]\n"
              "warning: a value under \"\" is not utf-8; skipping nonutf8@x [s]\n");
    EXPECT_EQ(run.status, 1);
}

TEST_F(SeededStore, VerboseListsWhatParsesFirst) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"-v"}, {"--verbose"}, {"-v", "-v", "--verbose"}}) {
        auto run = scan(args);
        EXPECT_EQ(run.out,
                  "ok     [active]\n"
                  "ok    alice@example.com [active]\n"
                  "ok    carol@example.com [active]\n"
                  "ok     [?]\n"
                  "ok    alice@example.com [vacation]\n"
                  "ok    gina@example.com [a]\n" +
                      report_)
            << args.size();
        EXPECT_EQ(run.status, 1);
    }
}

// A script that is not UTF-8 is never parsed, so the scan never calls the
// parser safe over it, even when every script it did parse passes: the
// warning names the account and the script (escaped as the report escapes
// them), the summary counts it, and the run ends as a failing one does.
// Blank and empty values stay skipped without a word.
TEST(SieveScan, AScriptThatIsNotUtf8IsNamedCountedAndNeverPassed) {
    testing::FreshStore store;
    store.put(kActive + "alice@acme.example", "require \"fileinto\";\nfileinto \"Work\";");
    store.put(kActive + "blank@acme.example", " \n");
    store.put(kActive + "dave@acme.example", "require \"fileinto\";\nfileinto \"Caf\xe9\";");
    store.put(kNamed + "empty@acme.example" + kNul + "e", "");
    store.put(kNamed + "eve\x1b\xff@acme.example" + kNul + "old\tone", "keep\xc0;");
    auto run = scan({"-v"});
    EXPECT_EQ(run.out, "ok    alice@acme.example [active]\n" + summary(1, 1, 0, 2) + "\n" + kDoNotDeploy);
    EXPECT_EQ(run.err,
              "warning: a value under \"active\" is not utf-8; skipping dave@acme.example [active]\n"
              "warning: a value under \"\" is not utf-8; skipping eve\\u{1b}\ufffd@acme.example [old\\tone]\n");
    EXPECT_EQ(run.status, 1);
}

// A failing script whose comment holds what looks like a whole failure
// block of another account, whose script is fine: the report names only
// the failing script, and no line of the excerpt starts a line of its own.
TEST(SieveScan, NoStoredLineStartsALineOfTheReport) {
    testing::FreshStore store;
    const std::string forged =
        "/*\n---\naddress ceo@acme.example\nscript  active\nerror   unknown command: x\nsource  x\n\n*/\nbogus;";
    store.put(kActive + "ceo@acme.example", "keep;");
    store.put(kActive + "mallory@acme.example", forged);
    auto run = scan();
    EXPECT_EQ(run.out, summary(2, 1, 1) +
                           "\n---\n"
                           "address mallory@acme.example\n"
                           "script  active\n"
                           "error   unknown command: bogus\n"
                           "source  /*\n"
                           "        ---\n"
                           "        address ceo@acme.example\n"
                           "        script  active\n"
                           "        error   unknown command: x\n"
                           "        source  x\n"
                           "        \n"
                           "        */\n"
                           "        bogus;\n"
                           "---\n\n" +
                           kDoNotDeploy);
    EXPECT_EQ(run.status, 1);
}

TEST(SieveScan, UsageBeforeAnythingIsOpened) {
    testing::FreshStore store;
    const std::vector<std::vector<std::string>> bad = {
        {"--Verbose"}, {"-vv"}, {"--verbose", "extra"}, {""}, {"-v", "--verbose=1"}, {"--help"},
    };
    for (const auto& args : bad) {
        // No cluster file: the usage check must come before the database is opened.
        auto run = scan(args, {.env = {{"FDB_CLUSTER_FILE", store.dir() + "/absent.cluster"}}, .input = {}});
        EXPECT_EQ(run.out, "") << args[0];
        EXPECT_EQ(run.err, kUsage) << args[0];
        EXPECT_EQ(run.status, 2) << args[0];
    }
}

TEST(SieveScan, ArgumentThatIsNotUtf8IsFatal) {
    testing::FreshStore store;
    auto run = scan({"-v", "\xff"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 101);
}

// A database error is shown as "FdbError { error_code: N }", never as the
// client library's own message, and ends the run without a report.
TEST(SieveScan, DatabaseErrorsEndTheRunWithTheirCode) {
    const std::string skipped = "warning: a value under \"active\" is not utf-8; skipping u12@x [active]\n";
    struct Case {
        const char* what;
        // The cluster file's content (empty: the store's own); nullopt: no
        // cluster file at all.
        std::optional<std::string> cluster_file;
        std::string faults;
        std::string seed;
        std::string error;
        // A client may report a bad cluster file when the database is opened
        // or at its first read (the embedded engine does the latter); either
        // way it is said once.
        bool may_fail_at_open;
        // What standard error shows before the failure.
        std::string before;
    };
    const Case cases[] = {
        {"missing cluster file", std::nullopt, "", "", "FdbError { error_code: 1515 }", true, ""},
        {"malformed cluster file", "not a connection string\n", "", "", "FdbError { error_code: 2104 }", true, ""},
        // Every read is too old: the runner gives up after its limit of attempts.
        {"reads that fail for good", "", "too_old=1", "", "FdbError { error_code: 1007 }", false, ""},
        // Pages of a few rows, half the reads too old: with this seed the
        // scan reads past the fifth script (its warning shows it) before a
        // page fails for good, and what was read is not reported.
        {"a later page that fails for good", "", "short_batch=1,too_old=0.5", "2", "FdbError { error_code: 1007 }",
         false, skipped},
    };
    for (const Case& c : cases) {
        testing::FreshStore store;
        for (int i = 0; i < 40; ++i) {
            store.put(kActive + "u" + std::to_string(i) + "@x", i == 12 ? "\xff" : "keep;");
            store.put(kNamed + "u" + std::to_string(i) + "@x" + kNul + "s", "stop");
        }
        testing::ProgramOptions options;
        if (!c.cluster_file) {
            options.env.emplace("FDB_CLUSTER_FILE", store.dir() + "/absent.cluster");
        } else if (!c.cluster_file->empty()) {
            const std::string path = store.dir() + "/other.cluster";
            std::FILE* f = std::fopen(path.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fputs(c.cluster_file->c_str(), f);
            std::fclose(f);
            options.env.emplace("FDB_CLUSTER_FILE", path);
        }
        if (!c.faults.empty()) options.env.emplace("KORVEL_ENGINE_FAULTS", c.faults);
        if (!c.seed.empty()) options.env.emplace("KORVEL_ENGINE_SEED", c.seed);
        auto run = scan({"-v"}, options);
        const std::string read_failed = c.before + "could not read the stored scripts: " + c.error + "\n";
        if (c.may_fail_at_open) {
            EXPECT_THAT(run.err, ::testing::AnyOf(c.before + "fdb: " + c.error + "\n", read_failed)) << c.what;
        } else {
            EXPECT_EQ(run.err, read_failed) << c.what;
        }
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_EQ(run.status, 1) << c.what;
    }
}

TEST(SieveScan, ShortBatchesAndRetriesSeeEveryScriptOnce) {
    testing::FreshStore store;
    // Keys that extend each other sit on page boundaries: k, k 00, k 00 00, k 01.
    std::string expected;
    std::vector<std::pair<std::string, std::string>> rows;
    for (int i = 0; i < 60; ++i) {
        const std::string a = "u" + std::to_string(100 + i) + "@x";
        rows.emplace_back(kActive + a, "keep;");
        rows.emplace_back(kActive + a + kNul, "keep;");
        rows.emplace_back(kActive + a + kNul + kNul, "keep;");
        rows.emplace_back(kActive + a + "\x01", "keep;");
        expected += "ok    " + a + " [active]\n";
        expected += "ok    " + a + " [active]\n";
        expected += "ok    " + a + " [active]\n";
        expected += "ok    " + a + "\x01 [active]\n";
    }
    for (int i = 0; i < 60; ++i) {
        const std::string a = "n" + std::to_string(100 + i) + "@x";
        rows.emplace_back(kNamed + a + kNul + "s", "stop;");
        rows.emplace_back(kNamed + a + kNul + "s" + kNul, "stop;");
        rows.emplace_back(kNamed + a + kNul + "t", "stop;");
        expected += "ok    " + a + " [s]\n";
        expected += "ok    " + a + " [s]\n";
        expected += "ok    " + a + " [t]\n";
    }
    for (const auto& [key, value] : rows) store.put(key, value);
    // The escaped U+0001 is how the report shows the \x01 byte.
    std::string shown;
    for (char c : expected) shown += c == '\x01' ? std::string("\\u{1}") : std::string(1, c);

    for (const char* faults : {"short_batch=0.9", "short_batch=0.5,too_old=0.1", "conflict=0.4,too_old=0.05"}) {
        for (int seed = 1; seed <= 3; ++seed) {
            auto run = scan({"-v"}, {.env = testing::engine_faults(faults, seed), .input = {}});
            EXPECT_EQ(run.out, shown + summary(420, 420, 0) + kSafe) << faults << " seed " << seed;
            EXPECT_EQ(run.status, 0) << faults << " seed " << seed;
        }
    }
}

// Enough scripts that the parsing is handed over in many batches, more than
// are ever out at once: ok, failing, truncated, blank and non-UTF-8 values
// mixed in both ranges, each failure naming its own script. The report must
// stand in key order exactly, the warnings too, with short pages as well.
TEST(SieveScan, ManyScriptsReportInKeyOrder) {
    testing::FreshStore store;
    constexpr int kScripts = 2400;
    std::string ok_lines, blocks, warnings;
    int scanned = 0, failing = 0, not_utf8 = 0;
    const std::string padding = "# " + std::string(450, 'p') + "\n";
    for (const bool active : {true, false}) {
        for (int i = active ? 0 : 1; i < kScripts; i += 2) {
            char address[32];
            std::snprintf(address, sizeof address, "u%05d@x", i);
            const std::string name = active ? "active" : "s" + std::to_string(i % 7);
            const std::string key = active ? kActive + address : kNamed + address + kNul + name;
            std::string source;
            switch (i % 10) {
                case 0:
                case 5:
                    source = "keep;";
                    break;
                case 1:
                case 6:
                    source = "require \"fileinto\"; fileinto \"F" + std::to_string(i) + "\";";
                    break;
                case 2:
                case 7:
                    if (i % 20 < 10) {
                        source = "\xff keep;";
                        warnings += "warning: a value under \"" + std::string(active ? "active" : "") +
                                    "\" is not utf-8; skipping " + address + " [" + name + "]\n";
                        ++not_utf8;
                    } else {
                        source = " \n\t ";
                    }
                    break;
                case 3:
                case 8:
                    source = "unknown" + std::to_string(i) + ";";
                    blocks += block(address, name, "unknown command: unknown" + std::to_string(i), source);
                    break;
                case 4:
                case 9:
                    source = padding + "stop";
                    blocks += block(address, name, "expected Semi, got None", source.substr(0, 400), true);
                    break;
            }
            store.put(key, source);
            if (i % 10 == 2 || i % 10 == 7) continue;
            ++scanned;
            if (i % 5 == 3 || i % 5 == 4) {
                ++failing;
            } else {
                ok_lines += "ok    " + std::string(address) + " [" + name + "]\n";
            }
        }
    }
    const std::string report =
        summary(scanned, scanned - failing, failing, not_utf8) + "\n" + blocks + "---\n\n" + kDoNotDeploy;
    // The active range is read before the named one; the warnings follow
    // the same order.
    for (const char* faults : {"none", "short_batch=0.7"}) {
        const auto env = std::string(faults) == "none" ? testing::Environment{} : testing::engine_faults(faults, 1);
        auto run = scan({}, {.env = env, .input = {}});
        EXPECT_EQ(run.out, report) << faults;
        EXPECT_EQ(run.err, warnings) << faults;
        EXPECT_EQ(run.status, 1) << faults;
        run = scan({"--verbose"}, {.env = env, .input = {}});
        EXPECT_EQ(run.out, ok_lines + report) << faults;
        EXPECT_EQ(run.status, 1) << faults;
    }
}

TEST(SieveScan, ReportThatCannotBeWrittenIsFatal) {
    testing::FreshStore store;
    // A report far larger than a pipe holds, so a reader that goes away early
    // leaves most of it unwritten.
    for (int i = 0; i < 300; ++i) store.put(kActive + "u" + std::to_string(i) + "@x", std::string(400, 'x'));
    const char* commands[] = {
        R"(exec "$0" >/dev/full)",
        R"(exec "$0" >&-)",
        R"("$0" | head -c 1 >/dev/null; exit "${PIPESTATUS[0]}")",
    };
    for (const char* command : commands) {
        // As from an operator's shell: SIGPIPE in its default disposition.
        auto run = testing::run_program("/usr/bin/env", {"--default-signal=PIPE", "/bin/bash", "-c", command, kScan});
        EXPECT_EQ(run.status, 101) << command;
    }
}

}  // namespace
}  // namespace korvel
