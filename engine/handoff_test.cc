// Hand-offs between callers and the network thread, and the latency model:
// work runs in the order issued whichever thread runs it, callbacks run on
// the network thread in that order, and delayed answers overlap.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "engine/test_client.h"

namespace engine_test {
namespace {

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What a future's callback saw: where it ran, in which turn, and when.
struct Seen {
    std::mutex mu;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::vector<Clock::time_point> times;
    std::atomic<int> count{0};
};

struct Tag {
    Seen* seen;
    int index;
};

// Set on a thread while it sets a callback, which runs there and then when
// the future is ready already.
thread_local bool t_setting_callback = false;

void record(FDBFuture*, void* p) {
    auto* tag = static_cast<Tag*>(p);
    {
        std::lock_guard lock(tag->seen->mu);
        tag->seen->order.push_back(tag->index);
        tag->seen->threads.push_back(t_setting_callback ? std::thread::id() : std::this_thread::get_id());
        tag->seen->times.push_back(Clock::now());
    }
    tag->seen->count.fetch_add(1);
}

// Waits (a bounded while) until `n` callbacks ran.
void await_callbacks(Seen& seen, int n) {
    const auto give_up = Clock::now() + std::chrono::seconds(20);
    while (seen.count.load() < n && Clock::now() < give_up) std::this_thread::sleep_for(milliseconds(1));
    ASSERT_EQ(seen.count.load(), n);
}

std::string value_of(const Future& f) {
    fdb_bool_t present = 0;
    const uint8_t* v = nullptr;
    int n = 0;
    EXPECT_EQ(fdb_future_get_value(f.get(), &present, &v, &n), 0);
    return present ? std::string(reinterpret_cast<const char*>(v), n) : "<absent>";
}

TEST(Handoff, CallbacksRunOnTheNetworkThreadInIssueOrderWhoeverRunsTheWork) {
    Scratch s;
    FDBDatabase* db = s.db();
    s.put(db, {{"a", "1"}, {"b", "2"}});
    // Many rounds, so that both the network thread and the waiting caller
    // end up running the work: a future with a callback is completed on the
    // network thread either way, right before its callback.
    for (int round = 0; round < 200; ++round) {
        Txn t(db);
        Seen seen;
        std::vector<Tag> tags;
        tags.reserve(4);
        std::vector<Future> futures;
        for (int i = 0; i < 4; ++i) {
            tags.push_back(Tag{&seen, i});
            futures.emplace_back(fdb_transaction_get(t.get(), u8(i % 2 == 0 ? "a"s : "b"s), 1, 0));
            if (i != 2) {
                t_setting_callback = true;
                ASSERT_EQ(fdb_future_set_callback(futures.back().get(), record, &tags.back()), 0);
                t_setting_callback = false;
            }
        }
        // Waiting for the last may run all four here.
        ASSERT_EQ(futures[3].wait(), 0);
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(futures[i].wait(), 0);
            EXPECT_EQ(value_of(futures[i]), i % 2 == 0 ? "1" : "2");
        }
        await_callbacks(seen, 3);
        std::lock_guard lock(seen.mu);
        // Callbacks set on futures not yet ready; those set on a ready one
        // ran at once inside fdb_future_set_callback (no thread recorded).
        for (size_t i = 0; i < seen.threads.size(); ++i) {
            if (seen.threads[i] != std::thread::id()) {
                EXPECT_EQ(seen.threads[i], network_thread_id());
            }
        }
        std::vector<int> network_order;
        for (size_t i = 0; i < seen.order.size(); ++i) {
            if (seen.threads[i] == network_thread_id()) network_order.push_back(seen.order[i]);
        }
        EXPECT_TRUE(std::is_sorted(network_order.begin(), network_order.end())) << "round " << round;
    }
}

TEST(Handoff, WorkNobodyWaitsOnRunsByItself) {
    // A read issued and then only polled (as a prefetch is, while the caller
    // decodes the page before) completes without anyone blocking on it, and
    // sees the mutations issued before it, which woke nobody themselves.
    Scratch s;
    FDBDatabase* db = s.db();
    s.put(db, {{"a", "1"}});
    for (int round = 0; round < 20; ++round) {
        Txn t(db);
        t.set("b", std::to_string(round));
        Future a(fdb_transaction_get(t.get(), u8("a"s), 1, 0));
        Future b(fdb_transaction_get(t.get(), u8("b"s), 1, 0));
        const auto give_up = Clock::now() + std::chrono::seconds(20);
        while (!fdb_future_is_ready(b.get()) && Clock::now() < give_up) std::this_thread::sleep_for(milliseconds(1));
        ASSERT_TRUE(fdb_future_is_ready(b.get()));
        ASSERT_TRUE(fdb_future_is_ready(a.get()));
        ASSERT_EQ(fdb_future_get_error(a.get()), 0);
        ASSERT_EQ(fdb_future_get_error(b.get()), 0);
        EXPECT_EQ(value_of(a), "1");
        EXPECT_EQ(value_of(b), std::to_string(round));
    }
}

TEST(Handoff, ConcurrentCallersSeeEveryCommitInOrder) {
    // Several threads waiting at once take turns at the work; each thread's
    // increments all land, none twice, and every read sees a whole commit.
    Scratch s;
    FDBDatabase* db = s.db();
    s.put(db, {{"n", "0"}});
    constexpr int kThreads = 4;
    constexpr int kIncrements = 100;
    std::atomic<int> bad_reads{0};
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id) {
        threads.emplace_back([&, id] {
            const std::string own = "t" + std::to_string(id);
            for (int i = 0; i < kIncrements; ++i) {
                Txn t(db);
                while (true) {
                    Value n = t.read("n");
                    Value mine = t.read(own);
                    int code = n.error != 0 ? n.error : mine.error;
                    if (code == 0) {
                        if (mine.value.value_or("0") != std::to_string(i)) bad_reads.fetch_add(1);
                        t.set("n", std::to_string(std::stoi(n.value.value_or("0")) + 1));
                        t.set(own, std::to_string(i + 1));
                        code = t.commit();
                    }
                    if (code == 0) break;
                    ASSERT_EQ(t.on_error(code), 0);
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(bad_reads.load(), 0);
    EXPECT_EQ(Txn(db).value("n"), std::to_string(kThreads * kIncrements));
}

// A database answering every read and commit `latency_us` late.
FDBDatabase* slow_db(Scratch& s, const std::string& latency_us) {
    ScopedEnv latency("KORVEL_ENGINE_LATENCY_US", latency_us);
    return s.db();
}

TEST(Latency, AnswersComeLateButTogetherAndUnchanged) {
    constexpr auto kLatency = milliseconds(200);
    Scratch s;
    FDBDatabase* plain = s.db();
    Rows rows;
    for (int i = 0; i < 8; ++i) rows.emplace_back("k" + std::to_string(i), "v" + std::to_string(i));
    s.put(plain, rows);
    FDBDatabase* db = slow_db(s, "200000");

    // Eight reads issued together: each waits out the latency from its own
    // work, not behind the others', so they complete in issue order, far
    // closer together than answers waiting one behind another would.
    Txn t(db);
    Seen seen;
    std::vector<Tag> tags;
    tags.reserve(9);
    std::vector<Future> futures;
    const Clock::time_point issued = Clock::now();
    for (int i = 0; i < 8; ++i) {
        tags.push_back(Tag{&seen, i});
        const std::string key = "k" + std::to_string(i);
        futures.emplace_back(fdb_transaction_get(t.get(), u8(key), len(key), 0));
        ASSERT_EQ(fdb_future_set_callback(futures.back().get(), record, &tags.back()), 0);
    }
    // A range read with them, answered late like the rest.
    tags.push_back(Tag{&seen, 8});
    futures.emplace_back(fdb_transaction_get_range(t.get(), u8("k"s), 1, 0, 1, u8("l"s), 1, 0, 1, 0, 0,
                                                   FDB_STREAMING_MODE_WANT_ALL, 1, 0, 0));
    ASSERT_EQ(fdb_future_set_callback(futures.back().get(), record, &tags.back()), 0);
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(futures[i].wait(), 0);
        EXPECT_EQ(value_of(futures[i]), "v" + std::to_string(i));
    }
    ASSERT_EQ(futures[8].wait(), 0);
    const FDBKeyValue* kv = nullptr;
    int count = 0;
    fdb_bool_t more = 1;
    ASSERT_EQ(fdb_future_get_keyvalue_array(futures[8].get(), &kv, &count, &more), 0);
    EXPECT_EQ(count, 8);
    EXPECT_FALSE(more);
    await_callbacks(seen, 9);
    {
        std::lock_guard lock(seen.mu);
        EXPECT_EQ(seen.order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
        for (std::thread::id id : seen.threads) EXPECT_EQ(id, network_thread_id());
        EXPECT_GE(seen.times.front() - issued, kLatency);
        // One after another they would be at least 8 latencies apart. Half
        // that leaves a busy machine room to be slow between them.
        EXPECT_LT(seen.times.back() - seen.times.front(), 4 * kLatency);
    }

    // A commit is answered late too, and is durable and visible once answered.
    t.set("k0", "new");
    const Clock::time_point committing = Clock::now();
    EXPECT_EQ(t.commit(), 0);
    EXPECT_GE(Clock::now() - committing, kLatency);
    EXPECT_EQ(Txn(plain).value("k0"), "new");

    // Errors come as without latency (and as late as any answer).
    EXPECT_EQ(Txn(db).read("\xff"s).error, 2004);
}

TEST(Latency, ACommitIsOutstandingUntilItsDelayedAnswerComes) {
    Scratch s;
    FDBDatabase* plain = s.db();
    // Long enough that this test, however busy the machine, looks at the
    // transaction before the answer comes.
    FDBDatabase* db = slow_db(s, "3000000");
    Txn t(db);
    t.set("k", "v");
    Future commit(fdb_transaction_commit(t.get()));
    // The commit's work is done (its write is visible to others) while its
    // answer is still kept back: the transaction is still committing, so a
    // read issued now fails as it would while a commit is in flight.
    const auto give_up = Clock::now() + std::chrono::seconds(20);
    while (Txn(plain).value("k") != "v" && Clock::now() < give_up) std::this_thread::sleep_for(milliseconds(1));
    ASSERT_FALSE(fdb_future_is_ready(commit.get()));
    ASSERT_EQ(Txn(plain).value("k"), "v");
    EXPECT_EQ(t.read("k").error, 2017);
    EXPECT_EQ(commit.wait(), 0);
    // Used during its commit: the transaction stays unusable until reset.
    EXPECT_EQ(t.read("k").error, 2017);
    fdb_transaction_reset(t.get());
    EXPECT_EQ(t.value("k"), "v");
}

TEST(Latency, AReadOnlyCommitIsAnsweredOnceItsReadsAre) {
    Scratch s;
    FDBDatabase* db = slow_db(s, "500000");
    // A read-only commit sends nothing, so it is not delayed: it is answered
    // before a read issued on another transaction just before it.
    Txn reader(db);
    EXPECT_EQ(reader.value("k"), "<absent>");
    Txn other(db);
    Future late(fdb_transaction_get(other.get(), u8("k"s), 1, 0));
    EXPECT_EQ(reader.commit(), 0);
    EXPECT_FALSE(fdb_future_is_ready(late.get()));
    EXPECT_EQ(late.wait(), 0);

    // ... but not before the reads issued before it on its own transaction.
    Txn t(db);
    Future read(fdb_transaction_get(t.get(), u8("k"s), 1, 0));
    Future commit(fdb_transaction_commit(t.get()));
    EXPECT_EQ(commit.wait(), 0);
    EXPECT_TRUE(fdb_future_is_ready(read.get()));
    EXPECT_EQ(read.wait(), 0);

    // A commit that writes is delayed like any answer.
    Txn writer(db);
    EXPECT_EQ(writer.value("k"), "<absent>");
    Future after(fdb_transaction_get(other.get(), u8("k"s), 1, 0));
    writer.set("k", "v");
    EXPECT_EQ(writer.commit(), 0);
    EXPECT_TRUE(fdb_future_is_ready(after.get()));
}

TEST(Latency, AMalformedValueIsReportedAndIgnored) {
    for (const char* value : {"abc", "-1", "1.5", "200000x", "", "60000001"}) {
        Scratch s;
        testing::internal::CaptureStderr();
        FDBDatabase* db = slow_db(s, value);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "korvel engine: ignoring malformed KORVEL_ENGINE_LATENCY_US \"" + std::string(value) + "\"\n");
        // Ignored: no delay at all (the largest value would take a minute).
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(Txn(db).value("k"), "<absent>");
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << value;
    }
}

}  // namespace
}  // namespace engine_test
