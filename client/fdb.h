// The thin C++ layer over the FoundationDB C client API (version 730).
//
// This is the only code of the suite that calls the C API. It owns the C
// handles (RAII), blocks on futures on the calling thread, and returns errors
// as values: every fallible call gives std::expected<T, fdb::Error>.
//
// Threading: one Network per process, started once and stopped once. A
// Database may be shared (it is handed out as a shared_ptr); a Transaction and
// its calls belong to one thread at a time. No call here may be made from the
// network thread (the client refuses to block there).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/fdb_c_api.h"

namespace korvel::fdb {

// A client error code, as the client reports it.
struct Error {
    int code = 0;

    bool operator==(const Error&) const = default;

    // "FdbError { error_code: N }": how the suite shows a client error.
    std::string debug() const;
    // The client library's own message for the code.
    std::string message() const;
    // The client's classification (fdb_error_predicate RETRYABLE).
    bool retryable() const;
    // The client's classification (fdb_error_predicate MAYBE_COMMITTED): a
    // commit that failed so may still have been applied.
    bool maybe_committed() const;
};

template <class T>
using Result = std::expected<T, Error>;

// Error codes the suite refers to by name.
namespace code {
inline constexpr int transaction_too_old = 1007;
inline constexpr int not_committed = 1020;
inline constexpr int commit_unknown_result = 1021;
inline constexpr int transaction_cancelled = 1025;
inline constexpr int transaction_timed_out = 1031;
inline constexpr int no_cluster_file_found = 1515;
inline constexpr int key_outside_legal_range = 2004;
inline constexpr int transaction_too_large = 2101;
inline constexpr int connection_string_invalid = 2104;
}  // namespace code

// (key, or_equal, offset), resolved as the client does.
struct KeySelector {
    std::string key;
    bool or_equal = false;
    int offset = 1;

    static KeySelector first_greater_or_equal(std::string_view key) { return {std::string(key), false, 1}; }
    static KeySelector first_greater_than(std::string_view key) { return {std::string(key), true, 1}; }
    static KeySelector last_less_than(std::string_view key) { return {std::string(key), false, 0}; }
    static KeySelector last_less_or_equal(std::string_view key) { return {std::string(key), true, 0}; }
};

struct KeyValue {
    std::string key;
    std::string value;

    bool operator==(const KeyValue&) const = default;
};

// One batch of a range read: rows in key order (reverse order when asked) and
// the client's "more" flag: true if (not only if) rows remain in the range.
struct RangeBatch {
    std::vector<KeyValue> rows;
    bool more = false;
};

struct RangeOptions {
    int limit = 0;  // 0: no row limit
    int target_bytes = 0;
    FDBStreamingMode mode = FDB_STREAMING_MODE_WANT_ALL;
    int iteration = 1;
    bool snapshot = false;
    bool reverse = false;
};

// The client network: API version selection, set-up, the thread that runs it,
// and its stop. The process has at most one; it cannot be restarted.
class Network {
public:
    Network() = default;
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;
    // A network still running is stopped and joined.
    ~Network();

    // Selects API version 730, sets the network up and starts its thread;
    // returns once that thread has entered the client's run loop.
    Result<void> start();

    // Stops the network and joins its thread. The run loop's own failure, if
    // it had one, is returned after the join.
    Result<void> stop();

private:
    std::thread thread_;
    int run_error_ = 0;
};

class Transaction;

// A range read asked for and not waited for yet (Transaction::start_range).
// It belongs to its transaction: it is destroyed before the transaction is,
// and destroying it unanswered gives the read up (the client cancels it).
class RangeRead {
public:
    explicit RangeRead(FDBFuture* raw) : raw_(raw) {}
    RangeRead(RangeRead&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
    RangeRead& operator=(RangeRead&& other) noexcept;
    RangeRead(const RangeRead&) = delete;
    RangeRead& operator=(const RangeRead&) = delete;
    ~RangeRead();

    // Whether the answer is in: get() then returns without blocking.
    bool ready() const;

    // Blocks until the answer is in: the batch, or the read's error. Called
    // once: the RangeRead is spent afterwards (ready() may not be asked).
    Result<RangeBatch> get();

private:
    FDBFuture* raw_;
};

// A database handle, opened from the client's default cluster file.
class Database {
public:
    // Opens the database of the default cluster file (no path is passed).
    static Result<std::shared_ptr<Database>> open();

    explicit Database(FDBDatabase* raw);
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    // Runs the work given to at_close, then lets the handle go.
    ~Database();

    Result<Transaction> create_transaction();

    // Work to do on this database once it is no longer used, while it is
    // still open (the client network must still run): a layer above tidies
    // what its writes left behind. Run by the destructor, in the order
    // given, or earlier by close_all. Not thread-safe against the
    // destructor.
    void at_close(std::function<void(Database&)> work);

    // Runs now, on the calling thread, the close work of every handle of
    // the process still open (the client network must still run): for a
    // process about to end without letting its handles go (std::_Exit).
    // Each work runs once; the handles stay open, with none left.
    static void close_all();

private:
    // Takes the close work given so far, leaving none.
    std::vector<std::function<void(Database&)>> take_close_work();

    FDBDatabase* raw_;
    std::vector<std::function<void(Database&)>> at_close_;
};

// One transaction. Reads block until the client answers; mutations are
// buffered by the client and their errors come back from the next read or
// from commit.
class Transaction {
public:
    explicit Transaction(FDBTransaction* raw) : raw_(raw) {}
    Transaction(Transaction&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
    Transaction& operator=(Transaction&& other) noexcept;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    // The value stored at `key`, or nullopt when there is none.
    Result<std::optional<std::string>> get(std::string_view key, bool snapshot = false);

    // One batch of the range [begin, end).
    Result<RangeBatch> get_range(const KeySelector& begin, const KeySelector& end, const RangeOptions& options = {});
    // The same read, asked for now and answered by the RangeRead's get().
    RangeRead start_range(const KeySelector& begin, const KeySelector& end, const RangeOptions& options = {});

    void set(std::string_view key, std::string_view value);
    void clear(std::string_view key);
    void clear_range(std::string_view begin, std::string_view end);

    // Makes the commit conflict, as a read of `key` would, with any commit
    // that writes `key` after this transaction's read version.
    Result<void> add_read_conflict_key(std::string_view key);

    // Ends every attempt of this transaction that is still running
    // `milliseconds` after it was created (or last reset) with 1031
    // (transaction_timed_out), which the retry step does not retry; kept
    // across the retry step's resets.
    Result<void> set_timeout(std::int64_t milliseconds);

    Result<void> commit();

    // The client's retry step for `error`: on success the client has waited its
    // back-off and reset the transaction; otherwise the error it reports.
    Result<void> on_error(Error error);

    void reset();

private:
    FDBTransaction* raw_;
};

// The reads of one transaction, without its writes: what a step gets that
// decides what its transaction writes and leaves the writing to its caller,
// so that it cannot write anything its caller does not know of. Helpers that
// only read take one too; every Transaction converts to it. It does not own
// the transaction, which outlives it.
class Reads {
public:
    // Implicit: a transaction is always readable.
    Reads(Transaction& tx) : tx_(&tx) {}  // NOLINT(google-explicit-constructor)

    Result<std::optional<std::string>> get(std::string_view key, bool snapshot = false) const {
        return tx_->get(key, snapshot);
    }
    Result<RangeBatch> get_range(const KeySelector& begin, const KeySelector& end,
                                 const RangeOptions& options = {}) const {
        return tx_->get_range(begin, end, options);
    }
    RangeRead start_range(const KeySelector& begin, const KeySelector& end, const RangeOptions& options = {}) const {
        return tx_->start_range(begin, end, options);
    }

private:
    Transaction* tx_;
};

}  // namespace korvel::fdb
