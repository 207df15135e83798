/*
 * Runs a client-style transaction over a SQLite-backed store. Caller-thread methods lock the
 * transaction through Guard, pass admission (cancelled, timed out, used during a commit), register
 * a Future and post the work to the network thread. That thread owns the connection, the snapshot,
 * the write map and the read and write conflict ranges. Reads merge local writes over the
 * snapshot, and commits go through the Database, which may hold one commit "in flight" to land
 * later. Timeouts use a shared TimeoutTarget plus an era counter so old timers do nothing, fault
 * settings inject latency and errors, and on_error classifies a code and resets for the retry.
 */
#include "engine/transaction.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <random>

#include "engine/errors.h"
#include "engine/faults.h"
#include "engine/network.h"

namespace korvel::engine {

namespace {

using std::chrono::milliseconds;

// Longer keys are refused when set (key_too_large), and a single-key clear of one is dropped,
// since no stored key can be that long.
constexpr size_t kMaxKeySize = 10'000;
// A get with a key longer than this answers absent without touching the store.
constexpr size_t kMaxReadKeySize = kMaxKeySize + 8;
constexpr size_t kMaxValueSize = 100'000;
// A read version older than this window makes later reads, and commits that read, fail with
// transaction_too_old.
constexpr auto kReadWindow = Database::kReadWindow;
// Per-item bookkeeping counted into a transaction's size.
constexpr size_t kItemOverhead = 16;
// The single byte 0xff: keys at or above it are outside the legal range, except the metadata
// version key, which get answers as absent.
const std::string kMaxKey("\xff", 1);
const std::string kMetadataVersionKey("\xff/metadataVersion");

// Byte targets of one range-read batch per streaming mode (0: none).
int mode_bytes(int mode, int iteration) {
    // Iteration 1 gives 4096 and each step multiplies by 1.5 up to 69984 at iteration 8; iteration
    // 9 gives 80000, and 10 or more gives 120000.
    static constexpr int kIterator[] = {4096, 6144, 9216, 13824, 20736, 31104, 46656, 69984, 80000, 120000};
    switch (mode) {
        case FDB_STREAMING_MODE_ITERATOR:
            return kIterator[std::min(iteration, 10) - 1];
        case FDB_STREAMING_MODE_EXACT:
            // Zero means the mode sets no byte limit of its own.
            return 0;
        case FDB_STREAMING_MODE_SMALL:
            return 256;
        case FDB_STREAMING_MODE_MEDIUM:
            return 1000;
        case FDB_STREAMING_MODE_LARGE:
            return 4096;
        default:  // WANT_ALL, SERIAL
            return 80000;
    }
}

// The jitter of the retry back-off; network thread only.
double uniform01() {
    static std::mt19937_64 rng(std::random_device{}());
    // The top 53 bits of the 64-bit draw times 2^-53 give a value in [0, 1). The generator is a
    // shared static with no lock.
    return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

// Keys above 0xff, such as "\xff\x00", become "\xff", so cursor bounds and conflict ranges never
// pass the legal end.
std::string clamp_to_max(std::string key) {
    return key > kMaxKey ? kMaxKey : key;
}

// The client checks a range read's streaming parameters before the
// transaction sees the read: 0, or the error its future holds at once.
int range_parameter_error(const RangeRequest& r) {
    // Both 0 and -1 mean "no limit" for the row count and for the byte target.
    const bool no_limits = (r.limit == 0 || r.limit == -1) && (r.target_bytes == 0 || r.target_bytes == -1);
    // EXACT is checked first, so EXACT with limit 10 passes here even though other checks follow
    // for other modes. Negative limits below -1 are refused later, in do_get_range.
    if (r.mode == FDB_STREAMING_MODE_EXACT && no_limits) return err::exact_mode_without_limits;
    if (r.mode == FDB_STREAMING_MODE_ITERATOR) return r.iteration <= 0 ? err::client_invalid_operation : 0;
    if (r.mode < FDB_STREAMING_MODE_WANT_ALL || r.mode > FDB_STREAMING_MODE_SERIAL) {
        return err::client_invalid_operation;
    }
    return 0;
}

}  // namespace

// Legality is judged on the untruncated key, before the cut to kMaxKeySize + 1 bytes.
Selector Selector::make(std::string_view key, bool or_equal, int offset) {
    // No stored key is longer than the limit, so a longer selector key
    // selects the same as its first limit + 1 bytes.
    Selector s{std::string(key.substr(0, kMaxKeySize + 1)), offset, key <= kMaxKey};
    // or_equal is stored by appending a NUL. key + "\0" is the next key after key, so counting
    // keys below it equals counting keys up to key, and resolution only has to count "less than".
    if (or_equal) s.key.push_back('\0');
    return s;
}

// Starts from the database's default options, and the timeout clock starts here (reset restarts
// it).
Transaction::Transaction(Ref<Database> db) : db_(std::move(db)), options_(db_->defaults()), started_(Clock::now()) {}

Transaction::~Transaction() {
    // A connection still held goes back to the database's pool.
    if (conn_) db_->give_back(std::move(conn_));
}

// Scoped lock on mu_. Futures that fail_pending_locked queued in doomed_ are failed only after the
// unlock, so nothing a failing future triggers runs while the transaction's mutex is held.
class Transaction::Guard {
public:
    explicit Guard(Transaction& t) : t_(t), lock_(t.mu_) {}
    ~Guard() {
        std::vector<std::pair<Ref<Future>, int>> doomed = std::move(t_.doomed_);
        // The moved-from vector is cleared explicitly so doomed_ is known to be empty for the next
        // Guard.
        t_.doomed_.clear();
        lock_.unlock();
        for (auto& [f, code] : doomed) f->fail_from_caller(code);
    }

private:
    Transaction& t_;
    std::unique_lock<std::mutex> lock_;
};

// ---------------------------------------------------------------------------
// Caller's thread

int Transaction::admit_locked() {
    // Once a call arrives during a commit, the flag sticks: every later call is refused with
    // used_during_commit until reset.
    if (used_during_commit_) return err::used_during_commit;
    if (commit_outstanding_) {
        used_during_commit_ = true;
        return err::used_during_commit;
    }
    // The timeout is also checked at admission, so a call after the deadline cancels the
    // transaction and fails every pending future even if the timer has not fired yet.
    if (cancelled_ == 0 && options_.timeout_ms > 0 && Clock::now() - started_ > milliseconds(options_.timeout_ms)) {
        cancelled_ = err::transaction_timed_out;
        fail_pending_locked(nullptr, err::transaction_timed_out);
    }
    // Zero admits the call; otherwise the sticky cancel code is returned.
    return cancelled_;
}

std::optional<Clock::time_point> Transaction::deadline_locked() const {
    if (options_.timeout_ms <= 0) return std::nullopt;
    // A timeout too far off to add to the clock never comes.
    if (options_.timeout_ms >= std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - started_).count()) {
        return std::nullopt;
    }
    return started_ + milliseconds(options_.timeout_ms);
}

// At most one timer is armed per era. The posted task holds the TimeoutTarget, not the
// transaction, so after destroy nulls the target a late timer finds nothing.
void Transaction::arm_timeout_locked() {
    if (timeout_armed_) return;
    const std::optional<Clock::time_point> deadline = deadline_locked();
    if (!deadline) return;
    timeout_armed_ = true;
    if (!timeout_target_) timeout_target_ = make_ref<TimeoutTarget>(this);
    // The era is captured when armed. A reset or a new TIMEOUT option bumps timeout_era_, so
    // time_out ignores this timer.
    network::post_at(*deadline, [target = timeout_target_, era = timeout_era_] {
        std::lock_guard lock(target->mu);
        if (target->transaction != nullptr) target->transaction->time_out(era);
    });
}

void Transaction::time_out(uint64_t era) {
    Guard lock(*this);
    // Ignored if the era has moved on or the transaction is already cancelled, so an earlier
    // cancel code is never overwritten.
    if (era != timeout_era_ || cancelled_ != 0) return;
    cancelled_ = err::transaction_timed_out;
    fail_pending_locked(nullptr, err::transaction_timed_out);
}

Ref<Future> Transaction::pending_locked(Future::Kind kind) {
    // Ready futures are dropped only when the list reaches the threshold. Example: 8 pending with
    // 5 ready leaves 3, and the next prune waits for 8 again; 20 still pending moves it to 40.
    if (pending_.size() >= prune_pending_at_) {
        std::erase_if(pending_, [](const Ref<Future>& f) { return f->is_ready(); });
        // Many futures still pending: look again only once their number doubled.
        prune_pending_at_ = std::max<size_t>(8, 2 * pending_.size());
    }
    auto f = make_ref<Future>(kind);
    pending_.push_back(f);
    // Each new pending future makes sure the timeout timer is running for this era.
    arm_timeout_locked();
    return f;
}

// Gives the latest answer_due among pending futures, or nullopt if none has one. A read-only
// commit uses it to answer after the reads issued before it.
std::optional<Clock::time_point> Transaction::last_answer_due() {
    Guard lock(*this);
    std::optional<Clock::time_point> last;
    for (const Ref<Future>& f : pending_) {
        if (auto due = f->answer_due(); due && (!last || *due > *last)) last = due;
    }
    return last;
}

// Every pending future except `except` moves to doomed_ with the code, to be failed when the
// enclosing Guard unlocks; `except` stays pending.
void Transaction::fail_pending_locked(const Future* except, int code) {
    std::vector<Ref<Future>> pending = std::move(pending_);
    pending_.clear();
    for (Ref<Future>& f : pending) {
        if (f.get() == except) {
            pending_.push_back(std::move(f));
        } else {
            doomed_.emplace_back(std::move(f), code);
        }
    }
}

// The failure is delivered from the network thread, where deferred_error_ lives, so a stored
// mutation error takes precedence over the admission code.
void Transaction::post_refusal(const Ref<Future>& f, int refused) {
    // A stored mutation error is reported before anything else.
    network::post([self = Ref<Transaction>(this), f, refused] {
        f->fail(self->deferred_error_ != 0 ? self->deferred_error_ : refused);
    });
}

// Admission and registration happen under the lock. A refused future is never added to pending_,
// so timeouts and cancels do not touch it. Accepted work is posted with the deadline computed at
// issue.
template <class Work>
Future* Transaction::start(Future::Kind kind, Work work) {
    Ref<Future> f;
    int refused;
    std::optional<Clock::time_point> deadline;
    {
        Guard lock(*this);
        refused = admit_locked();
        f = refused ? make_ref<Future>(kind) : pending_locked(kind);
        deadline = deadline_locked();
    }
    if (refused) {
        post_refusal(f, refused);
    } else {
        // Fault-injected latency is attached to the future before the work runs, and
        // last_answer_due reports it.
        f->delay_answer(db_->faults().config().latency);
        network::post([self = Ref<Transaction>(this), f, deadline, work = std::move(work)] {
            // A future already failed by timeout, cancel or on_error is not worked on.
            if (f->is_ready()) return;
            WaitBound bound(deadline);
            work(*self, *f);
        });
    }
    Future* raw = f.get();
    // The caller gets a raw pointer carrying its own reference, separate from the Ref held here
    // and by the posted task.
    raw->add_ref();  // the caller's handle
    return raw;
}

template <class Work>
void Transaction::mutate(Work work) {
    int refused;
    {
        Guard lock(*this);
        refused = admit_locked();
    }
    if (refused == err::used_during_commit) {
        network::post_quiet([self = Ref<Transaction>(this)] { self->defer(err::used_during_commit); });
    } else if (refused == 0) {
        network::post_quiet([self = Ref<Transaction>(this), work = std::move(work)] { work(*self); });
    }
}

Future* Transaction::get(std::string_view key, bool snapshot) {
    // The key is copied into an owned string because the string_view need not outlive this call.
    return start(Future::Kind::kValue,
                 [key = std::string(key), snapshot](Transaction& t, Future& f) { t.do_get(f, key, snapshot); });
}

Future* Transaction::get_key(const Selector& s, bool snapshot) {
    return start(Future::Kind::kKey, [s, snapshot](Transaction& t, Future& f) { t.do_get_key(f, s, snapshot); });
}

Future* Transaction::get_range(RangeRequest request) {
    // Bad streaming parameters fail the future before admission and before any posting, so it is
    // ready when returned and the transaction is not touched.
    if (int refused = range_parameter_error(request)) {
        auto f = make_ref<Future>(Future::Kind::kKeyValues);
        f->fail(refused);
        f->add_ref();  // the caller's handle
        return f.get();
    }
    return start(Future::Kind::kKeyValues,
                 [r = std::move(request)](Transaction& t, Future& f) { t.do_get_range(f, r); });
}

Future* Transaction::get_read_version() {
    return start(Future::Kind::kInt64, [](Transaction& t, Future& f) { t.do_get_read_version(f); });
}

void Transaction::set(std::string_view key, std::string_view value) {
    mutate([key = std::string(key), value = std::string(value)](Transaction& t) { t.do_set(key, value); });
}

void Transaction::clear(std::string_view key) {
    // A single-key clear is the range [key, key_after(key)) with the single_key flag, so an
    // oversized key is ignored rather than refused.
    mutate([key = std::string(key)](Transaction& t) { t.do_clear_range(key, key_after(key), true); });
}

void Transaction::clear_range(std::string_view begin, std::string_view end) {
    mutate(
        [begin = std::string(begin), end = std::string(end)](Transaction& t) { t.do_clear_range(begin, end, false); });
}

int Transaction::add_conflict_range(std::string_view begin, std::string_view end, FDBConflictRangeType type) {
    // Argument errors are returned to the caller at once. An empty range returns 0 without going
    // through admission.
    if (type != FDB_CONFLICT_RANGE_TYPE_READ && type != FDB_CONFLICT_RANGE_TYPE_WRITE) return err::invalid_option;
    if (begin > kMaxKey || end > kMaxKey) return err::key_outside_legal_range;
    if (begin > end) return err::inverted_range;
    if (begin == end) return 0;
    {
        Guard lock(*this);
        if (int refused = admit_locked()) return refused;
    }
    // The range is recorded on the network thread, which owns reads_ and write_ranges_.
    network::post([self = Ref<Transaction>(this), b = std::string(begin), e = std::string(end), type]() mutable {
        if (type == FDB_CONFLICT_RANGE_TYPE_READ) {
            self->add_read(std::move(b), std::move(e));
        } else {
            self->add_write(std::move(b), std::move(e));
        }
    });
    return 0;
}

// commits_issued_ numbers each accepted commit, so an answer only clears commit_outstanding_ if no
// reset and newer commit came after it.
Future* Transaction::commit() {
    Ref<Future> f;
    int refused;
    uint64_t attempt = 0;
    std::optional<Clock::time_point> deadline;
    {
        Guard lock(*this);
        refused = admit_locked();
        if (refused) {
            f = make_ref<Future>(Future::Kind::kVoid);
        } else {
            f = pending_locked(Future::Kind::kVoid);
            commit_outstanding_ = true;
            attempt = ++commits_issued_;
        }
        deadline = deadline_locked();
    }
    if (refused) {
        // Whatever its end, a commit lands the one in flight before it.
        network::post([db = db_, deadline] {
            WaitBound bound(deadline);
            db->land_in_flight();
        });
        post_refusal(f, refused);
    } else {
        network::post([self = Ref<Transaction>(this), f, attempt, deadline] {
            // Every wait of the commit, the landing's too, ends at the
            // transaction's timeout.
            WaitBound bound(deadline);
            // Read-only: nothing goes to the cluster; the answer comes once
            // the reads issued before it have been answered.
            const bool read_only = self->writes_.empty() && self->write_ranges_.empty();
            // The commit in flight when this one was sent lands right after
            // it, before its answer; one this commit puts in flight waits.
            std::optional<InFlightCommit> landing = self->db_->take_in_flight();
            // A commit whose future already failed (timeout, cancel) does no store work, but the
            // in-flight commit taken above still lands.
            const int code = f->is_ready() ? 0 : self->do_commit();
            if (landing) self->db_->land(*landing);
            auto answer = [self, f, attempt, code] {
                {
                    // The commit is over when its answer comes; a commit
                    // issued after a reset is still outstanding.
                    Guard lock(*self);
                    if (self->commits_issued_ == attempt) self->commit_outstanding_ = false;
                }
                if (code != 0) {
                    f->fail(code);
                } else {
                    f->complete(Payload());
                }
            };
            // A read-only commit answers when the last pending read is due, or at once if there is
            // none. A commit that writes waits one more configured latency from now.
            const std::optional<Clock::time_point> due =
                read_only ? self->last_answer_due() : Clock::now() + self->db_->faults().config().latency;
            if (!due || *due <= Clock::now()) {
                answer();
            } else {
                // After the answers due at the same time, queued before.
                network::post_at(*due, std::move(answer));
            }
        });
    }
    f->add_ref();
    return f.get();
}

// on_error skips admission, so it runs even after a cancel or timeout; do_on_error reports that
// state itself.
Future* Transaction::on_error(int code) {
    Ref<Future> f;
    {
        Guard lock(*this);
        f = pending_locked(Future::Kind::kVoid);
    }
    network::post([self = Ref<Transaction>(this), f, code] {
        if (!f->is_ready()) self->do_on_error(f, code);
    });
    f->add_ref();
    return f.get();
}

int Transaction::set_option(FDBTransactionOption option, const uint8_t* value, int length) {
    Guard lock(*this);
    // The listed option codes are accepted and have no effect here.
    switch (static_cast<int>(option)) {
        case 20:
        case 30:
        case 51:
        case 201:
        case 301:
        case 302:
        case 303:
        case 600:
        case 601:
        case 700:
        case 701:
        case 702:
        case 712:
        case 1100:
            return 0;
        case 500: {  // TIMEOUT: measured from the start still, by a timer of its own
            const int code = set_txn_option(options_, static_cast<int>(option), value, length);
            if (code == 0) {
                // Bumping the era disarms the old timer. A new one is armed only if futures are
                // pending; otherwise the next pending_locked arms it.
                ++timeout_era_;
                timeout_armed_ = false;
                if (!pending_.empty()) arm_timeout_locked();
            }
            return code;
        }
        default:
            return set_txn_option(options_, static_cast<int>(option), value, length);
    }
}

// Caller-side state is reset under the lock. The network-owned state (connection, writes, ranges,
// retry count and back-off) is reset by a task on the network thread.
void Transaction::reset() {
    {
        Guard lock(*this);
        // Everything issued before the reset is failed when the Guard unlocks.
        fail_pending_locked(nullptr);
        cancelled_ = 0;
        commit_outstanding_ = false;
        used_during_commit_ = false;
        options_ = db_->defaults();
        started_ = Clock::now();
        ++timeout_era_;
        timeout_armed_ = false;
        // -1 marks "no committed version", the same value a read-only commit sets.
        committed_version_ = -1;
    }
    network::post([self = Ref<Transaction>(this)] {
        self->clear_state();
        self->retries_ = 0;
        self->backoff_ = 0.01;
    });
}

// The cancel code sticks until reset. Every pending future fails, and later calls are refused
// through admit_locked.
void Transaction::cancel() {
    Guard lock(*this);
    cancelled_ = err::transaction_cancelled;
    fail_pending_locked(nullptr);
}

// Cancels and fails everything, then unlinks the timer target under its own mutex, so a timer task
// either finishes first or sees nullptr.
void Transaction::destroy() {
    Ref<TimeoutTarget> target;
    {
        Guard lock(*this);
        cancelled_ = err::transaction_cancelled;
        fail_pending_locked(nullptr);
        target = timeout_target_;
    }
    if (target) {
        // A timer still to come finds nothing to time out.
        std::lock_guard lock(target->mu);
        target->transaction = nullptr;
    }
    // The snapshot is let go by the network's work, which owns it.
    network::post_or_run([self = Ref<Transaction>(this)] { self->clear_state(); });
    // Drops the caller's reference. The posted task holds its own Ref, so the object lives until
    // clear_state has run.
    release();
}

// ---------------------------------------------------------------------------
// Network thread

void Transaction::clear_state() {
    // Gives the connection back to the pool, which also drops the snapshot held on it.
    if (conn_) db_->give_back(std::move(conn_));
    snapshot_ = false;
    has_read_version_ = false;
    writes_.reset();
    reads_.clear();
    write_ranges_.clear();
    deferred_error_ = 0;
}

void Transaction::defer(int code) {
    // Only the first error is kept; later ones are ignored.
    if (deferred_error_ == 0) deferred_error_ = code;
}

void Transaction::add_read(std::string begin, std::string end) {
    // Empty and inverted ranges are not recorded.
    if (begin < end) reads_.push_back({std::move(begin), std::move(end)});
}

void Transaction::add_write(std::string begin, std::string end) {
    if (begin < end) write_ranges_.push_back({std::move(begin), std::move(end)});
}

// Takes a pooled connection if none is held, begins a read transaction on it and reads the stored
// version through read_meta. On failure the read transaction is ended and the store code is mapped
// to a client error.
std::expected<void, int> Transaction::ensure_snapshot() {
    if (snapshot_) return {};
    if (!conn_) {
        auto c = db_->acquire();
        if (!c) return std::unexpected(c.error());
        conn_ = std::move(*c);
    }
    int64_t version = 0;
    int rc = conn_->run(conn_->begin_read);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(conn_->read_meta);
        if (rc == SQLITE_ROW) {
            version = sqlite3_column_int64(conn_->read_meta, 0);
            rc = SQLITE_OK;
        }
        // The statement is reset even after an error, so it can be stepped again on the next
        // snapshot.
        sqlite3_reset(conn_->read_meta);
    }
    if (rc != SQLITE_OK) {
        conn_->end_transaction();
        return std::unexpected(client_code(rc, false));
    }
    snapshot_ = true;
    // A transaction keeps its first read version: conflicts are checked from
    // it even if a later snapshot had to be taken.
    if (!has_read_version_) {
        has_read_version_ = true;
        read_version_ = version;
        read_version_time_ = Clock::now();
    }
    return {};
}

std::expected<void, int> Transaction::touch_store() {
    // Reads need a snapshot. Its first read version must be younger than kReadWindow, and the
    // fault roll can still inject transaction_too_old.
    if (auto s = ensure_snapshot(); !s) return s;
    if (Clock::now() - read_version_time_ > kReadWindow) return std::unexpected(err::transaction_too_old);
    if (db_->faults().roll(db_->faults().config().too_old)) return std::unexpected(err::transaction_too_old);
    return {};
}

std::expected<std::string, int> Transaction::resolve(const Selector& s) {
    // Forward selectors (offset >= 1) scan up from s.key, skipping offset - 1 rows. Others scan
    // down from below s.key, skipping -offset rows. Example with keys a, b, c and key "b": offset
    // 1 gives "b", 2 gives "c", 3 runs out to "\xff"; 0 gives "a", -1 gives "".
    const bool forward = s.offset >= 1;
    // A forward selector from 0xff or above resolves to "\xff" without reading the store.
    if (forward && s.key >= kMaxKey) return kMaxKey;
    Cursor cursor(*conn_, writes_, forward ? s.key : std::string(), forward ? kMaxKey : clamp_to_max(s.key), !forward,
                  false);
    int64_t skip = forward ? int64_t{s.offset} - 1 : -int64_t{s.offset};
    Row row;
    while (true) {
        auto more = cursor.next(row);
        if (!more) return std::unexpected(more.error());
        if (!*more) return forward ? kMaxKey : std::string();
        if (skip-- == 0) return std::string(row.key);
    }
}

// Local writes answer first. A key set or cleared in this transaction adds no read conflict and
// does not open a snapshot.
void Transaction::do_get(Future& f, const std::string& key, bool snapshot) {
    if (deferred_error_ != 0) {
        f.fail(deferred_error_);
        return;
    }
    Payload p;
    if (key >= kMaxKey) {
        if (key != kMetadataVersionKey) {
            f.fail(err::key_outside_legal_range);
            return;
        }
    } else if (key.size() <= kMaxReadKeySize) {
        const std::string* written = nullptr;
        switch (writes_.find(key, &written)) {
            case WriteMap::State::kSet:
                p.present = true;
                p.bytes.assign(*written);
                break;
            case WriteMap::State::kCleared:
                break;
            case WriteMap::State::kUntouched: {
                if (auto ok = touch_store(); !ok) {
                    f.fail(ok.error());
                    return;
                }
                sqlite3_stmt* st = conn_->get;
                bind_bytes(st, 1, key);
                int rc = sqlite3_step(st);
                if (rc == SQLITE_ROW) {
                    p.present = true;
                    p.bytes.assign(column_bytes(st, 0));
                }
                sqlite3_reset(st);
                // Only ROW and DONE are answers; any other code fails the read after the statement
                // has been reset.
                if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
                    f.fail(client_code(rc, false));
                    return;
                }
                if (!snapshot) add_read(key, key_after(key));
                db_->faults().after_store_get();
                break;
            }
        }
    }
    f.complete(std::move(p));
}

// The conflict range covers every key the selector counted over: from the smaller of its key and
// the result up to just past the larger, clamped to "\xff". Example: key "b" resolving to "d"
// covers "b" through "d".
void Transaction::do_get_key(Future& f, const Selector& s, bool snapshot) {
    if (deferred_error_ != 0) {
        f.fail(deferred_error_);
        return;
    }
    // An illegal selector key is refused before touching the store.
    if (!s.legal) {
        f.fail(err::key_outside_legal_range);
        return;
    }
    if (auto ok = touch_store(); !ok) {
        f.fail(ok.error());
        return;
    }
    auto resolved = resolve(s);
    if (!resolved) {
        f.fail(resolved.error());
        return;
    }
    if (!snapshot) {
        const std::string& lo = std::min(*resolved, s.key);
        add_read(lo, clamp_to_max(key_after(std::max(*resolved, s.key))));
    }
    Payload p;
    p.bytes.assign(*resolved);
    f.complete(std::move(p));
}

void Transaction::do_get_range(Future& f, const RangeRequest& r) {
    if (deferred_error_ != 0) {
        f.fail(deferred_error_);
        return;
    }
    if (!r.begin.legal || !r.end.legal) {
        f.fail(err::key_outside_legal_range);
        return;
    }
    if (r.limit < -1 || r.target_bytes < -1) {
        f.fail(err::range_limits_invalid);
        return;
    }
    // Offset checks come first, so this shortcut answers an empty range without a snapshot and
    // adds no conflict range.
    if (r.begin.offset >= r.end.offset && r.begin.key >= r.end.key) {
        // Empty whatever the keys are: nothing read, nothing to conflict on.
        f.complete(Payload());
        return;
    }
    // Non-positive limits (0, -1) mean no row cap.
    const int64_t row_limit = r.limit > 0 ? r.limit : INT64_MAX;
    int64_t byte_limit = mode_bytes(r.mode, r.iteration);
    // A positive target narrows the mode's bytes, or becomes the limit in EXACT mode. Example:
    // MEDIUM (1000) with target 500 gives 500; EXACT without a target ends as INT64_MAX.
    if (r.target_bytes > 0)
        byte_limit = byte_limit > 0 ? std::min<int64_t>(byte_limit, r.target_bytes) : r.target_bytes;
    if (byte_limit == 0) byte_limit = INT64_MAX;

    if (auto ok = touch_store(); !ok) {
        f.fail(ok.error());
        return;
    }
    // Bounds: a first-greater-or-equal selector bounds the range by its own key.
    auto bound = [this](const Selector& s) -> std::expected<std::string, int> {
        // An offset-1 selector (first key >= s.key) bounds the range at its own key, so no store
        // scan is needed for it.
        return s.offset == 1 ? clamp_to_max(s.key) : resolve(s);
    };
    auto begin = bound(r.begin);
    // If begin failed, end takes its error so the single check below reports it.
    auto end = begin ? bound(r.end) : begin;
    if (!end) {
        f.fail(end.error());
        return;
    }
    // What the answer depends on: the rows between the resolved bounds, and
    // the keys each selector counted over between its own key and where it
    // resolved (a selector counting backwards from a key past the other
    // bound depends on the keys up to that key too).
    const std::string begin_key = clamp_to_max(r.begin.key);
    const std::string end_key = clamp_to_max(r.end.key);
    std::string conflict_lo = std::min({*begin, *end, begin_key, end_key});
    std::string conflict_hi = std::max({*begin, *end, begin_key, end_key});

    int64_t row_cap = row_limit;
    bool short_batch = db_->faults().roll(db_->faults().config().short_batch);
    // The short-batch fault caps the rows at 1 + below(3), on top of any real limit.
    if (short_batch) row_cap = std::min<int64_t>(row_cap, 1 + static_cast<int64_t>(db_->faults().below(3)));

    Payload p;
    bool more = false;
    if (*begin < *end) {
        constexpr int64_t kReserveCap = 256 * 1024;
        // The reserve is capped at 256 KiB plus 256 whatever the byte limit, so an unlimited read
        // does not reserve huge buffers.
        p.bytes.reserve(static_cast<size_t>(std::min(byte_limit, kReserveCap)) + 256);
        Cursor cursor(*conn_, writes_, *begin, *end, r.reverse, true);
        int64_t rows = 0;
        int64_t bytes = 0;
        Row row;
        while (true) {
            auto got = cursor.next(row);
            if (!got) {
                f.fail(got.error());
                return;
            }
            if (!*got) break;
            // Offsets now, pointers once the arena stops moving.
            size_t at = p.bytes.size();
            p.bytes.append(row.key);
            p.bytes.append(row.value);
            // Offsets into p.bytes are stored as pointers here. Appending may reallocate the
            // buffer, so they become real pointers only after the loop.
            p.rows.push_back(FDBKeyValue{reinterpret_cast<const uint8_t*>(at), static_cast<int>(row.key.size()),
                                         reinterpret_cast<const uint8_t*>(at + row.key.size()),
                                         static_cast<int>(row.value.size())});
            ++rows;
            // Each row counts key plus value plus 8. The check comes after adding, so a batch can
            // pass the byte limit by one row. Example: limit 256, rows of 118 bytes: 118, 236,
            // then 354 stops after three rows.
            bytes += static_cast<int64_t>(row.key.size() + row.value.size()) + 8;
            if (rows >= row_cap || bytes >= byte_limit) {
                // A short batch that hit its cap always reports more. Otherwise one extra row is
                // peeked, and a peek error counts as more.
                more = (short_batch && rows == row_cap) || cursor.next(row).value_or(true);
                break;
            }
        }
    }
    // Turns the stored offsets into pointers into the final buffer; p.bytes is not appended to
    // after this.
    const uint8_t* base = p.bytes.data();
    for (FDBKeyValue& kv : p.rows) {
        kv.key = base + reinterpret_cast<uintptr_t>(kv.key);
        kv.value = base + reinterpret_cast<uintptr_t>(kv.value);
    }
    if (!r.snapshot) {
        // Cut short, the answer does not depend on the rows past the last one
        // returned, as long as the far bound cannot move back over it: an end
        // counting forwards (or a begin counting backwards, for a reverse
        // read) only moves away from the rows returned. The near selector still
        // counts over the keys up to its own key.
        if (more) {
            // more is only set after at least one row was appended, so rows is not empty here.
            const FDBKeyValue& last = p.rows.back();
            std::string_view last_key(reinterpret_cast<const char*>(last.key), last.key_length);
            if (!r.reverse && r.end.offset >= 1) {
                conflict_hi = std::max(key_after(last_key), begin_key);
            } else if (r.reverse && r.begin.offset <= 1) {
                conflict_lo = std::min(std::string(last_key), end_key);
            }
        }
        add_read(std::move(conflict_lo), std::move(conflict_hi));
    }
    p.more = more;
    f.complete(std::move(p));
}

void Transaction::do_get_read_version(Future& f) {
    if (deferred_error_ != 0) {
        f.fail(deferred_error_);
        return;
    }
    // Asking for the read version opens a snapshot if none was taken yet. The version reported is
    // the first one the transaction took.
    if (!has_read_version_) {
        if (auto ok = ensure_snapshot(); !ok) {
            f.fail(ok.error());
            return;
        }
    }
    Payload p;
    p.int64 = read_version_;
    f.complete(std::move(p));
}

void Transaction::do_set(const std::string& key, const std::string& value) {
    if (key >= kMaxKey) {
        // Bad sets become deferred errors, reported by the next read or commit, since a mutation
        // returns nothing to its caller.
        defer(err::key_outside_legal_range);
    } else if (key.size() > kMaxKeySize) {
        defer(err::key_too_large);
    } else if (value.size() > kMaxValueSize) {
        defer(err::value_too_large);
    } else {
        writes_.set(key, value);
        add_write(key, key_after(key));
    }
}

void Transaction::do_clear_range(const std::string& begin, const std::string& end, bool single_key) {
    if (single_key) {
        if (begin >= kMaxKey) {
            defer(err::key_outside_legal_range);
            return;
        }
        // A single key too long to be stored cannot exist, so its clear is dropped with no error
        // and no write range.
        if (begin.size() > kMaxKeySize) return;
    } else if (begin > kMaxKey || end > kMaxKey) {
        defer(err::key_outside_legal_range);
        return;
    } else if (begin > end) {
        defer(err::inverted_range);
        return;
    } else if (begin == end) {
        return;
    }
    writes_.clear_range(begin, end);
    add_write(begin, end);
}

int Transaction::do_commit() {
    // Checks run in order: a deferred error, then the database's own error, then the read-only
    // shortcut, which skips the size, age and fault checks.
    if (deferred_error_ != 0) return deferred_error_;
    if (db_->error() != 0) return db_->error();
    if (writes_.empty() && write_ranges_.empty()) {
        // Read-only: nothing to check, nothing to write.
        committed_version_ = -1;
        db_->faults().after_read_only_commit();
        return 0;
    }
    coalesce(reads_);
    coalesce(write_ranges_);
    // Size counts every set, clear, read range and write range, each plus kItemOverhead. Example:
    // setting "ab" to "xyz" adds 2 + 3 + 16 = 21, before its write range.
    size_t size = 0;
    for (const auto& [k, v] : writes_.sets()) size += k.size() + v.size() + kItemOverhead;
    for (const auto& [b, e] : writes_.clears()) size += b.size() + e.size() + kItemOverhead;
    for (const KeyRange& r : reads_) size += r.begin.size() + r.end.size() + kItemOverhead;
    for (const KeyRange& r : write_ranges_) size += r.begin.size() + r.end.size() + kItemOverhead;
    int64_t size_limit;
    {
        Guard lock(*this);
        size_limit = options_.size_limit;
    }
    if (static_cast<int64_t>(size) > size_limit) return err::transaction_too_large;

    const bool has_reads = !reads_.empty();
    // The read-version age only matters when there are reads to check.
    if (has_reads && has_read_version_ && Clock::now() - read_version_time_ > kReadWindow) {
        return err::transaction_too_old;
    }
    Faults& faults = db_->faults();
    if (has_reads && faults.roll(faults.config().conflict)) return err::not_committed;
    // A planned outcome overrides the random rolls. 'f' puts the commit in flight, 'u' fails it
    // unapplied, and 'a' applies it and then reports an unknown result.
    const char planned = faults.planned_commit();
    const bool by_plan = planned != '\0';
    if (planned == 'f') return send_in_flight();
    if (by_plan ? planned == 'u' : faults.roll(faults.config().unknown_unapplied)) {
        return err::commit_unknown_result;
    }

    int64_t version = 0;
    if (int code = commit_stored(has_reads, version)) {
        // If the store commit fails under plan 'a', the plan is withdrawn.
        if (planned == 'a') faults.unplan_commit();
        return code;
    }
    // The version only changes after a durable store commit; a failed commit keeps the old value.
    committed_version_ = version;
    faults.after_durable_commit();
    if (by_plan ? planned == 'a' : faults.roll(faults.config().unknown_applied)) return err::commit_unknown_result;
    return 0;
}

// The commit is handed to the database to land later, with a copy of the writes and ranges. This
// commit's caller sees cluster_version_changed.
int Transaction::send_in_flight() {
    // The client takes a read version for a commit that reads and has none
    // yet: the reads are checked from there when the commit lands. (A
    // commit that goes through at once takes it under the write lock, where
    // no later commit can meet its reads.)
    if (!reads_.empty() && !has_read_version_) {
        if (auto ok = ensure_snapshot(); !ok) {
            // On failure the plan is withdrawn before the error is returned.
            db_->faults().unplan_commit();
            return ok.error();
        }
    }
    InFlightCommit commit{writes_, reads_, write_ranges_, std::nullopt, read_version_time_};
    // A read version is attached only when there are reads to check at landing.
    if (!reads_.empty()) commit.read_version = read_version_;
    db_->put_in_flight(std::move(commit));
    return err::cluster_version_changed;
}

int Transaction::commit_stored(bool has_reads, int64_t& version) {
    // Commit does not reset: later reads still read at the read version, so
    // the snapshot stays open and the write takes a connection of its own.
    std::unique_ptr<Conn> writer;
    // The held connection is used for the write only if it has no open snapshot; otherwise a
    // second connection is taken, so the snapshot stays readable.
    if (conn_ && !snapshot_) {
        writer = std::move(conn_);
    } else {
        auto acquired = db_->acquire();
        if (!acquired) return acquired.error();
        writer = std::move(*acquired);
    }
    // Back to the pool however the commit ends; an unfinished write is rolled back.
    struct GiveBack {
        Database& db;
        std::unique_ptr<Conn>& conn;
        ~GiveBack() { db.give_back(std::move(conn)); }
    } give_back{*db_, writer};
    std::optional<int64_t> read_version;
    if (has_reads && has_read_version_) read_version = read_version_;
    return db_->store_commit(*writer, {writes_, reads_, write_ranges_, read_version}, version);
}

// Order: a cancel or timeout fails the future; then the retry limit is checked before counting
// (limit 0 fails at once, limit 2 allows two retries); a zero code is invalid; kFail cancels the
// transaction; anything else resets and waits.
void Transaction::do_on_error(const Ref<Future>& f, int code) {
    TxnOptions options;
    int cancelled;
    {
        Guard lock(*this);
        // The timeout is checked here as well, because on_error skipped admit_locked.
        if (options_.timeout_ms > 0 && Clock::now() - started_ > milliseconds(options_.timeout_ms) && cancelled_ == 0) {
            cancelled_ = err::transaction_timed_out;
        }
        cancelled = cancelled_;
        options = options_;
    }
    if (cancelled != 0) {
        f->fail(cancelled);
        return;
    }
    code = validated_code(code);
    if (options.retry_limit >= 0 && retries_ >= options.retry_limit) {
        f->fail(code);
        return;
    }
    // The count saturates at INT_MAX instead of overflowing.
    if (retries_ < INT_MAX) ++retries_;  // a retry loop may run for ever
    if (code == 0) {
        f->fail(err::client_invalid_operation);
        return;
    }
    RetryClass cls = retry_class(code);
    if (cls == RetryClass::kFail) {
        {
            // Cancelled: what was issued after the retry step fails too.
            Guard lock(*this);
            cancelled_ = err::transaction_cancelled;
            // The retry future itself stays pending; everything else issued fails with the cancel
            // code.
            fail_pending_locked(f.get());
        }
        f->fail(code);
        return;
    }
    // Reset for the retry: the writes, reads and options that do not persist,
    // keeping the retry count, the back-off and the timeout's start.
    clear_state();
    {
        Guard lock(*this);
        fail_pending_locked(f.get());
        used_during_commit_ = false;
        TxnOptions fresh = db_->defaults();
        fresh.timeout_ms = options_.timeout_ms;
        fresh.retry_limit = options_.retry_limit;
        fresh.max_retry_delay_ms = options_.max_retry_delay_ms;
        options_ = fresh;
    }
    const double max_delay = static_cast<double>(options.max_retry_delay_ms) / 1000.0;
    double delay = 0;
    if (cls == RetryClass::kBackoff) {
        // Jittered back-off: after a reset backoff_ is 0.01, so the first delay is in [0, 0.01).
        // It then doubles (0.02, 0.04, ...) up to the max retry delay, or up to 30 s for
        // resource-constrained codes.
        delay = backoff_ * uniform01();
        const double cap = is_resource_constrained(code) ? 30.0 : max_delay;
        backoff_ = std::min(backoff_ * 2, cap);
    } else if (cls == RetryClass::kFixedDelay) {
        // A fixed-delay class waits 10 ms, or less if the max retry delay is smaller.
        delay = std::min(0.01, max_delay);
    }
    // Classes with no delay, or a zero max delay, complete the retry future at once.
    if (delay <= 0) {
        f->complete(Payload());
        return;
    }
    network::post_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay)),
                        [f] { f->complete(Payload()); });
}

}  // namespace korvel::engine
