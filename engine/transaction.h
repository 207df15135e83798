// FDBTransaction: one serializable transaction with read-your-writes.
//
// The public calls run on the caller's thread: each checks the transaction's
// state (cancelled, commit outstanding, timed out), then queues its work on
// the network thread, where all reads, writes and the commit run in the order
// they were issued. Only the members under "network thread" below are used
// by that work, so they need no lock.
//
// Conflicts follow the rule of the real cluster: a commit fails with 1020
// when one of its read conflict ranges meets a write range that any
// transaction on the same data file committed after this one's read version.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/fdb_c_api.h"
#include "engine/database.h"
#include "engine/errors.h"
#include "engine/future.h"
#include "engine/ref.h"
#include "engine/store.h"
#include "engine/write_map.h"

namespace korvel::engine {

// A key selector with or_equal folded into the key: (k, or_equal=1) selects
// like (k + "\x00", or_equal=0).
struct Selector {
    std::string key;
    int offset = 1;
    bool legal = true;  // false when the key lies beyond "\xff"

    static Selector make(std::string_view key, bool or_equal, int offset);
};

struct RangeRequest {
    Selector begin;
    Selector end;
    int limit;
    int target_bytes;
    int mode;
    int iteration;
    bool snapshot;
    bool reverse;
};

class Transaction final : public RefCounted {
public:
    explicit Transaction(Ref<Database> db);

    Future* get(std::string_view key, bool snapshot);
    Future* get_key(const Selector& selector, bool snapshot);
    Future* get_range(RangeRequest request);
    Future* get_read_version();
    void set(std::string_view key, std::string_view value);
    void clear(std::string_view key);
    void clear_range(std::string_view begin, std::string_view end);
    int add_conflict_range(std::string_view begin, std::string_view end, FDBConflictRangeType type);
    Future* commit();
    Future* on_error(int code);
    int64_t committed_version() const { return committed_version_.load(); }
    int set_option(FDBTransactionOption option, const uint8_t* value, int length);
    void reset();
    void cancel();
    // Drops the caller's handle; pending futures fail with 1025.
    void destroy();

    FDBTransaction* handle() { return reinterpret_cast<FDBTransaction*>(this); }
    static Transaction* from(FDBTransaction* t) { return reinterpret_cast<Transaction*>(t); }

private:
    ~Transaction() override;

    // Holds mu_. Futures failed under it are failed when it is let go; their
    // callbacks run on the network thread, never on a caller's thread inside
    // cancel, reset or destroy.
    class Guard;

    // --- caller's thread, under mu_ ---
    // 0 when an operation may start now, else the error it fails with.
    int admit_locked();
    // A new future registered as pending on this transaction.
    Ref<Future> pending_locked(Future::Kind kind);
    // Fails every pending future but `except` with `code` (once unlocked).
    void fail_pending_locked(const Future* except, int code = err::transaction_cancelled);
    // When the TIMEOUT option ends the transaction; none without one.
    std::optional<Clock::time_point> deadline_locked() const;
    // Makes sure the network times the transaction out at its deadline, if
    // it has one: the client's timer, which fails whatever is pending then.
    void arm_timeout_locked();
    // The timer of `era` ran out: the transaction is timed out (1031) and
    // what is pending fails so, unless it was reset or given another
    // timeout since, or already cancelled.
    void time_out(uint64_t era);
    // Fails `f` on the network thread with the stored mutation error, if
    // any, else with `refused`.
    void post_refusal(const Ref<Future>& f, int refused);
    // When the last answer the latency model keeps back for a pending future
    // of this transaction comes; none when no answer is kept back. Takes mu_.
    std::optional<Clock::time_point> last_answer_due();
    // Queues `work` for `kind`, or the admission error.
    template <class Work>
    Future* start(Future::Kind kind, Work work);
    template <class Work>
    void mutate(Work work);

    // --- network thread ---
    std::expected<void, int> ensure_snapshot();
    // Checks the store may be read now: age, injected faults.
    std::expected<void, int> touch_store();
    std::expected<std::string, int> resolve(const Selector& s);
    void add_read(std::string begin, std::string end);
    void add_write(std::string begin, std::string end);
    void defer(int code);
    void clear_state();
    void do_get(Future& f, const std::string& key, bool snapshot);
    void do_get_key(Future& f, const Selector& s, bool snapshot);
    void do_get_range(Future& f, const RangeRequest& r);
    void do_get_read_version(Future& f);
    void do_set(const std::string& key, const std::string& value);
    void do_clear_range(const std::string& begin, const std::string& end, bool single_key);
    int do_commit();
    // Puts this commit in flight on the database (unknown_plan's 'f') and
    // gives 1039, or the error that kept it from being sent.
    int send_in_flight();
    int commit_stored(bool has_reads, int64_t& version);
    void do_on_error(const Ref<Future>& f, int code);

    // What the timer of the TIMEOUT reaches: the transaction, until the
    // caller lets it go (destroy), so that the timer keeps neither it nor its
    // database.
    struct TimeoutTarget final : RefCounted {
        std::mutex mu;
        Transaction* transaction;
        explicit TimeoutTarget(Transaction* t) : transaction(t) {}
    };

    const Ref<Database> db_;

    // Caller side, guarded by mu_.
    std::mutex mu_;
    int cancelled_ = 0;  // 1025 or 1031 once cancelled or timed out
    bool commit_outstanding_ = false;
    uint64_t commits_issued_ = 0;  // which commit commit_outstanding_ is about
    bool used_during_commit_ = false;
    std::vector<Ref<Future>> pending_;
    size_t prune_pending_at_ = 8;      // when to drop completed futures from pending_
    std::vector<std::pair<Ref<Future>, int>> doomed_;  // to fail so once mu_ is let go
    TxnOptions options_;
    Clock::time_point started_;
    uint64_t timeout_era_ = 0;  // a reset or a new TIMEOUT starts another
    bool timeout_armed_ = false;  // a timer runs for timeout_era_
    Ref<TimeoutTarget> timeout_target_;  // made by the first timer
    std::atomic<int64_t> committed_version_{-1};

    // Network thread.
    std::unique_ptr<Conn> conn_;  // holds the read snapshot while snapshot_
    bool snapshot_ = false;
    bool has_read_version_ = false;
    int64_t read_version_ = 0;
    Clock::time_point read_version_time_;
    WriteMap writes_;
    std::vector<KeyRange> reads_;
    std::vector<KeyRange> write_ranges_;
    int deferred_error_ = 0;
    int retries_ = 0;
    double backoff_ = 0.01;
};

}  // namespace korvel::engine
