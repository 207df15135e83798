#include "store/landing.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "store/keyspace.h"
#include "testing/receipts.h"
#include "testing/scoped_env.h"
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
        auto found = landing.begin(db, Attempt{.number = number, .previous_commit_unknown = number > 1});
        ASSERT_TRUE(found && !*found);
        auto tx = db.create_transaction();
        ASSERT_TRUE(tx);
        tx->set(key, value);
        ASSERT_TRUE(landing.sign(*tx, ReceiptLedger::of(db), answer));
        if (applies) {
            ASSERT_TRUE(tx->commit());
        }
    }
    // An attempt that sets `key` to `value`, answers `answer` and whose
    // commit goes in flight (the handle's faults say unknown_plan=f).
    template <class A>
    static void in_flight_attempt(Landing<A>& landing, fdb::Database& db, std::string_view key, std::string_view value,
                                  A answer) {
        auto found = landing.begin(db, Attempt{});
        ASSERT_TRUE(found && !*found);
        auto tx = db.create_transaction();
        ASSERT_TRUE(tx);
        tx->set(key, value);
        ASSERT_TRUE(landing.sign(*tx, ReceiptLedger::of(db), answer));
        auto committed = tx->commit();
        ASSERT_FALSE(committed);
        ASSERT_TRUE(committed.error().maybe_committed());
    }
    // The attempt after one of unknown result, through the runner: the
    // answer of the commit found applied, or a new decision (counted in
    // `decisions`) that sets `key` to `value` and answers it.
    static std::expected<std::string, TxError<NoBodyError>> retry(Landing<std::string>& landing, fdb::Database& db,
                                                                  std::string_view key, const std::string& value,
                                                                  int& decisions) {
        return run(db, [&](fdb::Transaction& tx, const Attempt&) -> std::expected<std::string, TxError<NoBodyError>> {
            auto found = landing.begin(db, Attempt{.number = 2, .previous_commit_unknown = true});
            if (!found) return std::unexpected(found.error());
            if (*found) return **found;
            ++decisions;
            tx.set(key, value);
            return value;
        });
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

// The line a close prints when its clear left receipts: what is known to be
// left keeps the words it always had, what may be left says so, and the test
// support strips every form of it from a program's standard error.
TEST(Receipt, TheLeftOverLineSaysWhatIsLeftAndWhatMayBe) {
    const struct {
        ReceiptLedger::Left left;
        const char* line;
    } cases[] = {
        {{1, 0},
         "1 receipt of this run is left in the store (its clear did not commit in time); it clears itself after seven "
         "days\n"},
        {{3, 0},
         "3 receipts of this run are left in the store (their clear did not commit in time); they clear themselves "
         "after seven days\n"},
        {{0, 1},
         "1 receipt of this run may be left in the store (the result of its commit or of its clear is unknown); it "
         "clears itself after seven days\n"},
        {{0, 2},
         "2 receipts of this run may be left in the store (the result of their commits or of their clears is "
         "unknown); they clear themselves after seven days\n"},
        {{1, 1},
         "1 receipt of this run is left in the store (its clear did not commit in time) and 1 more may be (the result "
         "of its commit or of its clear is unknown); they clear themselves after seven days\n"},
        {{2, 3},
         "2 receipts of this run are left in the store (their clear did not commit in time) and 3 more may be (the "
         "result of their commits or of their clears is unknown); they clear themselves after seven days\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(left_receipts_line(c.left), c.line);
        EXPECT_EQ(testing::without_receipts_left_line(std::string("report\n") + c.line), "report\n");
    }
}

// The close counts a receipt from what the process knows of it, and learns
// more from the clear's reads: one whose commit applied is left when the
// clear cannot commit; one whose commit's result is unknown may be left,
// whether or not it is stored; one whose commit failed for certain never
// reaches the ledger. An absent receipt whose commit's result is unknown is
// cleared all the same: its commit, still in flight (unknown_plan=f), then
// never lands.
TEST(ReceiptLedger, TheCloseCountsWhatTheProcessKnows) {
    using Known = ReceiptLedger::Known;
    struct Case {
        const char* name;
        Known known;
        bool stored;          // the receipt is in the store as the clear starts
        const char* faults;   // the faults of the handle that closes
        ReceiptLedger::Left left;
        bool stored_after;
    };
    const Case cases[] = {
        {"applied, cleared", Known::kApplied, true, "", {0, 0}, false},
        {"applied, the clear cannot read", Known::kApplied, true, "too_old=1", {1, 0}, true},
        {"applied, the clear reads it absent", Known::kApplied, false, "", {0, 0}, false},
        {"unknown and stored, cleared", Known::kUnknown, true, "", {0, 0}, false},
        {"unknown and stored, the clear cannot read", Known::kUnknown, true, "too_old=1", {0, 1}, true},
        {"unknown and not stored, the clear cannot read", Known::kUnknown, false, "too_old=1", {0, 1}, false},
        {"unknown and not stored, fenced", Known::kUnknown, false, "", {0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FreshStore store;
        const std::string receipt = new_receipt();
        if (c.stored) store.put(receipt, "");
        {
            auto db = store.db_with_faults(c.faults);
            ReceiptLedger& ledger = ReceiptLedger::of(*db);
            ledger.add({receipt}, c.known);
            EXPECT_EQ(ledger.clear_due(*db), c.left);
        }
        EXPECT_EQ(store.get(receipt).has_value(), c.stored_after);
    }

    // In flight: the commit that sets the receipt is reported unknown and
    // lands after the handle's next commit, unless that commit fenced it.
    testing::FreshStore store;
    const std::string receipt = new_receipt();
    {
        auto db = store.db_with_faults("unknown_plan=f");
        ReceiptLedger& ledger = ReceiptLedger::of(*db);
        auto tx = db->create_transaction();
        ASSERT_TRUE(tx);
        tx->set("k", "mine");
        ASSERT_TRUE(ledger.sign(*tx, receipt, {}));
        auto committed = tx->commit();
        ASSERT_FALSE(committed);
        ASSERT_TRUE(committed.error().maybe_committed());
        ledger.add({receipt}, Known::kUnknown);
        EXPECT_EQ(ledger.clear_due(*db), ReceiptLedger::Left{});
    }
    EXPECT_EQ(store.get(receipt), std::nullopt);
    EXPECT_EQ(store.get("k"), std::nullopt);
}

// What a Landing run leaves to the ledger, as the close counts it on a
// handle that can no longer read: the receipt of the commit that gave its
// answer is left; one it could not settle may be; one of a commit that
// failed for certain (a store that cannot be opened, say) is nothing.
TEST(Landing, ARunLeavesTheLedgerWhatItKnowsOfItsReceipts) {
    const auto left_by = [](fdb::Database& closing) { return ReceiptLedger::of(closing).clear_due(closing); };
    {
        testing::FreshStore store;
        auto db = store.db_with_faults("");
        ASSERT_TRUE(write_key<NoBodyError>(*db, "k", "1"));
        auto blind = store.db_with_faults("too_old=1");
        // The ledger is the handle's: move what it holds over by hand.
        ReceiptLedger::of(*blind).add(ReceiptLedger::of(*db).due(), ReceiptLedger::Known::kApplied);
        EXPECT_EQ(left_by(*blind), (ReceiptLedger::Left{1, 0}));
        EXPECT_EQ(left_by(*db), ReceiptLedger::Left{});
    }
    {
        // A commit reported unknown and not applied, then a settling run
        // that cannot read.
        testing::FreshStore store;
        auto db = store.db_with_faults("unknown_plan=u,too_old=1");
        auto written = write_key<NoBodyError>(*db, "k", "1");
        ASSERT_FALSE(written);
        EXPECT_TRUE(written.error().maybe_committed());
        EXPECT_EQ(left_by(*db), (ReceiptLedger::Left{0, 1}));
        EXPECT_EQ(receipts(store), Rows());
    }
    {
        // A cluster file that does not exist: every commit fails for certain.
        testing::FreshStore store;
        testing::ScopedEnv missing("FDB_CLUSTER_FILE", store.dir() + "/missing.cluster");
        auto opened = fdb::Database::open();
        ASSERT_TRUE(opened);
        auto written = write_key<NoBodyError>(**opened, "k", "1");
        ASSERT_FALSE(written);
        EXPECT_EQ(*written.error().db(), fdb::Error{fdb::code::no_cluster_file_found});
        EXPECT_EQ(ReceiptLedger::of(**opened).due(), std::vector<std::string>());
        EXPECT_EQ(left_by(**opened), ReceiptLedger::Left{});
    }
}

// write_key through the runner, its first writing commits ending as each
// plan says (a: applied and reported unknown, u: reported unknown and not
// applied, f: reported unknown and still in flight, landing after the
// handle's next commit unless that conflicts, -: committed). After an
// unknown result the next attempt settles first, in a writing commit of its
// own when no receipt is found (the fence): that commit takes a letter too.
// Each decision writes "v<n>" and answers n: the run gives the answer of the
// attempt whose commit applied, never writes after it, and decides again
// only after a commit that did not apply and never will.
TEST(WriteKey, AnUnknownResultIsSettledByTheCommitsReceipt) {
    struct Case {
        const char* plan;
        int answer;
        int decisions;
    };
    const Case cases[] = {
        {"a", 1, 1},      // applied: ends with its answer, nothing written again
        {"u", 2, 2},      // not applied: decides again and writes once
        {"u-a", 2, 2},    // of two of unknown result, the one applied answers
        {"u-u", 3, 3},    // neither applied
        {"u-u-a", 3, 3},  // the newest applied, the two before it did not
        {"uu", 2, 2},     // a fence of unknown result that did not apply is made again
        {"ua", 2, 2},     // one that applied is made again, harmlessly
        {"f", 2, 2},      // in flight: fenced, it never lands over the second write
        {"f-f", 3, 3},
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

// A commit still in flight after its unknown result never applies once the
// run found its receipt absent, whatever the run goes on to do: keep what it
// finds, write nothing through write_many, or give up. Each run's first
// attempt sets "k" and goes in flight (unknown_plan=f); it lands, unless
// fenced, after the handle's next commit.
TEST(Landing, ACommitInFlightNeverAppliesOnceItsReceiptWasFoundAbsent) {
    const fdb::Error too_old{fdb::code::transaction_too_old};
    const auto keep = [](fdb::Database& db) {
        Landing<int> landing;
        int decisions = 0;
        auto kept = landing.write_key(db, "k", [&](fdb::Reads, const Held&) -> std::expected<Decision<int>, TxError<NoBodyError>> {
            if (++decisions == 1) return Decision<int>::put(1, "mine");
            return Decision<int>::keep(2);
        });
        ASSERT_TRUE(kept) << kept.error().text();
        EXPECT_EQ(*kept, 2);
    };
    const auto write_nothing = [](fdb::Database& db) {
        Landing<int> landing;
        int calls = 0;
        auto done = landing.write_many(db, [&](fdb::Reads, Writes& writes) -> std::expected<int, TxError<NoBodyError>> {
            if (++calls == 1) writes.set("k", "mine");
            return calls;
        });
        ASSERT_TRUE(done) << done.error().text();
        EXPECT_EQ(*done, 2);
    };
    const auto give_up = [&](fdb::Database& db) {
        Landing<int> landing;
        LandingSteps::in_flight_attempt(landing, db, "k", "mine", 1);
        TxError<NoBodyError> gave_up(too_old);
        gave_up.after_unknown(fdb::Error{1039});
        auto ended = LandingSteps::end(landing, db, std::expected<int, TxError<NoBodyError>>(std::unexpected(gave_up)));
        ASSERT_FALSE(ended);
        EXPECT_TRUE(ended.error().nothing_written());
    };
    const std::pair<const char*, std::function<void(fdb::Database&)>> runs[] = {
        {"keep", keep}, {"write_many writing nothing", write_nothing}, {"give-up", give_up}};
    for (const auto& [name, one_run] : runs) {
        SCOPED_TRACE(name);
        testing::FreshStore store;
        store.put("k", "old");
        {
            auto db = store.db_with_faults("unknown_plan=f");
            one_run(*db);
            // The handle's next commit, and its close, would land it.
            ASSERT_TRUE(write_key<NoBodyError>(*db, "other", "x"));
        }
        EXPECT_EQ(store.get("k"), "old");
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
    auto r = LandingSteps::retry(landing, *db, "k", "second", decisions);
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

// A give-up settles with what it can: a settling run that fails leaves the
// run's result unknown, never "nothing was written"; of an attempt not
// applied and a later one applied, the later one answers.
TEST(Landing, AGiveUpClaimsOnlyWhatItsLastSettlingRunFound) {
    const fdb::Error too_old{fdb::code::transaction_too_old};
    auto gave_up = [&] {
        TxError<NoBodyError> error(too_old);
        error.after_unknown(fdb::Error{fdb::code::commit_unknown_result});
        return std::expected<std::string, TxError<NoBodyError>>(std::unexpected(error));
    };
    {
        testing::FreshStore store;
        Landing<std::string> landing;
        LandingSteps::unknown_attempt(landing, *store.db(), 1, "k", "mine", std::string("first"), false);
        auto ended = LandingSteps::end(landing, *store.db_with_faults("too_old=1"), gave_up());
        ASSERT_FALSE(ended);
        EXPECT_TRUE(ended.error().maybe_committed());
        EXPECT_FALSE(ended.error().nothing_written());
        EXPECT_EQ(ended.error().text(), "FdbError { error_code: 1021 }");
    }
    {
        testing::FreshStore store;
        auto db = store.db();
        Landing<std::string> landing;
        LandingSteps::unknown_attempt(landing, *db, 1, "k", "first", std::string("first"), false);
        LandingSteps::unknown_attempt(landing, *db, 2, "k", "second", std::string("second"), true);
        auto ended = LandingSteps::end(landing, *db, gave_up());
        ASSERT_TRUE(ended) << ended.error().text();
        EXPECT_EQ(*ended, "second");
    }
}

// Settling reads every receipt: the newest one in place answers, whichever
// others are absent, and only the absent ones are cleared.
TEST(Settle, TheNewestReceiptInPlaceAnswersAndOnlyTheAbsentAreCleared) {
    struct Case {
        const char* present;  // which of the three receipts are in place, oldest first
        std::optional<std::size_t> found;
    };
    const Case cases[] = {{"---", std::nullopt}, {"x--", 0}, {"-x-", 1}, {"--x", 2}, {"x-x", 2}, {"xx-", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.present);
        testing::FreshStore store;
        std::vector<std::string> made;
        for (int i = 0; i < 3; ++i) {
            made.push_back(new_receipt());
            if (c.present[i] == 'x') store.put(made.back(), "");
        }
        auto settled = settle(*store.db(), made);
        ASSERT_TRUE(settled);
        EXPECT_EQ(*settled, c.found);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(store.get(made[i]).has_value(), c.present[i] == 'x') << i;
    }
}

// A receipt whose commit's result is not known yet is no other run's to
// clear: a commit of another Landing on the same handle carries the clears
// of known receipts only, so the first run still finds its own.
TEST(Landing, AnotherRunsCommitLeavesAReceiptNotYetReadInPlace) {
    testing::FreshStore store;
    auto db = store.db();
    ASSERT_TRUE(write_key<NoBodyError>(*db, "before", "1"));  // a known receipt, due for clearing
    Landing<std::string> mine;
    LandingSteps::unknown_attempt(mine, *db, 1, "k", "mine", std::string("mine"), true);
    ASSERT_TRUE(write_key<NoBodyError>(*db, "theirs", "1"));
    int decisions = 0;
    auto r = LandingSteps::retry(mine, *db, "k", "again", decisions);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "mine");
    EXPECT_EQ(decisions, 0);
    EXPECT_EQ(store.get("k"), "mine");
}

// Receipts are unique across processes, also those forked from one that
// made receipts before: no state of the parent decides a child's receipt.
TEST(Receipt, TwoProcessesForkedFromOneMakeDifferentReceipts) {
    (void)new_receipt();
    auto child_receipt = [] {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            const std::string r = new_receipt();
            _exit(write(fds[1], r.data(), r.size()) == static_cast<ssize_t>(r.size()) ? 0 : 1);
        }
        close(fds[1]);
        std::string r(64, '\0');
        const ssize_t n = read(fds[0], r.data(), r.size());
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        r.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return r;
    };
    const std::string a = child_receipt();
    const std::string b = child_receipt();
    ASSERT_EQ(a.size(), 8 + 8 + 16);
    EXPECT_NE(a.substr(16), b.substr(16));
}

// A write fixed before the run reads nothing it overwrites: another writer's
// change of the key while the attempt runs makes no conflict, and the check
// runs once.
TEST(WriteKey, AFixedWriteReadsNotTheKeyItOverwrites) {
    testing::FreshStore store;
    store.put("k", "old");
    int checks = 0;
    {
        auto db = store.db();
        auto written = write_key<NoBodyError>(*db, "k", "mine", [&](fdb::Reads tx) -> std::expected<void, TxError<NoBodyError>> {
            if (++checks == 1) store.put("k", "theirs");
            auto other = tx.get("elsewhere");
            if (!other) return std::unexpected(other.error());
            return {};
        });
        ASSERT_TRUE(written) << written.error().text();
    }
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(store.get("k"), "mine");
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
