/*
 * Tests run() against a fresh test store, some of them opened with engine faults, by giving it
 * bodies that count their calls and return a value, a database error or a Refusal of their own.
 * Each test then checks how many times the body ran, what the run returned or failed with, and
 * what the store holds afterwards. Together they cover the runner's branches: commit, retry
 * through the client's retry step, giving up after consecutive too-old attempts, ending at once on
 * a body error, and reporting a run's first commit of unknown result.
 */
#include "store/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "testing/store_fixture.h"

namespace korvel::store {
namespace {

// A body's own error, as a library's error type would be.
struct Refusal {
    std::string why;
    std::string debug() const { return "Refusal(" + why + ")"; }
};
using Failure = TxError<Refusal>;

// The first attempt reads "old", then store.put commits "new" before that attempt commits, so its
// commit is expected to conflict. The retry step accepts the conflict, and the body runs a second
// time, reads "new" and commits that copy. attempts == 2 shows there was exactly one retry.
TEST(Runner, ConcurrentWriteMakesTheBodyRunAgainAndSeeIt) {
    testing::FreshStore store;
    store.put("k", "old");
    int attempts = 0;
    auto seen = run(*store.db(), [&](fdb::Transaction& tx) -> std::expected<std::string, Failure> {
        ++attempts;
        auto v = tx.get("k");
        if (!v) return std::unexpected(v.error());
        // Another writer commits between this body's read and its commit.
        if (attempts == 1) store.put("k", "new");
        tx.set("copy", v->value_or("-"));
        return v->value_or("-");
    });
    ASSERT_TRUE(seen) << seen.error().text();
    EXPECT_EQ(*seen, "new");
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(store.get("copy"), "new");
}

// The set is only staged. Because the body returns its own error, the runner returns at once
// without committing or retrying, so "written" stays absent.
TEST(Runner, BodyErrorIsNeitherRetriedNorCommitted) {
    testing::FreshStore store;
    int attempts = 0;
    auto r = run(*store.db(), [&](fdb::Transaction& tx) -> std::expected<int, Failure> {
        ++attempts;
        tx.set("written", "x");
        return std::unexpected(Refusal{"no"});
    });
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().body());
    EXPECT_EQ(r.error().text(), "Refusal(no)");
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(store.get("written"), std::nullopt);
}

// read_key commits even though it only reads. An absent key is a successful empty optional, not an
// error.
TEST(Runner, ReadOnlyBodyIsCommittedAndReturnsItsValue) {
    testing::FreshStore store;
    store.put("k", "v");
    auto r = read_key(*store.db(), "k");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "v");
    auto none = read_key(*store.db(), "absent");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
}

TEST(Runner, DatabaseErrorsAreRetriedOnlyWhenTheClientSaysSo) {
    struct Case {
        const char* name;
        // Attempt n returns codes[n-1] as a database error, and attempt codes.size()+1 returns a
        // value. In the last case four too-old codes are followed by a conflict, which resets the
        // count to zero, then four more follow. The count never reaches kMaxTooOldAttempts (5), so
        // 9 failing attempts plus 1 success make 10 bodies. In "too old without end" the fifth
        // too-old code ends the run before the retry step, with no successful attempt.
        std::vector<int> codes;  // errors of successive attempts; then the body succeeds
        int attempts;            // bodies run
        std::optional<std::string> failure;
    };
    const Case cases[] = {
        {"conflicts are retried", {1020, 1020, 1020}, 4, std::nullopt},
        {"an unknown commit result is retried", {1021}, 2, std::nullopt},
        {"a not retryable code ends the run with its text", {2101}, 1, "FdbError { error_code: 2101 }"},
        {"after retries, a not retryable code still ends it", {1020, 2004}, 2, "FdbError { error_code: 2004 }"},
        {"too old, a few times, is retried", {1007, 1007, 1007, 1007}, 5, std::nullopt},
        {"too old without end gives up", std::vector<int>(kMaxTooOldAttempts, 1007), kMaxTooOldAttempts,
         "FdbError { error_code: 1007 }"},
        {"too old counts consecutive attempts only",
         {1007, 1007, 1007, 1007, 1020, 1007, 1007, 1007, 1007},
         10,
         std::nullopt},
    };
    // One store serves every case; the bodies here write nothing, so the cases cannot disturb one
    // another.
    testing::FreshStore store;
    for (const auto& c : cases) {
        std::size_t attempts = 0;
        auto r = run(*store.db(), [&](fdb::Transaction& tx) -> std::expected<std::size_t, Failure> {
            ++attempts;
            if (attempts <= c.codes.size()) return std::unexpected(fdb::Error{c.codes[attempts - 1]});
            return attempts;
        });
        EXPECT_EQ(attempts, static_cast<std::size_t>(c.attempts)) << c.name;
        if (c.failure) {
            ASSERT_FALSE(r) << c.name;
            ASSERT_TRUE(r.error().db()) << c.name;
            EXPECT_EQ(r.error().text(), *c.failure) << c.name;
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error().text();
        }
    }
}

// The body only stages the set and succeeds. The test expects the commit to fail with a code the
// retry step refuses, and that code becomes the run's error.
TEST(Runner, ACommitTheClientRefusesIsReported) {
    testing::FreshStore store;
    auto r = run(*store.db(), [&](fdb::Transaction& tx) -> std::expected<void, TxError<NoBodyError>> {
        tx.set(std::string(10001, 'k'), "too long a key");
        return {};
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "FdbError { error_code: 2102 }");
}

// With this fault every read is expected to fail too-old. The body returns that error each time,
// and after kMaxTooOldAttempts consecutive ones the run ends with it instead of retrying for ever.
TEST(Runner, TransactionThatNeverFinishesInTimeEnds) {
    testing::FreshStore store;
    auto db = store.db_with_faults("too_old=1");
    int attempts = 0;
    auto r = run(*db, [&](fdb::Transaction& tx) -> std::expected<void, TxError<NoBodyError>> {
        ++attempts;
        auto v = tx.get("k");
        if (!v) return std::unexpected(v.error());
        return {};
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "FdbError { error_code: 1007 }");
    EXPECT_EQ(attempts, kMaxTooOldAttempts);
}

TEST(Runner, BodyIsToldWhenItsPreviousCommitMayHaveApplied) {
    // Each attempt adds one to a counter. A commit applied but reported as
    // unknown shows in the next attempt's read as one more than the attempt
    // before read; exactly those attempts are told so.
    testing::FreshStore store;
    auto db = store.db_with_faults("unknown_applied=0.4,conflict=0.2", 5);
    int told = 0;
    for (int run_no = 0; run_no < 20; ++run_no) {
        int expected_number = 1;
        std::optional<int> previous_read;
        auto r = run(*db, [&](fdb::Transaction& tx, const Attempt& attempt) -> std::expected<int, Failure> {
            EXPECT_EQ(attempt.number, expected_number++);
            auto v = tx.get("n");
            if (!v) return std::unexpected(v.error());
            const int n = v->has_value() ? std::stoi(**v) : 0;
            if (previous_read) {
                // A commit that applied but was reported unknown leaves the counter one higher at
                // the next read. After a conflict the earlier write did not land, so the same
                // value is read again. previous_commit_unknown must match exactly that difference.
                EXPECT_EQ(attempt.previous_commit_unknown, n == *previous_read + 1) << "attempt " << attempt.number;
            } else {
                EXPECT_FALSE(attempt.previous_commit_unknown);
            }
            told += attempt.previous_commit_unknown ? 1 : 0;
            previous_read = n;
            tx.set("n", std::to_string(n + 1));
            return n + 1;
        });
        ASSERT_TRUE(r) << r.error().text();
    }
    // Shows that the unknown-but-applied fault fired at least once in the 20 runs, so the flag was
    // checked while true as well as while false.
    EXPECT_GT(told, 0);
}

// After a commit whose result was unknown, the run fails with that result,
// whatever ends it: the write may be stored, and no later error hides that.
TEST(Runner, AFailureAfterAnUnknownCommitResultIsThatResult) {
    struct Case {
        const char* name;
        const char* faults;
        // Only the first attempt writes and commits, and only when first_writes is set. Every
        // later attempt, or every attempt when it is not set, returns later().
        bool first_writes;  // the first attempt writes and commits; later ones only fail
        std::function<std::expected<int, Failure>()> later;
        std::string failure;
    };
    // Returned for ever after the first attempt: consecutive too-old attempts end the run, and the
    // run's failure shows the recorded unknown result in place of the too-old error.
    const auto too_old = []() -> std::expected<int, Failure> { return std::unexpected(fdb::Error{1007}); };
    const Case cases[] = {
        {"too old for ever after it", "unknown_applied=1", true, too_old, "FdbError { error_code: 1021 }"},
        {"too old for ever after an unapplied one", "unknown_unapplied=1", true, too_old,
         "FdbError { error_code: 1021 }"},
        {"a code the client refuses after it", "unknown_applied=1", true,
         []() -> std::expected<int, Failure> { return std::unexpected(fdb::Error{2004}); },
         "FdbError { error_code: 1021 }"},
        {"the body's own error after it", "unknown_applied=1", true,
         []() -> std::expected<int, Failure> { return std::unexpected(Refusal{"no"}); },
         "FdbError { error_code: 1021 }"},
        // Without a write there is no commit result to hide.
        {"too old for ever, nothing written", "unknown_applied=1", false, too_old, "FdbError { error_code: 1007 }"},
        {"the body's own error, nothing written", "unknown_applied=1", false,
         []() -> std::expected<int, Failure> { return std::unexpected(Refusal{"no"}); }, "Refusal(no)"},
    };
    for (const auto& c : cases) {
        testing::FreshStore store;
        auto db = store.db_with_faults(c.faults);
        int attempts = 0;
        auto r = run(*db, [&](fdb::Transaction& tx) -> std::expected<int, Failure> {
            // ++attempts is evaluated first, so every call is counted even when first_writes is
            // false. With first_writes false nothing ever commits and no unknown result is
            // recorded.
            if (++attempts > 1 || !c.first_writes) return c.later();
            tx.set("k", "v");
            return attempts;
        });
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text(), c.failure) << c.name;
        // maybe_committed() must be true exactly when the run's failure is the unknown commit
        // result.
        EXPECT_EQ(r.error().maybe_committed(), c.failure == "FdbError { error_code: 1021 }") << c.name;
    }
}

}  // namespace
}  // namespace korvel::store
