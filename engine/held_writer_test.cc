// Readers while another process is stopped (as by SIGSTOP or Ctrl-Z) inside
// its commit: held at any step, from taking the write lock to the checkpoint
// after the commit, the writer keeps no other process from reading the last
// committed values at once, but for the few instructions between its two
// copies of the log's index header. A read that does find the store busy
// for the whole busy timeout (there, or while a process is stopped in its
// last close) is given a read's retryable code, never a conflict. A
// transaction with a timeout waits for a held process no longer than that.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/closed_here.h"
#include "engine/fill_rows.h"
#include "engine/test_client.h"

namespace engine_test {
namespace {

// One commit of 50 values of 99,000 bytes passes the 1000 pages of log after
// which the committing process copies the log into the data file.
constexpr int kKeys = 50;
constexpr size_t kBytes = 99'000;

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// The helper process `args`, to be held the first time it reaches `step`
// (pause_at) until `release` exists. The fault is in the helper's
// environment only: this process never arms a pause.
std::unique_ptr<Helper> start_held(const std::string& step, const std::string& release, std::vector<std::string> args) {
    ScopedEnv faults("KORVEL_ENGINE_FAULTS", "pause_at=" + step);
    ScopedEnv file("KORVEL_ENGINE_PAUSE_FILE", release);
    return std::make_unique<Helper>(std::move(args));
}

// Waits until `helper` is held at its step (true), or has ended without
// reaching it (false).
bool wait_held(Helper& helper, const std::string& release) {
    while (!exists(release + ".paused")) {
        if (helper.ended()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int set_timeout(FDBTransaction* t, int64_t ms) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(ms) >> (8 * i));
    return fdb_transaction_set_option(t, FDB_TR_OPTION_TIMEOUT, bytes, 8);
}

// A value as a failure shows it: its first bytes and its size.
std::string shown(const std::optional<std::string>& value) {
    if (!value) return "<absent>";
    return "\"" + value->substr(0, 3) + "...\" (" + std::to_string(value->size()) + " bytes)";
}

// Reads through a new transaction on `db` as a program's step does: a get,
// a range read of every row, then its read-only commit. "" when it finds
// exactly `want`, else what it found.
std::string read_step(FDBDatabase* db, const Rows& want) {
    Txn t(db);
    Value first = t.read(want.front().first);
    if (first.error != 0) return "the get failed with " + std::to_string(first.error);
    if (first.value != want.front().second) return "the get found " + shown(first.value);
    Batch batch = t.range(fge("f/"), fge("f0"), {.limit = kKeys + 1, .mode = FDB_STREAMING_MODE_EXACT});
    if (batch.error != 0) return "the range read failed with " + std::to_string(batch.error);
    if (batch.rows != want) {
        return "the range read found " + std::to_string(batch.rows.size()) + " rows, the first " +
               (batch.rows.empty() ? "<none>" : shown(batch.rows.front().second));
    }
    if (int committed = t.commit(); committed != 0) return "the commit failed with " + std::to_string(committed);
    return "";
}

// The writer (a helper process committing all the rows anew in one
// transaction) is held at one step of its commit while a reader that was
// already running and one that starts then read. Each answers at once with
// the last committed values: those before the held commit until it is
// visible, its own from then on. At the first four steps the writer holds
// the write lock: were opening a store to take that lock, a process that
// opens it meanwhile would wait the whole busy timeout, and again on every
// retry.
TEST(HeldWriter, ReadersReadTheLastCommitWhereverTheWriterIsHeld) {
    const struct {
        const char* step;
        bool visible;      // readers see the held commit
        bool log_too_big;  // the log first grows past 16 MiB, so that it is cut back
    } points[] = {
        {"write_lock", false, false},    {"rows_written", false, false}, {"log_restart", false, false},
        {"log_cut", false, true},        {"committed", true, false},     {"checkpoint", true, false},
        {"checkpoint_end", true, false},
    };
    const Rows old_rows = fill_rows(kKeys, kBytes, "old");
    const Rows new_rows = fill_rows(kKeys, kBytes, "new");
    for (const auto& p : points) {
        SCOPED_TRACE(p.step);
        Scratch s;
        FDBDatabase* running = s.db();
        // Copied whole into the data file right after it commits: the
        // writer's commit then starts the log over.
        s.put(running, old_rows);
        if (p.log_too_big) {
            // A snapshot holds every copy up while the log grows; once it
            // ends, the log is copied whole (by the time a read issued
            // after its end is answered).
            {
                Txn snapshot(running);
                ASSERT_EQ(snapshot.read("f/000").error, 0);
                for (int i = 0; i < 4; ++i) s.put(running, old_rows);
            }
            ASSERT_EQ(Txn(running).read("f/000").error, 0);
            ASSERT_GT(std::filesystem::file_size(s.dir() + "/fdb.cluster.sqlite-wal"), 16u << 20);
        }
        const std::string release = s.dir() + "/release";
        auto writer =
            start_held(p.step, release, {"fill", s.cluster(), std::to_string(kKeys), std::to_string(kBytes), "new"});
        if (!wait_held(*writer, release)) {
            ADD_FAILURE() << "the writer ended without reaching its step";
            continue;
        }

        const Rows& want = p.visible ? new_rows : old_rows;
        EXPECT_EQ(read_step(running, want), "") << "a reader already running";
        EXPECT_EQ(read_step(s.db(), want), "") << "a reader that starts now";

        std::ofstream(release).put('\n');
        EXPECT_EQ(writer->line(), "committed=0");
        const int status = writer->wait_exit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(read_step(running, new_rows), "") << "once the writer went on";
    }
}

// One row, "f/000" = "old", in a scratch store, then the helper process
// that commits "new" over it, held the first time it reaches `step`. When
// `alone`, this process lets go of the store first, so that the held process
// is the only one with it open.
class HeldFill {
public:
    HeldFill(Scratch& s, const std::string& step, bool alone) : s_(s), release_(s.dir() + "/release") {
        EXPECT_EQ(fdb_create_database(s.cluster().c_str(), &running_), 0);
        s.put(running_, {{"f/000", "old"}});
        if (alone) {
            fdb_database_destroy(running_);
            running_ = nullptr;
            // The release may finish on the network thread after destroy
            // returns: once nothing of this process has the store open, its
            // last close has deleted the log, and the helper's close is the
            // last one.
            if (!wait_store_closed_here(s.cluster() + ".sqlite", std::chrono::minutes(1))) {
                ADD_FAILURE() << "this process still has the store open";
                return;
            }
            EXPECT_FALSE(exists(s.dir() + "/fdb.cluster.sqlite-wal"));
        }
        writer_ = start_held(step, release_, {"fill", s.cluster(), "1", "3", "new"});
        held_ = wait_held(*writer_, release_);
        if (!held_) ADD_FAILURE() << "the writer ended without reaching its step";
    }
    HeldFill(const HeldFill&) = delete;
    HeldFill& operator=(const HeldFill&) = delete;
    ~HeldFill() {
        if (running_ != nullptr && running_ != owned_) fdb_database_destroy(running_);
    }

    // True once the writer is held at its step.
    bool held() const { return held_; }
    // The handle to read through: the one that wrote the row, or a new one.
    FDBDatabase* db() {
        if (running_ == nullptr) running_ = owned_ = s_.db();
        return running_;
    }
    // Lets the writer go on: it commits and ends well, and its row is read.
    void go_on() {
        std::ofstream(release_).put('\n');
        EXPECT_EQ(writer_->line(), "committed=0");
        const int status = writer_->wait_exit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(Txn(db()).value("f/000"), "new");
    }

private:
    Scratch& s_;
    std::string release_;
    FDBDatabase* running_ = nullptr;
    FDBDatabase* owned_ = nullptr;  // a handle of the scratch store's, not to destroy here
    std::unique_ptr<Helper> writer_;
    bool held_ = false;
};

// Two steps leave a reader no way round; a process that reads while the
// holder is stopped there waits the busy timeout, and its read then fails
// with process_behind (1037), which the retry step retries, not with a
// conflict nor an error that ends the run.
//  - last_close: the only process that had the store open, closing it,
//    holds the data file's exclusive lock while it copies the log and
//    deletes it; a process that opens the store meanwhile cannot take the
//    shared lock every connection holds.
//  - index_header: a writer between its two copies of the header of the
//    log's shared index, as its commit becomes visible; a reader finding
//    the copies differ may rebuild the header only under the write lock the
//    writer holds.
TEST(HeldWriter, AReadThatFindsTheStoreBusyIsToldToRetry) {
    const struct {
        const char* step;
        bool alone;  // the held process is the only one with the store open
    } points[] = {
        {"last_close", true},
        {"index_header", false},
    };
    for (const auto& p : points) {
        SCOPED_TRACE(p.step);
        Scratch s;
        HeldFill fill(s, p.step, p.alone);
        if (!fill.held()) continue;
        {
            Txn t(fill.db());
            EXPECT_EQ(t.read("f/000").error, 1037);
            EXPECT_EQ(t.on_error(1037), 0);
        }
        fill.go_on();
    }
}

// A transaction's TIMEOUT ends whatever it waits for: a commit that waits
// for the write lock a stopped process holds, and a read (or the opening of
// the store) that waits at one of the moments a stopped process holds every
// reader up, fail with transaction_timed_out (1031) once it runs out, long
// before the busy timeout, and the retry step does not retry it. The store
// is not changed by the commit, and the stopped process goes on unharmed.
TEST(HeldWriter, ATransactionWaitsForAHeldProcessNoLongerThanItsTimeout) {
    const struct {
        const char* step;
        bool alone;    // the held process is the only one with the store open
        bool commit;   // the transaction commits a write (else it reads)
    } points[] = {
        {"write_lock", false, true},
        {"index_header", false, false},
        {"last_close", true, false},
    };
    for (const auto& p : points) {
        SCOPED_TRACE(p.step);
        Scratch s;
        HeldFill fill(s, p.step, p.alone);
        if (!fill.held()) continue;
        FDBDatabase* db = fill.db();
        const auto start = std::chrono::steady_clock::now();
        {
            Txn t(db);
            ASSERT_EQ(set_timeout(t.get(), 300), 0);
            int code;
            if (p.commit) {
                t.set("f/000", "mine");
                code = t.commit();
            } else {
                code = t.read("f/000").error;
            }
            EXPECT_EQ(code, 1031);
            EXPECT_EQ(t.on_error(code), 1031);
        }
        // Only a guard against waiting the 10 s busy timeout out: the code
        // above is what tells the timeout ended the wait.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        fill.go_on();
    }
}

}  // namespace
}  // namespace engine_test
