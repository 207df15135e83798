// korvel-cell-ops pauses, pause and resume, end to end.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tools/cellops/test_support.h"

namespace korvel::cellops {
namespace {

using admin::PauseRecord;

// The report with every "paused, Ns left" count replaced by "N"; the counts
// are appended to `secs`. Seconds left tick on while a test runs.
std::string secs_masked(const std::string& out, std::vector<std::uint64_t>& secs) {
    // Compiled once and shared by every call. It matches text such as ", 29s left — ", and group 1
    // captures the digits.
    static const std::regex count(", ([0-9]+)s left — ");
    // Counts are appended in output order, so secs[i] belongs to the i-th listed pause.
    for (std::sregex_iterator it(out.begin(), out.end(), count), end; it != end; ++it) {
        secs.push_back(std::stoull((*it)[1].str()));
    }
    // Every match is replaced, so the masked text can be compared exactly whatever the clock did.
    return std::regex_replace(out, count, ", Ns left — ");
}

TEST(CellOpsPauses, PauseListAndResume) {
    testing::FreshStore store;
    // The default test environment names this cell eu-1, and a fresh store has no pause records.
    EXPECT_EQ(test::run({"pauses"}).out, "no write-pause is in force on eu-1\n");

    // before and after bracket the run, so until_ms can be bounded without knowing the exact
    // commit time.
    const std::uint64_t before = admin::cells::now_ms();
    // The stored key shows the domain trimmed and lowercased to acme.example. "+120" is read as
    // 120, and the reason is trimmed at both ends.
    const auto paused = test::run(
        {"pause", "--domain", " Acme.EXAMPLE", "--secs", "+120", "--reason", "  tenant move to eu-2 ", "--yes"});
    const std::uint64_t after = admin::cells::now_ms();
    EXPECT_EQ(paused.status, 0) << paused.err;
    EXPECT_EQ(paused.err, "");
    auto stored = store.get("cellpause/acme.example");
    ASSERT_TRUE(stored);
    auto pause = PauseRecord::decode(*stored);
    ASSERT_TRUE(pause);
    // Re-encoding the decoded record gives back the stored bytes exactly, so the stored value is
    // this record's canonical JSON encoding.
    EXPECT_EQ(json::encode(*pause), *stored);
    EXPECT_EQ(pause->domain, "acme.example");
    EXPECT_EQ(pause->reason, "tenant move to eu-2");
    // until_ms equals commit time + 120000 ms, with the commit time between before and after, e.g.
    // before=1000 and after=1050 bound it to [121000, 121050].
    EXPECT_GE(pause->until_ms, before + 120000);
    EXPECT_LE(pause->until_ms, after + 120000);
    // set_at_ms lies at most the 120 s window before until_ms and not after the run ended.
    EXPECT_GE(pause->set_at_ms, pause->until_ms - 120000);
    EXPECT_LE(pause->set_at_ms, after);
    // The confirmation echoes the absolute expiry in milliseconds, so the expected line is built
    // from the stored record.
    EXPECT_EQ(paused.out, "acme.example: WRITES PAUSED for 120s — tenant move to eu-2\n"
                          "Reads are unaffected. It lifts itself at " +
                              std::to_string(pause->until_ms) + " even if nothing lifts it; `resume` lifts it now.\n");

    const std::uint64_t now = admin::cells::now_ms();
    // 30500 ms left is shown as at most 30, because whole seconds are printed with the fraction
    // dropped, as the bound below checks.
    test::put_pause(store, "b.example", now + 30500, "second");
    // Already expired by 1 ms, so the listing must skip it even though its key still exists.
    test::put_pause(store, "expired.example", now - 1, "old");
    // An undecodable record is left out of the listing and does not make pauses fail.
    store.put("cellpause/broken.example", "{}");
    const std::uint64_t listed_from = admin::cells::now_ms();
    const auto listed = test::run({"pauses"});
    const std::uint64_t listed_to = admin::cells::now_ms();
    EXPECT_EQ(listed.status, 0);
    std::vector<std::uint64_t> secs;
    EXPECT_EQ(secs_masked(listed.out, secs),
              "acme.example: paused, Ns left — tenant move to eu-2\nb.example: paused, Ns left — second\n");
    ASSERT_EQ(secs.size(), 2u);
    // The count lies between the seconds left at the start and at the end of the listing run, each
    // rounded down.
    EXPECT_LE(secs[0], (pause->until_ms - listed_from) / 1000);
    EXPECT_GE(secs[0], (pause->until_ms - listed_to) / 1000);
    EXPECT_LE(secs[1], 30u);
    EXPECT_GE(secs[1], (now + 30500 - listed_to) / 1000);

    struct Step {
        std::string domain;
        std::string out;
    };
    // Each resume echoes its argument as given, escapes included, and succeeds whether or not a
    // pause was in force: never.example had none, and expired.example's had already lapsed.
    const Step steps[] = {
        {" ACME.example", "\\u{20}ACME.example: writes resumed on eu-1\n"},
        {"acme.example", "acme.example: writes resumed on eu-1\n"},
        {"never.example", "never.example: writes resumed on eu-1\n"},
        {"expired.example", "expired.example: writes resumed on eu-1\n"},
    };
    for (const Step& step : steps) {
        const auto run = test::run({"resume", "--domain", step.domain});
        EXPECT_EQ(run.out, step.out);
        EXPECT_EQ(run.status, 0);
    }
    // Resuming removes the key itself, including a lapsed record that the listing already hid.
    EXPECT_FALSE(store.get("cellpause/acme.example"));
    EXPECT_FALSE(store.get("cellpause/expired.example"));
    secs.clear();
    // Only b.example is left listed. broken.example's undecodable record stays hidden.
    EXPECT_EQ(secs_masked(test::run({"pauses"}).out, secs), "b.example: paused, Ns left — second\n");
}

// 300 s is the largest window pause accepts; 301 is refused in the command-line test.
TEST(CellOpsPauses, TheLongestWindowIsAccepted) {
    testing::FreshStore store;
    const std::uint64_t before = admin::cells::now_ms();
    const auto run = test::run({"pause", "--domain", "a.example", "--secs", "300", "--reason", "cutover", "--yes"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("a.example: WRITES PAUSED for 300s — cutover\n")) << run.out;
    auto pause = PauseRecord::decode(store.get("cellpause/a.example").value_or(""));
    ASSERT_TRUE(pause);
    EXPECT_GE(pause->until_ms, before + 300000);
    // The stored window never exceeds the 300000 ms ceiling.
    EXPECT_LE(pause->until_ms - pause->set_at_ms, 300000u);
}

// put, pause and resume under commits whose result is unknown, applied or
// not, and reads that fail as too old. Each run learns from its commit's
// receipt whether the commit applied, whether it replaces a record or writes
// into an absent key (a new cell, a new pause), and ends as asked: status 0,
// nothing on standard error, its write stored once; no receipt is left.
TEST(CellOpsPauses, CommitsOfUnknownResultEndAsAsked) {
    // Four seeds run the same script under the same fault mix, so a pass does not depend on one
    // sequence of injected faults.
    for (unsigned seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        testing::FreshStore store;
        // Fault rates for commits that report an unknown result, whether applied or not, and for
        // reads refused as too old, selected by seed.
        const auto env = test::faults("unknown_applied=0.4,unknown_unapplied=0.4,too_old=0.1", seed);
        // Retries must stay invisible: nothing on standard error and status 0.
        auto as_asked = [&](const std::vector<std::string>& args) {
            const auto run = test::run(args, env);
            EXPECT_EQ(run.err, "") << ::testing::PrintToString(args);
            EXPECT_EQ(run.status, 0) << ::testing::PrintToString(args);
        };
        as_asked({"put", "--cell", "eu-2", "--smtp", "mx2:25", "--capacity", "9"});
        // The second put sets only the status. smtp and capacity from the first put must survive,
        // so put updates the existing record rather than replacing it.
        as_asked({"put", "--cell", "eu-2", "--status", "down"});
        auto cell = admin::CellRecord::decode(store.get("cells/eu-2").value_or(""));
        ASSERT_TRUE(cell);
        EXPECT_EQ(cell->status, admin::CellStatus::Down);
        EXPECT_EQ(cell->smtp, "mx2:25");
        EXPECT_EQ(cell->capacity, 9u);

        // No --secs, so the 60 s default applies. "A.example" is stored under its lowercase key.
        as_asked({"pause", "--domain", "A.example", "--reason", "r", "--yes"});
        auto pause = PauseRecord::decode(store.get("cellpause/a.example").value_or(""));
        ASSERT_TRUE(pause);
        EXPECT_EQ(pause->reason, "r");
        as_asked({"resume", "--domain", "a.example"});
        EXPECT_FALSE(store.get("cellpause/a.example"));
        // The cell record is the only key left: no pause survives resume, and no commit receipt is
        // left behind.
        EXPECT_EQ(store.dump().size(), 1u);
    }
}

// These runs pass every command-line check (a reason given, --yes present) and are refused when
// the record is validated, with "Error: Invalid(...)" and status 1.
TEST(CellOpsPauses, RefusalsOfTheRegistryWriteNothing) {
    testing::FreshStore store;
    test::put_pause(store, "acme.example", admin::cells::now_ms() + 60000, "kept");
    const auto before = store.dump();
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // A reason of blanks, a tab and U+3000 counts as empty, so trimming covers Unicode whitespace.
    // A domain of one blank trims to empty.
    const Case cases[] = {
        {{"pause", "--domain", "acme.example", "--reason", "", "--yes"},
         "Error: Invalid(\"a pause must carry a reason; it will be the only explanation anyone finds in a log\")\n"},
        {{"pause", "--domain", "acme.example", "--reason", " \t\u3000", "--secs", "300", "--yes"},
         "Error: Invalid(\"a pause must carry a reason; it will be the only explanation anyone finds in a log\")\n"},
        {{"pause", "--domain", " ", "--reason", "r", "--yes"}, "Error: Invalid(\"domain must not be empty\")\n"},
    };
    for (const Case& c : cases) {
        const auto run = test::run(c.args);
        EXPECT_EQ(run.out, "") << ::testing::PrintToString(c.args);
        EXPECT_EQ(run.err, c.err) << ::testing::PrintToString(c.args);
        EXPECT_EQ(run.status, 1) << ::testing::PrintToString(c.args);
    }
    // The existing pause for acme.example is neither replaced nor removed by a refused run.
    EXPECT_EQ(store.dump(), before);
}

TEST(CellOpsPauses, ListUnderShortBatchesShowsEveryPauseOnce) {
    testing::FreshStore store;
    // 250500 ms leaves about 250 whole seconds, the value the bounds below check against.
    const std::uint64_t until = admin::cells::now_ms() + 250500;
    // Numbering from 1000 gives every name four digits, so key order and numeric order agree and
    // the expected text lists them in that order.
    for (int i = 0; i < 300; ++i) {
        test::put_pause(store, "d" + std::to_string(1000 + i) + ".example", until, "r" + std::to_string(i));
    }
    // until_ms of 5 is long past. "d0-" sorts before every "d1", so this record is read first and
    // must be skipped, not listed.
    test::put_pause(store, "d0-expired.example", 5, "old");
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        expected += "d" + std::to_string(1000 + i) + ".example: paused, Ns left — r" + std::to_string(i) + "\n";
    }
    for (unsigned seed = 1; seed <= 3; ++seed) {
        const std::uint64_t from = admin::cells::now_ms();
        // short_batch makes range reads return fewer rows than asked. The listing must still show
        // all 300 exactly once, in order, with none repeated or dropped at a batch edge.
        const auto run = test::run({"pauses"}, test::faults("short_batch=1", seed));
        const std::uint64_t to = admin::cells::now_ms();
        EXPECT_EQ(run.status, 0) << run.err;
        std::vector<std::uint64_t> secs;
        EXPECT_EQ(secs_masked(run.out, secs), expected) << "seed " << seed;
        for (std::uint64_t left : secs) {
            EXPECT_LE(left, (until - from) / 1000);
            EXPECT_GE(left, (until - to) / 1000);
        }
    }
}

}  // namespace
}  // namespace korvel::cellops
