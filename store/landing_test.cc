#include "store/landing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/store_fixture.h"

namespace korvel::store {
namespace {

const fdb::Error kUnknown{fdb::code::commit_unknown_result};

// The verdict on one write, for every kind of value a retry can find.
TEST(Landing, AWriteIsJudgedByWhatTheKeyHoldsNow) {
    struct Case {
        const char* what;
        KeyWrite write;
        Held now;
        Landed landed;
    };
    const Held absent;
    const Case cases[] = {
        {"its own bytes", {"old", "mine", Returns::Never}, "mine", Landed::Own},
        {"its own bytes, the old value could return", {absent, "mine", Returns::Maybe}, "mine", Landed::Own},
        {"a clear finds the key empty", {"old", absent, Returns::Never}, absent, Landed::Own},
        {"the old value, which cannot come back", {"old", "mine", Returns::Never}, "old", Landed::Unapplied},
        {"the old value, which can come back", {"old", "mine", Returns::Maybe}, "old", Landed::Unknown},
        {"an absent key, which a clear brings back", {absent, "mine", Returns::Maybe}, absent, Landed::Unknown},
        {"another writer's value", {"old", "mine", Returns::Never}, "theirs", Landed::Unknown},
        {"another writer's clear", {"old", "mine", Returns::Never}, absent, Landed::Unknown},
        {"an empty value is not an absent key", {absent, "mine", Returns::Never}, "", Landed::Unknown},
    };
    for (const Case& c : cases) EXPECT_EQ(c.write.judge(c.now), c.landed) << c.what;

    EXPECT_EQ(absent_may_return(absent), Returns::Maybe);
    EXPECT_EQ(absent_may_return(""), Returns::Never);
}

// The attempts of one run: the writes judged are exactly those whose commit
// result was unknown; Own needs one of them in place, Unapplied all of them
// proved not applied.
TEST(Landing, JudgesEveryWriteWhoseCommitMayHaveApplied) {
    // One attempt: what the commit before it did, the value it reads (none:
    // its read failed and it wrote nothing), the verdict, and its write.
    struct Try {
        bool previous_commit_unknown;
        std::optional<Held> reads{};
        Landed landed = Landed::Unapplied;
        const char* answer = nullptr;  // Own: the answer found
        std::optional<KeyWrite> writes{};
    };
    struct Case {
        const char* what;
        std::vector<Try> attempts;
    };
    const KeyWrite first{"old", "first", Returns::Never};
    const KeyWrite second{"old", "second", Returns::Never};
    const KeyWrite may_return{"old", "second", Returns::Maybe};
    const Case cases[] = {
        {"no unknown result: every attempt decides as a first one",
         {{false, "old", Landed::Unapplied, nullptr, first}, {false, "first", Landed::Unapplied, nullptr, second}}},
        {"an unknown commit that applied",
         {{false, "old", Landed::Unapplied, nullptr, first}, {true, "first", Landed::Own, "first"}}},
        {"an unknown commit that did not apply",
         {{false, "old", Landed::Unapplied, nullptr, first}, {true, "old", Landed::Unapplied, nullptr, second}}},
        {"an unknown commit, then an attempt whose read failed",
         {{false, "old", Landed::Unapplied, nullptr, first}, {true, std::nullopt}, {false, "first", Landed::Own, "first"}}},
        {"an unknown commit, then one that failed for certain: only the first may be stored",
         {{false, "old", Landed::Unapplied, nullptr, first},
          {true, "old", Landed::Unapplied, nullptr, second},
          {false, "second", Landed::Unknown}}},
        {"two unknown commits: either one found is the run's",
         {{false, "old", Landed::Unapplied, nullptr, first},
          {true, "old", Landed::Unapplied, nullptr, second},
          {true, "first", Landed::Own, "first"}}},
        {"two unknown commits: the old value proves neither applied",
         {{false, "old", Landed::Unapplied, nullptr, first},
          {true, "old", Landed::Unapplied, nullptr, second},
          {true, "old", Landed::Unapplied}}},
        {"two unknown commits: one of them could see its old value return",
         {{false, "old", Landed::Unapplied, nullptr, first},
          {true, "old", Landed::Unapplied, nullptr, may_return},
          {true, "old", Landed::Unknown}}},
    };
    for (const Case& c : cases) {
        Landing<KeyWrite, std::string> landing;
        int number = 0;
        for (const Try& t : c.attempts) {
            SCOPED_TRACE(std::string(c.what) + ", attempt " + std::to_string(number + 1));
            landing.begin(Attempt{.number = ++number, .previous_commit_unknown = t.previous_commit_unknown});
            if (!t.reads) continue;
            const auto found = landing.judge_value(*t.reads);
            EXPECT_EQ(found.landed, t.landed);
            if (t.answer) {
                ASSERT_NE(found.answer, nullptr);
                EXPECT_EQ(*found.answer, t.answer);
            }
            if (t.writes) landing.wrote(*t.writes, *t.writes->after);
        }
    }
}

// Under random faults, what a retry reads is the value before the run or a
// write the landing keeps: never a write whose commit failed for certain.
TEST(Landing, KeepsExactlyTheWritesThatMayHaveApplied) {
    testing::FreshStore store;
    int kept = 0;
    for (unsigned long seed = 1; seed <= 10; ++seed) {
        store.put("k", "before");
        auto db = store.db_with_faults("unknown_applied=0.3,unknown_unapplied=0.3,conflict=0.3", seed);
        Landing<KeyWrite, std::string> landing;
        std::vector<std::string> unknown;  // writes of attempts followed by previous_commit_unknown
        std::string last_written;
        auto r = run(*db, [&](fdb::Transaction& tx, const Attempt& attempt) -> std::expected<void, TxError<NoBodyError>> {
            landing.begin(attempt);
            if (attempt.previous_commit_unknown) unknown.push_back(last_written);
            EXPECT_EQ(landing.unsure(), !unknown.empty()) << "seed " << seed;
            auto v = tx.get("k");
            if (!v) return std::unexpected(v.error());
            const bool theirs = std::ranges::find(unknown, **v) != unknown.end();
            EXPECT_TRUE(**v == "before" || theirs) << "seed " << seed << " read " << **v;
            EXPECT_EQ(landing.judge_value(*v).landed == Landed::Own, theirs) << "seed " << seed;
            last_written = "written by attempt " + std::to_string(attempt.number);
            tx.set("k", last_written);
            landing.wrote(KeyWrite{*v, last_written, Returns::Never}, last_written);
            return {};
        });
        ASSERT_TRUE(r) << r.error().text();
        kept += static_cast<int>(unknown.size());
    }
    EXPECT_GT(kept, 0);
}

// A body that returns Undecided ends the run at once, without a commit, with
// the run's first unknown result.
TEST(Landing, AnUndecidedBodyEndsTheRunWithTheUnknownResult) {
    testing::FreshStore store;
    auto db = store.db_with_faults("unknown_applied=1");
    int attempts = 0;
    auto r = run(*db, [&](fdb::Transaction& tx) -> std::expected<void, TxError<NoBodyError>> {
        if (++attempts == 2) {
            tx.set("also", "never committed");
            return std::unexpected(Undecided{});
        }
        tx.set("k", "v");
        return {};
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(*r.error().db(), kUnknown);
    EXPECT_TRUE(r.error().maybe_committed());
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(store.get("k"), "v");
    EXPECT_EQ(store.get("also"), std::nullopt);
}

// write_key through the runner: a commit reported unknown, then what another
// writer does before the retry reads, then how the run ends and what the key
// holds. With every commit applied, or with none.
TEST(WriteKey, WritesAgainOnlyWhenWhatItReadsProvesItsCommitDidNotApply) {
    struct Case {
        const char* what;
        const char* faults;
        Held before;
        Returns returns;
        std::optional<Held> meanwhile;  // another writer's value before the retry (none: no change)
        bool succeeds;
        Held after;
        int attempts;  // bodies run
    };
    const Held absent;
    const Case cases[] = {
        {"its write applied", "unknown_applied=1", "old", Returns::Never, std::nullopt, true, "mine", 2},
        {"its write applied, and another writer changed it", "unknown_applied=1", "old", Returns::Never, "theirs",
         false, "theirs", 2},
        {"its write applied, and another writer cleared it (a resume after a pause)", "unknown_applied=1", absent,
         Returns::Maybe, absent, false, absent, 2},
        {"its write applied, and another writer put the old value back", "unknown_applied=1", "old",
         Returns::Maybe, "old", false, "old", 2},
        {"its write did not apply, and the old value cannot come back: it writes again", "unknown_unapplied=1", "old",
         Returns::Never, std::nullopt, false, "old", 7},
        {"its write did not apply, and the key was absent: it cannot tell", "unknown_unapplied=1", absent,
         Returns::Maybe, std::nullopt, false, absent, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::FreshStore store;
        if (c.before) store.put("k", *c.before);
        auto db = store.db_with_faults(c.faults);
        int attempts = 0;
        auto check = [&](fdb::Transaction&) -> std::expected<void, TxError<NoBodyError>> {
            ++attempts;
            if (attempts == 2 && c.meanwhile) {
                if (*c.meanwhile) {
                    store.put("k", **c.meanwhile);
                } else {
                    store.erase("k");
                }
            }
            // A run that writes again under unknown_unapplied=1 is stopped
            // after its second write by five too-old attempts.
            if (attempts > 2) return std::unexpected(fdb::Error{fdb::code::transaction_too_old});
            return {};
        };
        auto written = write_key<NoBodyError>(
            *db, "k", "mine", [&](const Held&) { return c.returns; }, check);
        EXPECT_EQ(written.has_value(), c.succeeds) << (written ? "" : written.error().text());
        if (!written) {
            EXPECT_EQ(*written.error().db(), kUnknown);
        }
        EXPECT_EQ(store.get("k"), c.after);
        EXPECT_EQ(attempts, c.attempts);
    }
}

// A run that gives up after an unknown result (here five too-old attempts
// right after it) reads the key once more: its own value there is success,
// anything else the unknown result.
TEST(WriteKey, ARunThatGivesUpLooksOnceMoreForItsWrite) {
    for (bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "changed meanwhile" : "in place");
        testing::FreshStore store;
        store.put("k", "old");
        auto db = store.db_with_faults("unknown_applied=1");
        int attempts = 0;
        auto written = write_key<NoBodyError>(
            *db, "k", "mine", absent_may_return, [&](fdb::Transaction&) -> std::expected<void, TxError<NoBodyError>> {
                if (++attempts == 1) return {};
                if (changed && attempts == 6) store.put("k", "theirs");
                return std::unexpected(fdb::Error{fdb::code::transaction_too_old});
            });
        EXPECT_EQ(attempts, 6);
        EXPECT_EQ(written.has_value(), !changed);
        EXPECT_EQ(store.get("k"), changed ? "theirs" : "mine");
    }
}

// Writes::in_place: the store as one attempt's writes left it, key by key and
// range by range.
TEST(Writes, InPlaceOnlyWhileTheStoreReadsAsTheWritesLeftIt) {
    struct Case {
        const char* what;
        std::function<void(testing::FreshStore&)> afterwards;
        bool in_place;
    };
    const Case cases[] = {
        {"as written", [](testing::FreshStore&) {}, true},
        {"a key set holds another value", [](testing::FreshStore& s) { s.put("a", "theirs"); }, false},
        {"a key cleared holds a value", [](testing::FreshStore& s) { s.put("b", "back"); }, false},
        {"a row appeared in the range cleared", [](testing::FreshStore& s) { s.put("r/x", "new"); }, false},
        {"a row set in the range cleared is gone", [](testing::FreshStore& s) { s.erase("r/kept"); }, false},
        {"a row outside the range changed", [](testing::FreshStore& s) { s.put("s/other", "new"); }, true},
    };
    for (const Case& c : cases) {
        testing::FreshStore store;
        store.put("b", "old");
        store.put("r/old", "old");
        Writes writes;
        auto done = run(*store.db(), [&](fdb::Transaction& tx) -> std::expected<void, TxError<NoBodyError>> {
            writes = Writes();
            writes.set(tx, "a", "mine");
            writes.clear(tx, "b");
            writes.clear_range(tx, "r/", "r0");
            writes.set(tx, "r/kept", "mine");
            return {};
        });
        ASSERT_TRUE(done);
        c.afterwards(store);
        auto found = run(*store.db(), [&](fdb::Transaction& tx) -> std::expected<bool, TxError<NoBodyError>> {
            auto in_place = writes.in_place(tx);
            if (!in_place) return std::unexpected(in_place.error());
            return *in_place;
        });
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, c.in_place) << c.what;
    }
}

}  // namespace
}  // namespace korvel::store
