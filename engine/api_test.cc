// Error texts and classes, API version and network lifecycle codes, and the
// contract of futures.
#include <stddef.h>

#include <atomic>
#include <map>

#include "engine/test_client.h"

namespace engine_test {
namespace {

// Unlisted codes such as 1234 and 30000 give "UNKNOWN_ERROR", while 30001 and -1 give a different
// text. The two fallbacks therefore split between 30000 and 30001.
TEST(Errors, MessagesAsTheClientGivesThem) {
    const struct {
        int code;
        const char* message;
    } cases[] = {
        {0, "Success"},
        {1007, "Transaction is too old to perform reads or be committed"},
        {1020, "Transaction not committed due to conflict with another transaction"},
        {1021, "Transaction may or may not have committed"},
        {1025, "Operation aborted because the transaction was cancelled"},
        {1039, "The protocol version of the cluster has changed"},
        {1102, "Future has been released"},
        {1515, "No cluster file found in current directory or default location"},
        {2004, "Key outside legal range"},
        {2017, "Operation issued while a commit was outstanding"},
        {2101, "Transaction exceeds byte limit"},
        {2104, "Connection string invalid"},
        {2210, "EXACT streaming mode requires limits, but none were given"},
        {4100, "An internal error occurred"},
        {1234, "UNKNOWN_ERROR"},
        {30000, "UNKNOWN_ERROR"},
        {30001, "An unknown error occurred"},
        {-1, "An unknown error occurred"},
    };
    for (const auto& c : cases) EXPECT_STREQ(fdb_get_error(c.code), c.message) << c.code;
}

// Each row gives the expected answer of all three predicates. Retryable is true exactly where one
// of the other two is. 1021 and 1039 are maybe-committed only, and the cancelled code 1025 is not
// retryable at all.
TEST(Errors, Predicates) {
    const struct {
        int code;
        bool retryable, maybe_committed, retryable_not_committed;
    } cases[] = {
        {1020, true, false, true},  {1007, true, false, true},  {1009, true, false, true},
        {1037, true, false, true},  {1038, true, false, true},  {1042, true, false, true},
        {1051, true, false, true},  {1078, true, false, true},  {1213, true, false, true},
        {1223, true, false, true},  {1021, true, true, false},  {1039, true, true, false},
        {1079, false, false, false}, {1025, false, false, false}, {2004, false, false, false},
        {0, false, false, false},   {4000, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fdb_error_predicate(FDB_ERROR_PREDICATE_RETRYABLE, c.code) != 0, c.retryable) << c.code;
        EXPECT_EQ(fdb_error_predicate(FDB_ERROR_PREDICATE_MAYBE_COMMITTED, c.code) != 0, c.maybe_committed) << c.code;
        EXPECT_EQ(fdb_error_predicate(FDB_ERROR_PREDICATE_RETRYABLE_NOT_COMMITTED, c.code) != 0,
                  c.retryable_not_committed)
            << c.code;
        // An unknown predicate number must answer 0 for every code, including the retryable ones.
        EXPECT_EQ(fdb_error_predicate(49999, c.code), 0);
    }
    EXPECT_EQ(fdb_get_max_api_version(), 730);
}

// Each case gets its own Helper, so the first selection in a process can be seen. "first" is the
// result for the given pair; "second" is a later selection of 730. That later selection fails with
// 2201 only when the first call succeeded.
TEST(Lifecycle, SelectApiVersionInAFreshProcess) {
    const struct {
        int runtime, header;
        const char* first;
        const char* second;
    } cases[] = {
        {730, 730, "select=0", "select_730=2201"},
        {700, 730, "select=0", "select_730=2201"},
        {731, 730, "select=2202", "select_730=0"},
        {730, 731, "select=2203", "select_730=0"},
        {12, 730, "select=2203", "select_730=0"},
        {800, 731, "select=2202", "select_730=0"},  // runtime above header is checked first
    };
    for (const auto& c : cases) {
        Helper h({"api", std::to_string(c.runtime), std::to_string(c.header)});
        EXPECT_EQ(h.lines(), (std::vector<std::string>{c.first, c.second})) << c.runtime << "/" << c.header;
        EXPECT_EQ(h.wait_exit(), 0);
    }
}

// The expected lines fix both the codes and their order. Before setup, run, stop and create all
// give 2008. A repeated select gives 2201 and a repeated setup 2009. Stop before run succeeds, run
// then returns 0, and a second run gives 2025.
TEST(Lifecycle, NetworkCodesInAFreshProcess) {
    Helper h({"lifecycle"});
    EXPECT_EQ(h.lines(), (std::vector<std::string>{
                             "run_before_setup=2008",
                             "stop_before_setup=2008",
                             "create_before_setup=2008",
                             "select=0",
                             "select_again=2201",
                             "setup=0",
                             "setup_again=2009",
                             "stop_before_run=0",
                             "run_after_stop=0",
                             "run_again=2025",
                         }));
    EXPECT_EQ(h.wait_exit(), 0);
}

// The helper creates a database and a transaction before the network runs. ready_before_run=0
// shows its future is not ready until the network thread has run.
TEST(Lifecycle, NothingCompletesBeforeTheNetworkRuns) {
    Scratch s;
    Helper h({"before-run", s.cluster()});
    EXPECT_EQ(h.lines(), (std::vector<std::string>{"create=0", "create_transaction=0", "ready_before_run=0", "wait=0",
                                                   "error=0", "stop=0", "run=0"}));
    EXPECT_EQ(h.wait_exit(), 0);
}

// This test process has already set up the network and selected a version for the other tests, so
// both calls get the repeat codes.
TEST(Lifecycle, SecondSetupInThisProcessIsRefused) {
    EXPECT_EQ(fdb_setup_network(), 2009);
    EXPECT_EQ(fdb_select_api_version(730), 2201);
}

// The offsets fix the C layout. The key pointer takes 0 to 7 and key_length 8 to 11. The value
// pointer takes 12 to 19 with no padding before it, and value_length takes 20 to 23, for 24 in
// all. FDBKey is 8 plus 4, also unpadded.
TEST(Futures, KeyValueLayoutIsPackedToFourBytes) {
    EXPECT_EQ(sizeof(FDBKeyValue), 24u);
    EXPECT_EQ(offsetof(FDBKeyValue, key_length), 8u);
    EXPECT_EQ(offsetof(FDBKeyValue, value), 12u);
    EXPECT_EQ(offsetof(FDBKeyValue, value_length), 20u);
    EXPECT_EQ(sizeof(FDBKey), 12u);
}

// The sentinel outputs show that a missing key writes only present.
TEST(Futures, AbsentValueLeavesOutputsUntouched) {
    Scratch s;
    Txn t(s.db());
    Future f(fdb_transaction_get(t.get(), u8(std::string("nope")), 4, 0));
    ASSERT_EQ(f.wait(), 0);
    fdb_bool_t present = 7;
    const uint8_t sentinel = 0;
    const uint8_t* value = &sentinel;
    int length = 12345;
    ASSERT_EQ(fdb_future_get_value(f.get(), &present, &value, &length), 0);
    EXPECT_EQ(present, 0);
    EXPECT_EQ(value, &sentinel);
    EXPECT_EQ(length, 12345);
}

// Counts get calls against release_memory calls. After two gets and one release the value still
// reads; that read is a third get.
TEST(Futures, ReleaseMemoryAfterAsManyReleasesAsGets) {
    Scratch s;
    FDBDatabase* db = s.db();
    s.put(db, {{"k", "v"}});
    Txn t(db);
    Future f(fdb_transaction_get(t.get(), u8(std::string("k")), 1, 0));
    ASSERT_EQ(f.wait(), 0);
    fdb_bool_t present;
    const uint8_t* v;
    int n;
    ASSERT_EQ(fdb_future_get_value(f.get(), &present, &v, &n), 0);
    ASSERT_EQ(fdb_future_get_value(f.get(), &present, &v, &n), 0);
    fdb_future_release_memory(f.get());
    ASSERT_EQ(fdb_future_get_value(f.get(), &present, &v, &n), 0);  // one get still holds it
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v), n), "v");
    // These two releases make three, matching the three gets. So the next get fails with 1102,
    // while the future's own error stays 0.
    fdb_future_release_memory(f.get());
    fdb_future_release_memory(f.get());
    EXPECT_EQ(fdb_future_get_value(f.get(), &present, &v, &n), 1102);
    EXPECT_EQ(fdb_future_get_error(f.get()), 0);
}

// Stores the calling thread's id in the atomic passed as the callback parameter, so the test can
// see which thread ran it.
void record_thread(FDBFuture*, void* param) {
    *static_cast<std::atomic<std::thread::id>*>(param) = std::this_thread::get_id();
}

TEST(Futures, CallbackThreads) {
    Scratch s;
    FDBDatabase* db = s.db();
    Txn t(db);
    // Ready already: runs at once, on this thread.
    Future ready(fdb_transaction_get_read_version(t.get()));
    ASSERT_EQ(ready.wait(), 0);
    std::atomic<std::thread::id> ran_on{};
    ASSERT_EQ(fdb_future_set_callback(ready.get(), record_thread, &ran_on), 0);
    EXPECT_EQ(ran_on.load(), std::this_thread::get_id());

    // Not ready yet: runs on the network thread when it completes.
    std::atomic<std::thread::id> later{};
    std::optional<Future> pending;
    {
        // While the blocker lives the network thread is held. The get stays pending, and setting
        // its callback must not run it yet.
        NetworkBlocker block(db);
        pending.emplace(fdb_transaction_get(t.get(), u8(std::string("k")), 1, 0));
        EXPECT_FALSE(fdb_future_is_ready(pending->get()));
        ASSERT_EQ(fdb_future_set_callback(pending->get(), record_thread, &later), 0);
        EXPECT_EQ(later.load(), std::thread::id());
    }
    EXPECT_EQ(pending->wait(), 0);
    // Once the blocker is gone, the callback has run on the network thread rather than on this
    // one.
    EXPECT_EQ(later.load(), network_thread_id());
}

TEST(Futures, NotReadyCancelAndBlockingOnTheNetworkThread) {
    Scratch s;
    FDBDatabase* db = s.db();
    Txn t(db);
    int blocked = -1;
    {
        // The lambda runs on the network thread. Blocking there must be refused with 2026 instead
        // of deadlocking, which the check after this block confirms.
        NetworkBlocker block(db, [&] {
            // Inside a callback: waiting would deadlock.
            FDBFuture* f = fdb_transaction_get(t.get(), u8(std::string("x")), 1, 0);
            blocked = fdb_future_block_until_ready(f);
            fdb_future_destroy(f);
        });
        Future f(fdb_transaction_get(t.get(), u8(std::string("k")), 1, 0));
        // With the network held the future is not ready, so both its error and a value read give
        // 2015.
        EXPECT_EQ(fdb_future_get_error(f.get()), 2015);
        fdb_bool_t present;
        const uint8_t* v;
        int n;
        EXPECT_EQ(fdb_future_get_value(f.get(), &present, &v, &n), 2015);
        // Cancelling a pending future makes it ready with error 1101, which value reads then
        // return as well.
        fdb_future_cancel(f.get());
        EXPECT_TRUE(fdb_future_is_ready(f.get()));
        EXPECT_EQ(fdb_future_get_error(f.get()), 1101);
        EXPECT_EQ(fdb_future_get_value(f.get(), &present, &v, &n), 1101);
        // Destroying a pending future is allowed.
        fdb_future_destroy(fdb_transaction_get(t.get(), u8(std::string("k")), 1, 0));
    }
    EXPECT_EQ(blocked, 2026);
    // Cancelling a ready future changes nothing.
    Future done(fdb_transaction_get_read_version(t.get()));
    ASSERT_EQ(done.wait(), 0);
    fdb_future_cancel(done.get());
    EXPECT_EQ(fdb_future_get_error(done.get()), 0);
}

}  // namespace
}  // namespace engine_test
