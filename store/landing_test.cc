#include "store/landing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/store_fixture.h"

namespace korvel::store {

// The unit tests take a Landing's steps one by one, as write_key and
// write_many take them.
struct LandingSteps {
    template <class W, class A>
    static void begin(Landing<W, A>& landing, const Attempt& attempt) {
        landing.begin(attempt);
    }
    template <class W, class A>
    static void wrote(Landing<W, A>& landing, W write, A answer) {
        landing.wrote(std::move(write), std::move(answer));
    }
    // The verdict on `now`, and the answer of a write found in place.
    template <class W, class A>
    static std::pair<Landed, const A*> judge(const Landing<W, A>& landing, const Held& now) {
        auto found = landing.decide_over(nullptr, [&](const W& w) -> fdb::Result<Landed> { return w.judge(now); });
        return {found->landed, found->answer};
    }
    // How a run of write_key that ended with `result` ends, reading `key`.
    template <class W, class A, class E>
    static std::expected<A, TxError<E>> settle_key(const Landing<W, A>& landing, fdb::Database& db,
                                                   std::string_view key, std::expected<A, TxError<E>> result) {
        landing.settle(result, [&] { return landing.look_back_key(db, key); });
        return result;
    }
};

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
        // A write that left its key as it was shows nothing either way.
        {"its old bytes written again", {"old", "old", Returns::Never}, "old", Landed::Unknown},
        {"its old bytes written again, then theirs", {"old", "old", Returns::Never}, "theirs", Landed::Unknown},
        {"a clear of an absent key", {absent, absent, Returns::Maybe}, absent, Landed::Unknown},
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
        const char* gives = nullptr;  // the answer it gives; none: the bytes it writes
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
        {"two unknown commits of equal bytes: the later answer stands",
         {{false, "old", Landed::Unapplied, nullptr, first, "the first answer"},
          {true, "old", Landed::Unapplied, nullptr, first, "the second answer"},
          {true, "first", Landed::Own, "the second answer"}}},
    };
    for (const Case& c : cases) {
        Landing<KeyWrite, std::string> landing;
        int number = 0;
        for (const Try& t : c.attempts) {
            SCOPED_TRACE(std::string(c.what) + ", attempt " + std::to_string(number + 1));
            LandingSteps::begin(landing,
                                Attempt{.number = ++number, .previous_commit_unknown = t.previous_commit_unknown});
            if (!t.reads) continue;
            const auto [landed, answer] = LandingSteps::judge(landing, *t.reads);
            EXPECT_EQ(landed, t.landed);
            if (t.answer) {
                ASSERT_NE(answer, nullptr);
                EXPECT_EQ(*answer, t.answer);
            }
            if (t.writes) LandingSteps::wrote(landing, *t.writes, std::string(t.gives ? t.gives : *t.writes->after));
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
            LandingSteps::begin(landing, attempt);
            if (attempt.previous_commit_unknown) unknown.push_back(last_written);
            EXPECT_EQ(landing.unsure(), !unknown.empty()) << "seed " << seed;
            auto v = tx.get("k");
            if (!v) return std::unexpected(v.error());
            const bool theirs = std::ranges::find(unknown, **v) != unknown.end();
            EXPECT_TRUE(**v == "before" || theirs) << "seed " << seed << " read " << **v;
            EXPECT_EQ(LandingSteps::judge(landing, *v).first == Landed::Own, theirs) << "seed " << seed;
            last_written = "written by attempt " + std::to_string(attempt.number);
            tx.set("k", last_written);
            LandingSteps::wrote(landing, KeyWrite{*v, last_written, Returns::Never}, last_written);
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

// write_key through the runner, each commit reported unknown: applied, or
// not. How the run ends, what the key holds, and how often the writer was
// asked to decide (its check runs once per decision).
TEST(WriteKey, WritesAgainOnlyWhenWhatItReadsProvesItsCommitDidNotApply) {
    struct Case {
        const char* what;
        const char* faults;
        Held before;
        Returns returns;
        bool succeeds;
        Held after;
        int decisions;
    };
    const Held absent;
    const Case cases[] = {
        {"its write applied: found in place, nothing written again", "unknown_applied=1", "old", Returns::Never, true,
         "mine", 1},
        {"its write applied over an absent key", "unknown_applied=1", absent, Returns::Maybe, true, "mine", 1},
        {"its write did not apply, and the old value cannot come back: it writes again", "unknown_unapplied=1", "old",
         Returns::Never, false, "old", 6},
        {"its write did not apply, and the key was absent: it cannot tell", "unknown_unapplied=1", absent,
         Returns::Maybe, false, absent, 1},
        {"its write did not apply, and the old value can come back: it cannot tell", "unknown_unapplied=1", "old",
         Returns::Maybe, false, "old", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::FreshStore store;
        if (c.before) store.put("k", *c.before);
        auto db = store.db_with_faults(c.faults);
        int decisions = 0;
        auto check = [&](fdb::Reads) -> std::expected<void, TxError<NoBodyError>> {
            // A run that writes again under unknown_unapplied=1 is stopped
            // after its second write by five too-old attempts.
            if (++decisions > 1) return std::unexpected(fdb::Error{fdb::code::transaction_too_old});
            return {};
        };
        Returns (*returns)(const Held&) = c.returns == Returns::Never ? +[](const Held&) { return Returns::Never; }
                                                                      : +[](const Held&) { return Returns::Maybe; };
        auto written = write_key<NoBodyError>(*db, "k", "mine", returns, check);
        EXPECT_EQ(written.has_value(), c.succeeds) << (written ? "" : written.error().text());
        if (!written) {
            EXPECT_EQ(*written.error().db(), kUnknown);
            EXPECT_TRUE(written.error().maybe_committed());
        }
        EXPECT_EQ(store.get("k"), c.after);
        EXPECT_EQ(decisions, c.decisions);
    }
}

// A run that gives up after an unknown result (here five too-old attempts
// after it) reads the key once more: a write of the run there is success,
// anything else the unknown result.
TEST(WriteKey, ARunThatGivesUpLooksOnceMoreForItsWrite) {
    struct Case {
        const char* what;
        Held found;  // what the key holds when the run gives up
        bool succeeds;
    };
    const Case cases[] = {
        {"its write turned up", "mine", true},
        {"another writer's value", "theirs", false},
        {"the old value", "old", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::FreshStore store;
        store.put("k", "old");
        auto db = store.db_with_faults("unknown_unapplied=1");
        int decisions = 0;
        auto written = write_key<NoBodyError>(
            *db, "k", "mine", [](const Held&) { return Returns::Never; },
            [&](fdb::Reads) -> std::expected<void, TxError<NoBodyError>> {
                if (++decisions == 1) return {};
                if (decisions == 6) store.put("k", *c.found);
                return std::unexpected(fdb::Error{fdb::code::transaction_too_old});
            });
        EXPECT_EQ(decisions, 6);
        EXPECT_EQ(written.has_value(), c.succeeds);
        EXPECT_EQ(store.get("k"), c.found);
    }
}

// The look once more judges the write of the attempt whose commit ended the
// run too, not only the earlier ones of unknown result.
TEST(WriteKey, TheLookOnceMoreJudgesTheLastAttemptsWrite) {
    testing::FreshStore store;
    store.put("k", "mine");
    Landing<KeyWrite, std::string> landing;
    LandingSteps::begin(landing, Attempt{.number = 1, .previous_commit_unknown = false});
    LandingSteps::wrote(landing, KeyWrite{"old", "mine", Returns::Never}, std::string("the answer"));
    auto ended = LandingSteps::settle_key(landing, *store.db(), "k",
                                          std::expected<std::string, TxError<NoBodyError>>(std::unexpected(kUnknown)));
    ASSERT_TRUE(ended) << ended.error().text();
    EXPECT_EQ(*ended, "the answer");

    // A failure that is not of the maybe-committed class stands.
    auto refused = LandingSteps::settle_key(
        landing, *store.db(), "k",
        std::expected<std::string, TxError<NoBodyError>>(std::unexpected(fdb::Error{fdb::code::not_committed})));
    EXPECT_FALSE(refused);
}

// Riders commit with their key and show nothing: the key alone judges the
// commit, and a key written with the bytes it held shows nothing either, so
// such a commit of unknown result ends the run with that result. Each commit
// here applied and was reported unknown.
TEST(WriteKey, RidersCommitWithTheKeyWhichAloneJudgesTheCommit) {
    struct Case {
        const char* what;
        const char* faults;
        const char* key_after;
        bool succeeds;
    };
    const Case cases[] = {
        {"without faults", "", "new", true},
        {"the key changed: its write is found in place", "unknown_applied=1", "new", true},
        {"the key written with its old bytes: no proof that the commit applied", "unknown_applied=1", "old", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::FreshStore store;
        store.put("k", "old");
        store.put("r/1", "was");
        store.put("r/2", "was");
        auto db = store.db_with_faults(c.faults);
        Landing<KeyWrite, std::string> landing;
        int decisions = 0;
        auto written = landing.write_key(
            *db, "k", [&](fdb::Reads, const Held&) -> std::expected<Decision<std::string>, TxError<NoBodyError>> {
                ++decisions;
                Riders riders;
                riders.set("r/1", "rider");
                riders.clear("r/2");
                riders.set("r/3", "rider");
                return Decision<std::string>::put("the answer", std::string(c.key_after), Returns::Never,
                                                  std::move(riders));
            });
        EXPECT_EQ(written.has_value(), c.succeeds) << (written ? "" : written.error().text());
        if (written) {
            EXPECT_EQ(*written, "the answer");
        } else {
            EXPECT_EQ(*written.error().db(), kUnknown);
        }
        EXPECT_EQ(decisions, 1);
        EXPECT_EQ(store.dump(), (std::vector<fdb::KeyValue>{{"k", c.key_after}, {"r/1", "rider"}, {"r/3", "rider"}}));
    }
}

// write_many through the runner, its commit reported unknown and not
// applied, its write into an absent key (which can come back): the retry
// cannot tell, and the run ends at once, its body not run again.
TEST(WriteMany, AnEarlierWriteJudgedUnknownEndsTheRunAtOnce) {
    testing::FreshStore store;
    auto db = store.db_with_faults("unknown_unapplied=1");
    Landing<Writes, int> landing;
    int bodies = 0;
    auto written = landing.write_many(
        *db, Returns::Maybe, [&](fdb::Reads tx, Writes& writes) -> std::expected<int, TxError<NoBodyError>> {
            // A body run again is stopped by five too-old attempts.
            if (++bodies > 1) return std::unexpected(fdb::Error{fdb::code::transaction_too_old});
            if (auto set = writes.set("k", "mine"); !set) return std::unexpected(set.error());
            return bodies;
        });
    ASSERT_FALSE(written);
    EXPECT_EQ(*written.error().db(), kUnknown);
    EXPECT_TRUE(written.error().maybe_committed());
    EXPECT_EQ(bodies, 1);
    EXPECT_EQ(store.get("k"), std::nullopt);
}

// A write_many run that gives up after an unknown result (five too-old
// attempts after it) judges its writes once more: found in place, the run
// succeeds with the answer of the attempt that made them; anything else is
// the unknown result.
TEST(WriteMany, ARunThatGivesUpLooksOnceMoreForItsWrites) {
    struct Case {
        const char* what;
        Held found;  // what the key holds when the run gives up
        bool succeeds;
    };
    const Case cases[] = {
        {"its write turned up", "mine", true},
        {"another writer's value", "theirs", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::FreshStore store;
        store.put("k", "old");
        auto db = store.db_with_faults("unknown_unapplied=1");
        Landing<Writes, std::string> landing;
        int bodies = 0;
        auto written = landing.write_many(
            *db, Returns::Never,
            [&](fdb::Reads tx, Writes& writes) -> std::expected<std::string, TxError<NoBodyError>> {
                if (++bodies == 1) {
                    if (auto set = writes.set("k", "mine"); !set) return std::unexpected(set.error());
                    return "the answer";
                }
                if (bodies == 6) store.put("k", *c.found);
                return std::unexpected(fdb::Error{fdb::code::transaction_too_old});
            });
        EXPECT_EQ(bodies, 6);
        ASSERT_EQ(written.has_value(), c.succeeds);
        if (written) {
            EXPECT_EQ(*written, "the answer");
        } else {
            EXPECT_EQ(*written.error().db(), kUnknown);
        }
        EXPECT_EQ(store.get("k"), c.found);
    }
}

// Writes::judge: one attempt's writes judged together, as a commit applies
// whole. Own when any key written holds what the attempt left there (and held
// something else before); Unapplied only when every key written and every
// range cleared holds exactly what it held before, and that cannot come back.
TEST(Writes, JudgedTogetherAsTheirCommitAppliesWhole) {
    using Store = testing::FreshStore;
    struct Case {
        const char* what;
        Returns returns;
        std::function<void(Store&)> state;  // the store as the retry finds it, from the state before
        Landed landed;
    };
    // Before: b=old, r/old=old, r/kept=was. The attempt sets a, clears b,
    // clears the range r/ and sets r/kept in it.
    auto applied = [](Store& s) {
        s.put("a", "mine");
        s.erase("b");
        s.erase("r/old");
        s.put("r/kept", "mine");
    };
    const Case cases[] = {
        {"as written", Returns::Never, applied, Landed::Own},
        {"as written, another writer changed one key since", Returns::Never,
         [&](Store& s) {
             applied(s);
             s.put("a", "theirs");
         },
         Landed::Own},
        {"only a clear of a key that held something is in place", Returns::Never,
         [](Store& s) {
             s.erase("b");
             s.put("a", "theirs");
         },
         Landed::Own},
        {"nothing changed: not applied", Returns::Never, [](Store&) {}, Landed::Unapplied},
        {"nothing changed, but the old values can come back", Returns::Maybe, [](Store&) {}, Landed::Unknown},
        {"a key set inside the range cleared holds another value", Returns::Never,
         [](Store& s) { s.put("r/kept", "theirs"); }, Landed::Unknown},
        {"a row appeared in the range cleared", Returns::Never, [](Store& s) { s.put("r/new", "theirs"); },
         Landed::Unknown},
        {"a row of the range cleared is gone", Returns::Never, [](Store& s) { s.erase("r/old"); }, Landed::Own},
        {"a key set holds another value", Returns::Never, [](Store& s) { s.put("a", "theirs"); }, Landed::Unknown},
        {"a row outside the writes changed", Returns::Never, [](Store& s) { s.put("s/other", "new"); },
         Landed::Unapplied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Store store;
        store.put("b", "old");
        store.put("r/old", "old");
        store.put("r/kept", "was");
        // The attempt, never committed: its record of what it would write.
        std::optional<Writes> writes;
        auto made = run(*store.db(), [&](fdb::Transaction& tx) -> std::expected<void, TxError<NoBodyError>> {
            writes.emplace(tx, c.returns);
            for (auto step : {writes->set("a", "mine"), writes->clear("b"), writes->clear_range("r/", "r0"),
                              writes->set("r/kept", "mine")}) {
                if (!step) return std::unexpected(step.error());
            }
            return std::unexpected(NoBodyError{});
        });
        ASSERT_FALSE(made);
        ASSERT_NE(made.error().body(), nullptr);
        c.state(store);
        auto judged = run(*store.db(), [&](fdb::Transaction& tx) -> std::expected<Landed, TxError<NoBodyError>> {
            auto landed = writes->judge(tx);
            if (!landed) return std::unexpected(landed.error());
            return *landed;
        });
        ASSERT_TRUE(judged);
        EXPECT_EQ(*judged, c.landed);
    }
}

// A key whose contents before were read with its range (know, read_before)
// is judged on them: one absent there was absent.
TEST(Writes, AKeyOfARangeReadBeforeNeedsNoReadOfItsOwn) {
    testing::FreshStore store;
    store.put("p/b", "old");
    std::optional<Writes> writes;
    auto made = run(*store.db(), [&](fdb::Transaction& tx) -> std::expected<void, TxError<NoBodyError>> {
        writes.emplace(tx);
        if (auto read = writes->read_before("p/", "p0"); !read) return std::unexpected(read.error());
        for (auto step : {writes->set("p/a", "mine"), writes->set("p/b", "mine")}) {
            if (!step) return std::unexpected(step.error());
        }
        return std::unexpected(NoBodyError{});
    });
    ASSERT_FALSE(made);
    auto judge = [&] {
        auto judged = run(*store.db(), [&](fdb::Transaction& tx) -> std::expected<Landed, TxError<NoBodyError>> {
            auto landed = writes->judge(tx);
            if (!landed) return std::unexpected(landed.error());
            return *landed;
        });
        EXPECT_TRUE(judged);
        return *judged;
    };
    EXPECT_EQ(judge(), Landed::Unapplied);
    store.put("p/a", "mine");
    EXPECT_EQ(judge(), Landed::Own);
}


// A write superseded by what the key holds now: whether it applied does not
// matter, so the attempt decides again from what it reads; but it is not a
// write found in place, and a run that gives up does not succeed on it.
TEST(WriteKey, ASupersededWriteLetsTheAttemptDecideAgainButIsNoSuccess) {
    // A write that only asks that the key hold something: any value there
    // supersedes it; an empty key proves nothing.
    struct Filled {
        KeyWrite write;
        explicit Filled(KeyWrite w) : write(std::move(w)) {}
        Landed judge(const Held& now) const {
            if (now == write.after) return Landed::Own;
            return now ? Landed::Superseded : Landed::Unknown;
        }
    };
    struct Case {
        const char* what;
        bool gives_up;  // every decision after the first fails as too old
        bool succeeds;
        int decisions;
    };
    const Case cases[] = {
        {"it decides again and keeps the value found", false, true, 2},
        {"it gives up after deciding again: the look once more finds no write of its own", true, false, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::FreshStore store;
        auto db = store.db_with_faults("unknown_unapplied=1");
        Landing<Filled, std::string> landing;
        int decisions = 0;
        auto filled = landing.write_key(
            *db, "k",
            [&](fdb::Reads, const Held& stored) -> std::expected<Decision<std::string>, TxError<NoBodyError>> {
                if (++decisions == 1) {
                    // Another writer fills the key while this commit is
                    // reported unknown, not applied.
                    store.put("k", "theirs");
                    return Decision<std::string>::put("mine", "mine", Returns::Maybe);
                }
                if (c.gives_up) return std::unexpected(fdb::Error{fdb::code::transaction_too_old});
                return Decision<std::string>::keep(*stored);
            });
        EXPECT_EQ(decisions, c.decisions);
        EXPECT_EQ(filled.has_value(), c.succeeds);
        if (filled) {
            EXPECT_EQ(*filled, "theirs");
        } else {
            ASSERT_NE(filled.error().db(), nullptr);
            EXPECT_EQ(*filled.error().db(), kUnknown);
        }
        EXPECT_EQ(store.get("k"), "theirs");
    }
}

// A write that left its key as it found it shows nothing either way: the
// commit is judged by the keys it changed, and one that changed none is
// Unknown.
TEST(Writes, AKeyRewrittenWithItsOldBytesIsNoProof) {
    using Store = testing::FreshStore;
    struct Case {
        const char* what;
        bool sets_a;                        // the attempt also sets a (which held "old") to "mine"
        std::function<void(Store&)> state;  // the store as the retry finds it
        Landed landed;
    };
    const Case cases[] = {
        {"as it was: the key it changed proves the commit did not apply", true, [](Store&) {}, Landed::Unapplied},
        {"the key it changed holds another writer's value", true, [](Store& s) { s.put("a", "theirs"); },
         Landed::Unknown},
        {"the key it changed holds its write", true, [](Store& s) { s.put("a", "mine"); }, Landed::Own},
        {"it changed nothing", false, [](Store&) {}, Landed::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Store store;
        store.put("a", "old");
        store.put("same", "same");
        // The attempt, never committed: its record of what it would write.
        std::optional<Writes> writes;
        auto made = run(*store.db(), [&](fdb::Transaction& tx) -> std::expected<void, TxError<NoBodyError>> {
            writes.emplace(tx);
            if (auto set = writes->set("same", "same"); !set) return std::unexpected(set.error());
            if (c.sets_a) {
                if (auto set = writes->set("a", "mine"); !set) return std::unexpected(set.error());
            }
            return std::unexpected(NoBodyError{});
        });
        ASSERT_FALSE(made);
        c.state(store);
        auto judged = run(*store.db(), [&](fdb::Transaction& tx) -> std::expected<Landed, TxError<NoBodyError>> {
            auto landed = writes->judge(tx);
            if (!landed) return std::unexpected(landed.error());
            return *landed;
        });
        ASSERT_TRUE(judged);
        EXPECT_EQ(*judged, c.landed);
    }
}

}  // namespace
}  // namespace korvel::store
