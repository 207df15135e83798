// Test-side helpers over the C API: owned handles, blocking calls, a scratch
// database per test, and running the helper process. Used by engine/*_test.cc.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/fdb_c_api.h"
#include "testing/scoped_env.h"

extern char** environ;

namespace engine_test {

// The thread running fdb_run_network in this test binary.
inline std::thread::id& network_thread_id() {
    static std::thread::id id;
    return id;
}

// The C API takes keys and values as byte pointers with int lengths; these two adapt a std::string
// without copying it.
inline const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
inline int len(const std::string& s) { return static_cast<int>(s.size()); }

// An owned future.
class Future {
public:
    // Takes ownership of `f`: the destructor destroys it unless a move has left it null.
    explicit Future(FDBFuture* f) : f_(f) {}
    Future(Future&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
    Future(const Future&) = delete;
    ~Future() {
        if (f_ != nullptr) fdb_future_destroy(f_);
    }
    FDBFuture* get() const { return f_; }
    // Waits, then gives the future's error (0 on success).
    int wait() const {
        // A failed block is recorded as a test failure, but the future's own error is still read
        // and returned.
        EXPECT_EQ(fdb_future_block_until_ready(f_), 0);
        return fdb_future_get_error(f_);
    }

private:
    FDBFuture* f_;
};

struct Selector {
    std::string key;
    bool or_equal;
    int offset;
};
// fge is the first key >= k, fgt the first key > k, llt the last key < k and lle the last key <=
// k, by the or_equal and offset rules of the C API's key selectors.
inline Selector fge(std::string k) { return {std::move(k), false, 1}; }
inline Selector fgt(std::string k) { return {std::move(k), true, 1}; }
inline Selector llt(std::string k) { return {std::move(k), false, 0}; }
inline Selector lle(std::string k) { return {std::move(k), true, 0}; }

struct RangeOptions {
    int limit = 0;
    int target_bytes = 0;
    FDBStreamingMode mode = FDB_STREAMING_MODE_WANT_ALL;
    int iteration = 1;
    bool snapshot = false;
    bool reverse = false;
};

using Rows = std::vector<std::pair<std::string, std::string>>;

// On an error, rows stays empty and more false, since range returns before reading the array.
struct Batch {
    int error = 0;
    Rows rows;
    bool more = false;
};

// value stays nullopt both when the key is absent and when error is nonzero.
struct Value {
    int error = 0;
    std::optional<std::string> value;
};

// An owned transaction with blocking calls.
class Txn {
public:
    explicit Txn(FDBDatabase* db) { EXPECT_EQ(fdb_database_create_transaction(db, &t_), 0); }
    Txn(const Txn&) = delete;
    ~Txn() { fdb_transaction_destroy(t_); }
    FDBTransaction* get() const { return t_; }

    Value read(const std::string& key, bool snapshot = false) {
        // The bytes from fdb_future_get_value belong to the future, so they are copied into
        // v.value before `f` is destroyed at return.
        Future f(fdb_transaction_get(t_, u8(key), len(key), snapshot));
        Value v;
        if ((v.error = f.wait()) != 0) return v;
        fdb_bool_t present = 0;
        const uint8_t* p = nullptr;
        int n = 0;
        EXPECT_EQ(fdb_future_get_value(f.get(), &present, &p, &n), 0);
        if (present) v.value = std::string(reinterpret_cast<const char*>(p), n);
        return v;
    }
    // The value, or "<absent>"; any error fails the test.
    std::string value(const std::string& key, bool snapshot = false) {
        Value v = read(key, snapshot);
        EXPECT_EQ(v.error, 0) << "reading " << key;
        // Folding absence into a string lets tests compare presence and value in one EXPECT_EQ.
        return v.value.value_or("<absent>");
    }
    Batch range(const Selector& b, const Selector& e, const RangeOptions& o = {}) {
        Future f(fdb_transaction_get_range(t_, u8(b.key), len(b.key), b.or_equal, b.offset, u8(e.key), len(e.key),
                                           e.or_equal, e.offset, o.limit, o.target_bytes, o.mode, o.iteration,
                                           o.snapshot, o.reverse));
        Batch batch;
        if ((batch.error = f.wait()) != 0) return batch;
        const FDBKeyValue* kv = nullptr;
        int count = 0;
        fdb_bool_t more = 0;
        EXPECT_EQ(fdb_future_get_keyvalue_array(f.get(), &kv, &count, &more), 0);
        for (int i = 0; i < count; ++i) {
            // kv points into the future's memory, so each key and value is copied out while `f` is
            // still alive.
            batch.rows.emplace_back(std::string(reinterpret_cast<const char*>(kv[i].key), kv[i].key_length),
                                    std::string(reinterpret_cast<const char*>(kv[i].value), kv[i].value_length));
        }
        batch.more = more != 0;
        return batch;
    }
    // Every row of [begin, end) by continuing while `more` is set.
    Rows range_all(const std::string& begin, const std::string& end, RangeOptions o = {}) {
        Rows all;
        Selector b = fge(begin);
        Selector e = fge(end);
        for (o.iteration = 1;; ++o.iteration) {
            Batch batch = range(b, e, o);
            EXPECT_EQ(batch.error, 0);
            if (batch.error != 0) return all;
            all.insert(all.end(), batch.rows.begin(), batch.rows.end());
            if (!batch.more) return all;
            // A batch with `more` set but no rows gives no key to continue from, so the loop stops
            // rather than repeating the same request.
            EXPECT_FALSE(batch.rows.empty());
            if (batch.rows.empty()) return all;
            if (o.reverse) {
                e = fge(batch.rows.back().first);
            } else {
                b = fgt(batch.rows.back().first);
            }
        }
    }
    std::pair<int, std::string> key(const Selector& s, bool snapshot = false) {
        Future f(fdb_transaction_get_key(t_, u8(s.key), len(s.key), s.or_equal, s.offset, snapshot));
        int e = f.wait();
        if (e != 0) return {e, ""};
        const uint8_t* k = nullptr;
        int n = 0;
        EXPECT_EQ(fdb_future_get_key(f.get(), &k, &n), 0);
        return {0, std::string(reinterpret_cast<const char*>(k), n)};
    }
    int64_t read_version() {
        Future f(fdb_transaction_get_read_version(t_));
        EXPECT_EQ(f.wait(), 0);
        int64_t v = -2;
        EXPECT_EQ(fdb_future_get_int64(f.get(), &v), 0);
        return v;
    }
    void set(const std::string& k, const std::string& v) { fdb_transaction_set(t_, u8(k), len(k), u8(v), len(v)); }
    void clear(const std::string& k) { fdb_transaction_clear(t_, u8(k), len(k)); }
    void clear_range(const std::string& b, const std::string& e) {
        fdb_transaction_clear_range(t_, u8(b), len(b), u8(e), len(e));
    }
    // The temporary Future lives until the end of the full expression, so it is destroyed only
    // after wait returns.
    int commit() { return Future(fdb_transaction_commit(t_)).wait(); }
    // Gives 0 when the C API lets the transaction retry after `code`, otherwise an error.
    int on_error(int code) { return Future(fdb_transaction_on_error(t_, code)).wait(); }

private:
    FDBTransaction* t_ = nullptr;
};

// Holds the network thread inside a future's callback until destroyed, so
// that operations issued meanwhile stay pending. `inside` runs first, on the
// network thread.
class NetworkBlocker {
public:
    // Each try makes a read-version future and sets the callback, then waits until the callback
    // reports kMissed or kHolding. kMissed means it ran on some other thread, so the state is
    // reset and a fresh future is tried.
    explicit NetworkBlocker(FDBDatabase* db, std::function<void()> inside = {}) : inside_(std::move(inside)) {
        EXPECT_EQ(fdb_database_create_transaction(db, &tr_), 0);
        // Retried in the rare case the future was ready before the callback
        // was set (the callback then ran here, on this thread).
        while (true) {
            FDBFuture* f = fdb_transaction_get_read_version(tr_);
            EXPECT_EQ(fdb_future_set_callback(f, &NetworkBlocker::callback, this), 0);
            // Taken only after fdb_future_set_callback returns: a callback run inline on this
            // thread takes mu_ itself.
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return state_ != State::kWaiting; });
            // Every future is kept until the destructor, which destroys them only after the
            // callback has been released.
            futures_.push_back(f);
            if (state_ == State::kHolding) break;
            state_ = State::kWaiting;
        }
    }
    NetworkBlocker(const NetworkBlocker&) = delete;
    // After the release, a new read version on the same transaction is blocked on. Its completion
    // needs the network thread, which proves the thread has left the callback before tr_ and the
    // futures are destroyed.
    ~NetworkBlocker() {
        {
            std::lock_guard lock(mu_);
            state_ = State::kReleased;
        }
        cv_.notify_all();
        // Wait for the network thread to leave the callback.
        FDBFuture* f = fdb_transaction_get_read_version(tr_);
        EXPECT_EQ(fdb_future_block_until_ready(f), 0);
        fdb_future_destroy(f);
        for (FDBFuture* g : futures_) fdb_future_destroy(g);
        fdb_transaction_destroy(tr_);
    }

private:
    // kWaiting until a callback runs, kMissed when it ran off the network thread, kHolding while
    // it blocks the network thread, kReleased once the destructor lets it go.
    enum class State { kWaiting, kMissed, kHolding, kReleased };

    static void callback(FDBFuture*, void* param) {
        auto* self = static_cast<NetworkBlocker*>(param);
        std::unique_lock lock(self->mu_);
        // A default-constructed id matches no thread, so until network_thread_id is set every
        // callback counts as missed.
        if (std::this_thread::get_id() != network_thread_id()) {
            self->state_ = State::kMissed;
            self->cv_.notify_all();
            return;
        }
        // mu_ is released while `inside` runs, so it can call back into this blocker's state-free
        // API without holding the lock.
        lock.unlock();
        if (self->inside_) self->inside_();
        lock.lock();
        self->state_ = State::kHolding;
        self->cv_.notify_all();
        // Blocks the network thread here until the destructor sets kReleased.
        self->cv_.wait(lock, [self] { return self->state_ == State::kReleased; });
    }

    std::function<void()> inside_;
    FDBTransaction* tr_ = nullptr;
    std::vector<FDBFuture*> futures_;
    std::mutex mu_;
    std::condition_variable cv_;
    State state_ = State::kWaiting;
};

// A scratch directory with a cluster file, and a database opened from it.
// While it lives, KORVEL_ENGINE_CREATE=1 lets this process and the helpers
// it starts create the data file.
class Scratch {
public:
    // create_ is declared first, so the variable is set before the directory, the cluster file or
    // any database exists.
    Scratch() : create_("KORVEL_ENGINE_CREATE", "1") {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvel-engine-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in `pattern` in place, which is why dir_ is read from
        // `pattern` afterwards.
        EXPECT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        cluster_ = dir_ + "/fdb.cluster";
        std::ofstream(cluster_) << "test:engine@127.0.0.1:4500\n";
    }
    Scratch(const Scratch&) = delete;
    ~Scratch() {
        // Handles are destroyed before the directory is removed; the error_code keeps a failed
        // removal from throwing in a destructor.
        for (FDBDatabase* d : dbs_) fdb_database_destroy(d);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string& dir() const { return dir_; }
    const std::string& cluster() const { return cluster_; }

    // A database handle on the scratch cluster file (or `path`), owned here.
    FDBDatabase* db(const std::string& path = "") {
        FDBDatabase* d = nullptr;
        EXPECT_EQ(fdb_create_database((path.empty() ? cluster_ : path).c_str(), &d), 0);
        dbs_.push_back(d);
        return d;
    }

    // Commits `rows` in one transaction.
    void put(FDBDatabase* d, const Rows& rows) {
        Txn t(d);
        for (const auto& [k, v] : rows) t.set(k, v);
        // ASSERT_EQ returns only from put on failure; the calling test continues unless it checks
        // for fatal failures.
        ASSERT_EQ(t.commit(), 0);
    }

private:
    korvel::testing::ScopedEnv create_;
    std::string dir_;
    std::string cluster_;
    std::vector<FDBDatabase*> dbs_;
};

using korvel::testing::ScopedEnv;

// A running helper process whose stdout is read line by line.
class Helper {
public:
    explicit Helper(std::vector<std::string> args) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout becomes the pipe's write end and its copy of the read end is closed.
        // The parent closes its write end below, so line() sees end of file once every writer is
        // gone.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        // ENGINE_HELPER is both the program spawned and its argv[0].
        args.insert(args.begin(), ENGINE_HELPER);
        std::vector<char*> argv;
        // argv points into the strings of `args`, which outlive the posix_spawn call.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, ENGINE_HELPER, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fdopen(fds[0], "r");
    }
    Helper(const Helper&) = delete;
    // The kill is followed by a wait, so the child is reaped before the pipe is closed.
    ~Helper() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait_exit();
        }
        if (out_ != nullptr) fclose(out_);
    }
    // The next line of output without its newline; nullopt at the end.
    std::optional<std::string> line() {
        char buf[4096];
        // A line longer than 4095 bytes comes back in pieces over several calls.
        if (fgets(buf, sizeof buf, out_) == nullptr) return std::nullopt;
        std::string s(buf);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    // Every remaining line.
    std::vector<std::string> lines() {
        std::vector<std::string> all;
        while (auto l = line()) all.push_back(*l);
        return all;
    }
    // Does not reap the process; ended or wait_exit must follow.
    void kill_now() { kill(pid_, SIGKILL); }
    // True once the process has ended; wait_exit then gives its status.
    bool ended() {
        // Once reaped, pid_ becomes -1, so later calls neither wait again nor overwrite status_.
        if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
        return pid_ <= 0;
    }
    // The raw wait status.
    int wait_exit() {
        // After ended has returned true, this returns the status already stored without waiting.
        if (pid_ > 0) waitpid(pid_, &status_, 0);
        pid_ = -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = 0;
    FILE* out_ = nullptr;
};

}  // namespace engine_test
