#include "store/landing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "store/keyspace.h"
#include "testing/receipts.h"
#include "testing/store_fixture.h"

namespace korvel::store {

// The unit tests take a Landing's steps one by one, as write_key and
// write_many take them.
struct LandingSteps {
    // An attempt (number `number`) that sets `key` to `value` and answers
    // `answer`, and whose commit result is unknown: stored when `applies`.
    template <class A>
    static void unknown_attempt(Landing<A>& landing, fdb::Database& db, int number, std::string_view key,
                                std::string_view value, A answer, bool applies) {
        auto tx = db.create_transaction();
        ASSERT_TRUE(tx);
        auto found = landing.begin(*tx, Attempt{.number = number, .previous_commit_unknown = number > 1});
        ASSERT_TRUE(found && !*found);
        tx->set(key, value);
        landing.sign(*tx, ReceiptLedger::of(db), answer);
        if (applies) {
            ASSERT_TRUE(tx->commit());
        }
    }
    // An attempt's first step: the answer of a commit found applied, if any.
    template <class A>
    static fdb::Result<std::optional<A>> begin(Landing<A>& landing, fdb::Transaction& tx, const Attempt& attempt) {
        return landing.begin(tx, attempt);
    }
    // How a run that ended with `result` ends.
    template <class A, class E>
    static std::expected<A, TxError<E>> end(Landing<A>& landing, fdb::Database& db,
                                            std::expected<A, TxError<E>> result) {
        landing.end(db, ReceiptLedger::of(db), result);
        return result;
    }
};

namespace {

using Rows = std::vector<fdb::KeyValue>;
using testing::receipts;

// "v" and `n`: the value decision `n` writes.
std::string value(int n) {
    std::string v = "v";
    v += std::to_string(n);
    return v;
}

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

TEST(Receipt, IsItsTimeAndSixteenRandomBytesUnderItsPrefix) {
    const std::uint64_t before = now_ms();
    const std::string a = new_receipt();
    const std::string b = new_receipt();
    const std::string prefix("receipt\0", 8);
    ASSERT_EQ(a.size(), prefix.size() + 8 + 16);
    EXPECT_TRUE(a.starts_with(prefix));
    EXPECT_NE(a, b);
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < 8; ++i) at = at << 8 | static_cast<unsigned char>(a[prefix.size() + i]);
    EXPECT_GE(at, before);
    EXPECT_LE(at, now_ms());
}

// write_key through the runner, its first commits ending as each plan says
// (a: applied and reported unknown, u: reported unknown and not applied).
// Each decision writes "v<n>" and answers n: the run gives the answer of the
// attempt whose commit applied, never writes after it, and decides again
// only after a commit that did not apply. When the handle closes, no
// receipt is left.
TEST(WriteKey, AnUnknownResultIsSettledByTheCommitsReceipt) {
    struct Case {
        const char* plan;
        int answer;
        int decisions;
    };
    const Case cases[] = {
        {"a", 1, 1},    // applied: ends with its answer, nothing written again
        {"u", 2, 2},    // not applied: decides again and writes once
        {"ua", 2, 2},   // of two of unknown result, the one applied answers
        {"uu", 3, 3},   // neither applied
        {"uua", 3, 3},  // the newest applied, the two before it did not
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan);
        testing::FreshStore store;
        store.put("k", "old");
        int decisions = 0;
        {
            auto db = store.db_with_faults(std::string("unknown_plan=") + c.plan);
            Landing<int> landing;
            auto written = landing.write_key(
                *db, "k", [&](fdb::Reads, const Held&) -> std::expected<Decision<int>, TxError<NoBodyError>> {
                    ++decisions;
                    return Decision<int>::put(decisions, value(decisions));
                });
            ASSERT_TRUE(written) << written.error().text();
            EXPECT_EQ(*written, c.answer);
        }
        EXPECT_EQ(decisions, c.decisions);
        EXPECT_EQ(store.get("k"), value(c.answer));
        EXPECT_EQ(receipts(store), Rows());
    }
}

// An attempt whose commit applied, then another writer's change of the same
// key: the retry reads the receipt and leaves that change alone, although the
// key no longer holds what the attempt wrote.
TEST(WriteKey, AnAppliedCommitIsNotWrittenAgainOverAnotherWritersChange) {
    testing::FreshStore store;
    auto db = store.db();
    Landing<std::string> landing;
    LandingSteps::unknown_attempt(landing, *db, 1, "k", "mine", std::string("first"), true);
    store.put("k", "theirs");
    int decisions = 0;
    auto r = run(*db, [&](fdb::Transaction& tx, const Attempt&) -> std::expected<std::string, TxError<NoBodyError>> {
        auto found = LandingSteps::begin(landing, tx, Attempt{.number = 2, .previous_commit_unknown = true});
        if (!found) return std::unexpected(found.error());
        if (*found) return **found;
        ++decisions;
        tx.set("k", "mine");
        return std::string("second");
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "first");
    EXPECT_EQ(decisions, 0);
    EXPECT_EQ(store.get("k"), "theirs");
}

// write_many clears `a` and sets `b`; the commit is reported unknown and did
// not apply, and meanwhile another writer clears `a` too. The absence of `a`
// is no proof: the run writes `b` once.
TEST(WriteMany, AClearThatAnotherWriterMadeTooIsNoProof) {
    testing::FreshStore store;
    store.put("a", "1");
    int decisions = 0;
    {
        auto db = store.db_with_faults("unknown_plan=u");
        Landing<> landing;
        auto done = landing.write_many(
            *db, [&](fdb::Reads tx, Writes& writes) -> std::expected<std::monostate, TxError<NoBodyError>> {
                if (++decisions == 1) store.erase("a");
                auto a = tx.get("a");
                if (!a) return std::unexpected(a.error());
                if (*a) writes.clear("a");
                writes.set("b", "2");
                return std::monostate{};
            });
        ASSERT_TRUE(done) << done.error().text();
    }
    EXPECT_EQ(decisions, 2);
    EXPECT_EQ(store.dump(), (Rows{{"b", "2"}}));
}

// A run that gives up after an unknown result looks for its receipts once
// more: found, it succeeds with that attempt's answer; absent, it fails with
// its own error, which says that nothing was written.
TEST(Landing, ARunThatGivesUpReadsItsReceiptsOnceMore) {
    const fdb::Error too_old{fdb::code::transaction_too_old};
    for (bool applied : {true, false}) {
        SCOPED_TRACE(applied ? "applied" : "not applied");
        testing::FreshStore store;
        Landing<std::string> landing;
        LandingSteps::unknown_attempt(landing, *store.db(), 1, "k", "mine", std::string("the answer"), applied);
        TxError<NoBodyError> gave_up(too_old);
        gave_up.after_unknown(fdb::Error{fdb::code::commit_unknown_result});
        auto ended = LandingSteps::end(landing, *store.db(),
                                       std::expected<std::string, TxError<NoBodyError>>(std::unexpected(gave_up)));
        if (applied) {
            ASSERT_TRUE(ended) << ended.error().text();
            EXPECT_EQ(*ended, "the answer");
            continue;
        }
        ASSERT_FALSE(ended);
        EXPECT_EQ(*ended.error().db(), too_old);
        EXPECT_FALSE(ended.error().maybe_committed());
        EXPECT_TRUE(ended.error().nothing_written());
    }

    // The same through the runner: a first commit that did not apply, then
    // five transaction_too_old in a row.
    testing::FreshStore store;
    store.put("k", "old");
    int decisions = 0;
    {
        auto db = store.db_with_faults("unknown_plan=u");
        auto written = write_key<NoBodyError>(*db, "k", "mine", [&](fdb::Reads) -> std::expected<void, TxError<NoBodyError>> {
            if (++decisions == 1) return {};
            return std::unexpected(too_old);
        });
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().text(), "FdbError { error_code: 1007 }; nothing was written (the commit whose result was unknown did not apply)");
        EXPECT_TRUE(written.error().nothing_written());
    }
    EXPECT_EQ(decisions, 1 + kMaxTooOldAttempts);
    EXPECT_EQ(store.dump(), (Rows{{"k", "old"}}));
}

// Receipts do not pile up: each commit carries the clear of the receipts
// whose commits are known, the handle's close clears the last, and every
// commit clears the receipts older than their lifetime, whoever left them.
TEST(Landing, ReceiptsAreClearedOnceTheirCommitsAreKnown) {
    testing::FreshStore store;
    const auto lifetime = static_cast<std::uint64_t>(kReceiptLifetime.count());
    const std::string aged = Keyspace::receipt(now_ms() - lifetime - 60'000, std::string(16, 'x'));
    const std::string young = Keyspace::receipt(now_ms() - lifetime + 600'000, std::string(16, 'y'));
    store.put(aged, "");
    store.put(young, "");
    {
        auto db = store.db_with_faults("");
        auto first = write_key<NoBodyError>(*db, "k", "1");
        ASSERT_TRUE(first);
        // The first commit's receipt is left, the aged one is gone.
        Rows left = receipts(store);
        ASSERT_EQ(left.size(), 2u);
        EXPECT_EQ(left[0].key, young);
        const std::string mine = left[1].key;

        // A commit that writes nothing carries no receipt and clears none.
        Landing<> keep;
        auto kept = keep.write_key(*db, "k", [](fdb::Reads, const Held&) -> std::expected<Decision<std::monostate>, TxError<NoBodyError>> {
            return Decision<std::monostate>::keep({});
        });
        ASSERT_TRUE(kept);
        EXPECT_EQ(receipts(store), left);

        auto second = write_key<NoBodyError>(*db, "k", "2");
        ASSERT_TRUE(second);
        left = receipts(store);
        ASSERT_EQ(left.size(), 2u);
        EXPECT_EQ(left[0].key, young);
        EXPECT_NE(left[1].key, mine);
    }
    EXPECT_EQ(receipts(store), (Rows{{young, ""}}));
    EXPECT_EQ(store.get("k"), "2");
}

// Under random faults the store ends as a run without them ends, and no
// receipt is left once the handle closes.
TEST(Landing, UnderRandomFaultsEachRunWritesOnce) {
    for (unsigned long seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        testing::FreshStore store;
        {
            auto db = store.db_with_faults("unknown_applied=0.3,unknown_unapplied=0.3,conflict=0.2", seed);
            for (int i = 0; i < 5; ++i) {
                // Appends to a list: a second write of one run would show twice.
                Landing<> landing;
                auto done = landing.write_key(
                    *db, "list", [&](fdb::Reads, const Held& now) -> std::expected<Decision<std::monostate>, TxError<NoBodyError>> {
                        std::string list = now.value_or("");
                        list += std::to_string(i);
                        return Decision<std::monostate>::put({}, std::move(list));
                    });
                ASSERT_TRUE(done) << done.error().text();
            }
        }
        EXPECT_EQ(store.get("list"), "01234");
        EXPECT_EQ(receipts(store), Rows());
    }
}

}  // namespace
}  // namespace korvel::store
