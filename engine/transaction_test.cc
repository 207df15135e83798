// Limits and their codes, the retry step, options, cancel, reset, destroy and
// use during a commit.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/closed_here.h"
#include "engine/test_client.h"

namespace engine_test {
namespace {

using namespace std::string_literals;
const std::string kFF("\xff", 1);

int set_int_option(FDBTransaction* t, int option, int64_t value) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    return fdb_transaction_set_option(t, static_cast<FDBTransactionOption>(option), bytes, 8);
}

TEST(Limits, MutationErrorsComeFromTheNextReadOrCommit) {
    const struct {
        const char* name;
        void (*writes)(Txn&);
        int code;
    } cases[] = {
        {"key of 10,000 bytes", [](Txn& t) { t.set(std::string(10000, 'k'), "v"); }, 0},
        {"key of 10,001 bytes", [](Txn& t) { t.set(std::string(10001, 'k'), "v"); }, 2102},
        {"value of 100,000 bytes", [](Txn& t) { t.set("k", std::string(100000, 'v')); }, 0},
        {"value of 100,001 bytes", [](Txn& t) { t.set("k", std::string(100001, 'v')); }, 2103},
        {"set of \\xff", [](Txn& t) { t.set(kFF, "v"); }, 2004},
        {"set of a system key", [](Txn& t) { t.set(kFF + "\x02", "v"); }, 2004},
        {"clear of a system key", [](Txn& t) { t.clear(kFF + "/x"); }, 2004},
        {"clear of an over-long key does nothing", [](Txn& t) { t.clear(std::string(10001, 'k')); }, 0},
        {"inverted clear range", [](Txn& t) { t.clear_range("b", "a"); }, 2005},
        {"clear range up to \\xff", [](Txn& t) { t.clear_range("a", kFF); }, 0},
        {"clear range past \\xff", [](Txn& t) { t.clear_range("a", kFF + "\0"s); }, 2004},
        {"the first error is kept",
         [](Txn& t) {
             t.clear_range("b", "a");
             t.set(kFF, "v");
         },
         2005},
        {"transaction over 10,000,000 bytes",
         [](Txn& t) {
             for (int i = 0; i < 101; ++i) t.set("big" + std::to_string(i), std::string(100000, 'v'));
         },
         2101},
    };
    for (const auto& c : cases) {
        Scratch s;
        FDBDatabase* db = s.db();
        Txn t(db);
        c.writes(t);
        if (c.code != 2101) {
            EXPECT_EQ(t.read("a").error, c.code) << c.name;
        }
        EXPECT_EQ(t.commit(), c.code) << c.name;
    }
}

TEST(Limits, WhichErrorAnOperationReportsFirst) {
    const struct {
        const char* name;
        void (*before)(Txn&);
        int (*operation)(Txn&);
        int code;
    } cases[] = {
        {"streaming parameters before a stored mutation error", [](Txn& t) { t.set(kFF, "v"); },
         [](Txn& t) { return t.range(fge("a"), fge("b"), {.mode = static_cast<FDBStreamingMode>(7)}).error; }, 2000},
        {"streaming parameters before cancellation", [](Txn& t) { fdb_transaction_cancel(t.get()); },
         [](Txn& t) { return t.range(fge("a"), fge("b"), {.mode = FDB_STREAMING_MODE_EXACT}).error; }, 2210},
        {"a stored mutation error before cancellation, for a read",
         [](Txn& t) {
             t.set(kFF, "v");
             fdb_transaction_cancel(t.get());
         },
         [](Txn& t) { return t.read("a").error; }, 2004},
        {"a stored mutation error before cancellation, for a commit",
         [](Txn& t) {
             t.set(std::string(10001, 'k'), "v");
             fdb_transaction_cancel(t.get());
         },
         [](Txn& t) { return t.commit(); }, 2102},
        {"a stored mutation error before an illegal key", [](Txn& t) { t.clear_range("b", "a"); },
         [](Txn& t) { return t.read(kFF + "x").error; }, 2005},
        {"an illegal key before an invalid limit", [](Txn&) {},
         [](Txn& t) { return t.range(fge(kFF + "x"), fge(kFF), {.limit = -2}).error; }, 2004},
    };
    Scratch s;
    FDBDatabase* db = s.db();
    for (const auto& c : cases) {
        Txn t(db);
        c.before(t);
        EXPECT_EQ(c.operation(t), c.code) << c.name;
    }
}

TEST(Limits, SizeLimitOption) {
    Scratch s;
    Txn t(s.db());
    EXPECT_EQ(set_int_option(t.get(), 503, 31), 2006);
    EXPECT_EQ(set_int_option(t.get(), 503, 10'000'001), 2006);
    EXPECT_EQ(fdb_transaction_set_option(t.get(), static_cast<FDBTransactionOption>(503), nullptr, 0), 2006);
    ASSERT_EQ(set_int_option(t.get(), 503, 100), 0);
    t.set("k", std::string(200, 'v'));
    EXPECT_EQ(t.commit(), 2101);
    // An explicit reset drops the option.
    fdb_transaction_reset(t.get());
    t.set("k", std::string(200, 'v'));
    EXPECT_EQ(t.commit(), 0);
}

TEST(Options, AcceptedOptionsAndUnknownOnes) {
    Scratch s;
    FDBDatabase* db = s.db();
    Txn t(db);
    for (int option : {20, 30, 51, 201, 301, 302, 303, 600, 601, 700, 701, 702, 712, 1100}) {
        EXPECT_EQ(fdb_transaction_set_option(t.get(), static_cast<FDBTransactionOption>(option), nullptr, 0), 0)
            << option;
    }
    EXPECT_EQ(set_int_option(t.get(), 500, 1000), 0);
    EXPECT_EQ(set_int_option(t.get(), 501, -1), 0);
    EXPECT_EQ(set_int_option(t.get(), 502, 100), 0);
    EXPECT_EQ(fdb_transaction_set_option(t.get(), static_cast<FDBTransactionOption>(9999), nullptr, 0), 2007);
    EXPECT_EQ(fdb_network_set_option(static_cast<FDBNetworkOption>(9999), nullptr, 0), 2007);
    EXPECT_EQ(fdb_database_set_option(db, static_cast<FDBDatabaseOption>(9999), nullptr, 0), 2007);
    EXPECT_EQ(fdb_network_set_option(FDB_NET_OPTION_TRACE_ENABLE, nullptr, 0), 0);
}

TEST(OnError, ClassifiesCodes) {
    const struct {
        int code;
        int result;
    } cases[] = {
        {1020, 0},    {1021, 0},    {1007, 0},    {1009, 0},  {1037, 0},     {1038, 0},    {1039, 0},
        {1051, 0},    {1079, 0},    {1213, 0},    {1223, 0},  {0, 2000},     {1025, 1025}, {2004, 2004},
        {2101, 2101}, {1515, 1515}, {4100, 4100}, {-5, 4000}, {40000, 4000},
    };
    Scratch s;
    FDBDatabase* db = s.db();
    for (const auto& c : cases) {
        Txn t(db);
        EXPECT_EQ(t.on_error(c.code), c.result) << c.code;
    }
}

TEST(OnError, RetryResetsTheTransaction) {
    Scratch s;
    FDBDatabase* db = s.db();
    s.put(db, {{"k", "stored"}});
    Txn t(db);
    t.set("k", "pending");
    t.set(kFF, "bad");  // a stored mutation error
    EXPECT_EQ(t.read("x").error, 2004);
    ASSERT_EQ(t.on_error(1020), 0);
    // The writes and the stored error are gone; the transaction works as new.
    EXPECT_EQ(t.value("k"), "stored");
    t.set("k2", "v");
    EXPECT_EQ(t.commit(), 0);
    Txn check(db);
    EXPECT_EQ(check.value("k"), "stored");
    EXPECT_EQ(check.value("k2"), "v");
}

TEST(OnError, RefusalCancelsUntilReset) {
    Scratch s;
    FDBDatabase* db = s.db();
    Txn t(db);
    EXPECT_EQ(t.on_error(2004), 2004);
    EXPECT_EQ(t.read("k").error, 1025);
    EXPECT_EQ(t.commit(), 1025);
    EXPECT_EQ(t.on_error(1020), 1025);
    fdb_transaction_reset(t.get());
    EXPECT_EQ(t.read("k").error, 0);
    EXPECT_EQ(t.on_error(1020), 0);

    // A read issued after the refused retry step, before it ran, fails too.
    std::optional<Future> refusal;
    std::optional<Future> read;
    {
        NetworkBlocker block(db);
        refusal.emplace(fdb_transaction_on_error(t.get(), 2004));
        read.emplace(fdb_transaction_get(t.get(), u8("k"s), 1, 0));
    }
    EXPECT_EQ(refusal->wait(), 2004);
    EXPECT_EQ(read->wait(), 1025);
}

TEST(OnError, RetryLimitPersistsAcrossRetriesNotAcrossReset) {
    Scratch s;
    Txn t(s.db());
    ASSERT_EQ(set_int_option(t.get(), 501, 2), 0);
    EXPECT_EQ(t.on_error(1020), 0);
    EXPECT_EQ(t.on_error(1020), 0);
    EXPECT_EQ(t.on_error(1020), 1020);
    fdb_transaction_reset(t.get());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(t.on_error(1007), 0);
}

// The timeout counts milliseconds from the transaction's start: well within
// it a transaction reads (also after more microseconds than it names), past
// it every operation fails with 1031 until a reset, which drops it.
TEST(OnError, TimeoutOption) {
    Scratch s;
    FDBDatabase* db = s.db();
    {
        Txn within(db);
        ASSERT_EQ(set_int_option(within.get(), 500, 60'000), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(within.read("k").error, 0);
    }
    Txn t(db);
    ASSERT_EQ(set_int_option(t.get(), 500, 20), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(t.read("k").error, 1031);
    EXPECT_EQ(t.on_error(1020), 1031);
    fdb_transaction_reset(t.get());  // drops the timeout too
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(t.read("k").error, 0);
}

// The timeout ends a wait that no lock causes too: a read whose answer the
// latency model keeps back past the timeout fails with 1031 as it runs out,
// as the client's timer fails whatever is pending then.
TEST(OnError, TimeoutEndsAWaitForADelayedAnswer) {
    Scratch s;
    ScopedEnv latency("KORVEL_ENGINE_LATENCY_US", "30000000");
    Txn t(s.db());
    ASSERT_EQ(set_int_option(t.get(), 500, 200), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(t.read("k").error, 1031);
    // A guard only: the answer itself would come after 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(t.on_error(1020), 1031);
}

// A timeout still to come keeps nothing alive once the caller let go of
// its transaction: destroying the database right after closes the store,
// the last close deleting its log as ever.
TEST(OnError, ATimeoutToComeKeepsNeitherTheTransactionNorItsDatabase) {
    Scratch s;
    FDBDatabase* db = nullptr;
    ASSERT_EQ(fdb_create_database(s.cluster().c_str(), &db), 0);
    {
        Txn t(db);
        ASSERT_EQ(set_int_option(t.get(), 500, 600'000), 0);
        EXPECT_EQ(t.read("k").error, 0);
    }
    fdb_database_destroy(db);
    // The release may finish on the network thread after destroy returns;
    // a timer that held the database would keep the store open for ten
    // minutes, past the bound.
    ASSERT_TRUE(wait_store_closed_here(s.cluster() + ".sqlite", std::chrono::minutes(1)));
    EXPECT_FALSE(std::filesystem::exists(s.dir() + "/fdb.cluster.sqlite-wal"));
}

TEST(Transaction, CancelFailsPendingAndLaterOperations) {
    Scratch s;
    FDBDatabase* db = s.db();
    Txn t(db);
    std::optional<Future> pending;
    // The failed future's callback runs on the network thread, as for any
    // future the client completes, and may use the transaction at once.
    struct Seen {
        FDBTransaction* t;
        std::atomic<int> option{-1};
        std::atomic<std::thread::id> thread{};
    } seen{t.get()};
    auto callback = [](FDBFuture*, void* p) {
        auto* s = static_cast<Seen*>(p);
        s->thread = std::this_thread::get_id();
        s->option = fdb_transaction_set_option(s->t, static_cast<FDBTransactionOption>(20), nullptr, 0);
    };
    {
        NetworkBlocker block(db);
        pending.emplace(fdb_transaction_get(t.get(), u8("k"s), 1, 0));
        ASSERT_EQ(fdb_future_set_callback(pending->get(), callback, &seen), 0);
        fdb_transaction_cancel(t.get());
        EXPECT_EQ(fdb_future_get_error(pending->get()), 1025);
        EXPECT_EQ(seen.option, -1);  // not inside the cancel, on this thread
    }
    EXPECT_EQ(t.read("k").error, 1025);
    EXPECT_EQ(seen.option, 0);
    EXPECT_EQ(seen.thread.load(), network_thread_id());
    t.set("k", "v");
    EXPECT_EQ(t.commit(), 1025);
    fdb_transaction_reset(t.get());
    t.set("k", "v");
    EXPECT_EQ(t.commit(), 0);
}

TEST(Transaction, DestroyFailsPendingFutures) {
    Scratch s;
    FDBDatabase* db = s.db();
    FDBTransaction* t = nullptr;
    ASSERT_EQ(fdb_database_create_transaction(db, &t), 0);
    std::optional<Future> get;
    {
        NetworkBlocker block(db);
        get.emplace(fdb_transaction_get(t, u8("k"s), 1, 0));
        fdb_transaction_set(t, u8("k"s), 1, u8("v"s), 1);
        fdb_transaction_destroy(t);
    }
    EXPECT_EQ(get->wait(), 1025);
    Txn check(db);
    EXPECT_EQ(check.value("k"), "<absent>");
}

TEST(Transaction, ResetFailsPendingFuturesAndDropsWrites) {
    Scratch s;
    FDBDatabase* db = s.db();
    Txn t(db);
    std::optional<Future> get;
    {
        NetworkBlocker block(db);
        t.set("k", "dropped");
        get.emplace(fdb_transaction_get(t.get(), u8("k"s), 1, 0));
        fdb_transaction_reset(t.get());
    }
    EXPECT_EQ(get->wait(), 1025);
    EXPECT_EQ(t.value("k"), "<absent>");
    EXPECT_EQ(t.commit(), 0);
}

TEST(Transaction, UseDuringCommit) {
    Scratch s;
    FDBDatabase* db = s.db();
    Txn t(db);
    t.set("k", "v");
    std::optional<Future> commit;
    std::optional<Future> read;
    {
        NetworkBlocker block(db);
        commit.emplace(fdb_transaction_commit(t.get()));
        read.emplace(fdb_transaction_get(t.get(), u8("k"s), 1, 0));
    }
    EXPECT_EQ(commit->wait(), 0);
    EXPECT_EQ(read->wait(), 2017);
    EXPECT_EQ(t.read("k").error, 2017);  // unusable until reset
    fdb_transaction_reset(t.get());
    EXPECT_EQ(t.value("k"), "v");

    // A commit dropped by a reset does not end the next one: a read issued
    // (here from the dropped commit's callback) while that one is
    // outstanding is still refused.
    struct Seen {
        FDBTransaction* t;
        FDBFuture* read = nullptr;
    } seen{t.get()};
    auto callback = [](FDBFuture*, void* p) {
        auto* s = static_cast<Seen*>(p);
        s->read = fdb_transaction_get(s->t, u8("k"s), 1, 0);
    };
    std::optional<Future> dropped;
    {
        NetworkBlocker block(db);
        t.set("k", "1");
        dropped.emplace(fdb_transaction_commit(t.get()));
        ASSERT_EQ(fdb_future_set_callback(dropped->get(), callback, &seen), 0);
        fdb_transaction_reset(t.get());
        t.set("k", "2");
        commit.emplace(fdb_transaction_commit(t.get()));
    }
    EXPECT_EQ(dropped->wait(), 1025);
    EXPECT_EQ(commit->wait(), 0);
    ASSERT_NE(seen.read, nullptr);
    EXPECT_EQ(Future(seen.read).wait(), 2017);
}

}  // namespace
}  // namespace engine_test
