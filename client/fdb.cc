#include "client/fdb.h"

#include <condition_variable>
#include <mutex>

namespace korvel::fdb {

namespace {

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

int length(std::string_view s) { return static_cast<int>(s.size()); }

// Owns one future and waits for it on the calling thread.
class Future {
public:
    explicit Future(FDBFuture* raw) : raw_(raw) {}
    Future(const Future&) = delete;
    Future& operator=(const Future&) = delete;
    ~Future() { fdb_future_destroy(raw_); }

    // Blocks until the future is ready; its error, if it holds one.
    Result<void> wait() {
        if (fdb_error_t err = fdb_future_block_until_ready(raw_)) return std::unexpected(Error{err});
        if (fdb_error_t err = fdb_future_get_error(raw_)) return std::unexpected(Error{err});
        return {};
    }

    FDBFuture* raw() const { return raw_; }

private:
    FDBFuture* raw_;
};

}  // namespace

std::string Error::debug() const { return "FdbError { error_code: " + std::to_string(code) + " }"; }

std::string Error::message() const { return fdb_get_error(code); }

bool Error::retryable() const { return fdb_error_predicate(FDB_ERROR_PREDICATE_RETRYABLE, code) != 0; }
bool Error::maybe_committed() const {
    return fdb_error_predicate(FDB_ERROR_PREDICATE_MAYBE_COMMITTED, code) != 0;
}

// --- Network ---------------------------------------------------------------

Network::~Network() {
    if (thread_.joinable()) (void)stop();
}

Result<void> Network::start() {
    if (fdb_error_t err = fdb_select_api_version(FDB_API_VERSION)) return std::unexpected(Error{err});
    if (fdb_error_t err = fdb_setup_network()) return std::unexpected(Error{err});

    // The thread reports that it is about to enter the run loop; nothing is
    // created on the network before that. It notifies while it holds the
    // lock: the waiter may return (and the mutex and condition variable, which
    // live in this frame, end) as soon as it can take the lock and sees the
    // flag, so nothing of them may be touched after the lock is released.
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    thread_ = std::thread([this, &mu, &cv, &started] {
        {
            std::lock_guard lock(mu);
            started = true;
            cv.notify_one();
        }
        run_error_ = fdb_run_network();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
    return {};
}

Result<void> Network::stop() {
    if (fdb_error_t err = fdb_stop_network()) return std::unexpected(Error{err});
    if (thread_.joinable()) thread_.join();
    if (run_error_ != 0) return std::unexpected(Error{run_error_});
    return {};
}

// --- Database --------------------------------------------------------------

Result<std::shared_ptr<Database>> Database::open() {
    FDBDatabase* raw = nullptr;
    if (fdb_error_t err = fdb_create_database(nullptr, &raw)) return std::unexpected(Error{err});
    return std::make_shared<Database>(raw);
}

namespace {

// The handles of the process that are open, for Database::close_all. Never
// destroyed: a handle may close while the process's statics are being
// destroyed.
struct OpenHandles {
    std::mutex mutex;
    std::vector<Database*> all;
};
OpenHandles& open_handles() {
    static OpenHandles* handles = new OpenHandles;
    return *handles;
}

}  // namespace

Database::Database(FDBDatabase* raw) : raw_(raw) {
    OpenHandles& open = open_handles();
    std::lock_guard lock(open.mutex);
    open.all.push_back(this);
}

Database::~Database() {
    {
        OpenHandles& open = open_handles();
        std::lock_guard lock(open.mutex);
        std::erase(open.all, this);
    }
    for (auto& work : take_close_work()) work(*this);
    fdb_database_destroy(raw_);
}

void Database::at_close(std::function<void(Database&)> work) {
    std::lock_guard lock(open_handles().mutex);
    at_close_.push_back(std::move(work));
}

std::vector<std::function<void(Database&)>> Database::take_close_work() {
    std::lock_guard lock(open_handles().mutex);
    return std::exchange(at_close_, {});
}

void Database::close_all() {
    std::vector<Database*> handles;
    {
        OpenHandles& open = open_handles();
        std::lock_guard lock(open.mutex);
        handles = open.all;
    }
    for (Database* db : handles) {
        for (auto& work : db->take_close_work()) work(*db);
    }
}

Result<Transaction> Database::create_transaction() {
    FDBTransaction* raw = nullptr;
    if (fdb_error_t err = fdb_database_create_transaction(raw_, &raw)) return std::unexpected(Error{err});
    return Transaction(raw);
}

// --- RangeRead -------------------------------------------------------------

RangeRead& RangeRead::operator=(RangeRead&& other) noexcept {
    if (this != &other) {
        if (raw_ != nullptr) fdb_future_destroy(raw_);
        raw_ = std::exchange(other.raw_, nullptr);
    }
    return *this;
}

RangeRead::~RangeRead() {
    if (raw_ != nullptr) fdb_future_destroy(raw_);
}

bool RangeRead::ready() const {
    return fdb_future_is_ready(raw_) != 0;
}

Result<RangeBatch> RangeRead::get() {
    Future f(std::exchange(raw_, nullptr));
    if (auto ready = f.wait(); !ready) return std::unexpected(ready.error());
    const FDBKeyValue* kv = nullptr;
    int count = 0;
    fdb_bool_t more = 0;
    if (fdb_error_t err = fdb_future_get_keyvalue_array(f.raw(), &kv, &count, &more)) {
        return std::unexpected(Error{err});
    }
    RangeBatch batch;
    batch.more = more != 0;
    batch.rows.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        batch.rows.push_back(
            {std::string(reinterpret_cast<const char*>(kv[i].key), static_cast<std::size_t>(kv[i].key_length)),
             std::string(reinterpret_cast<const char*>(kv[i].value), static_cast<std::size_t>(kv[i].value_length))});
    }
    return batch;
}

// --- Transaction -----------------------------------------------------------

Transaction& Transaction::operator=(Transaction&& other) noexcept {
    if (this != &other) {
        if (raw_ != nullptr) fdb_transaction_destroy(raw_);
        raw_ = std::exchange(other.raw_, nullptr);
    }
    return *this;
}

Transaction::~Transaction() {
    if (raw_ != nullptr) fdb_transaction_destroy(raw_);
}

Result<std::optional<std::string>> Transaction::get(std::string_view key, bool snapshot) {
    Future f(fdb_transaction_get(raw_, bytes(key), length(key), snapshot));
    if (auto ready = f.wait(); !ready) return std::unexpected(ready.error());
    fdb_bool_t present = 0;
    const uint8_t* value = nullptr;
    int value_length = 0;
    if (fdb_error_t err = fdb_future_get_value(f.raw(), &present, &value, &value_length)) {
        return std::unexpected(Error{err});
    }
    if (!present) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(value), static_cast<std::size_t>(value_length));
}

Result<RangeBatch> Transaction::get_range(const KeySelector& begin, const KeySelector& end,
                                          const RangeOptions& options) {
    return start_range(begin, end, options).get();
}

RangeRead Transaction::start_range(const KeySelector& begin, const KeySelector& end, const RangeOptions& options) {
    return RangeRead(fdb_transaction_get_range(raw_, bytes(begin.key), length(begin.key), begin.or_equal, begin.offset,
                                               bytes(end.key), length(end.key), end.or_equal, end.offset, options.limit,
                                               options.target_bytes, options.mode, options.iteration, options.snapshot,
                                               options.reverse));
}

void Transaction::set(std::string_view key, std::string_view value) {
    fdb_transaction_set(raw_, bytes(key), length(key), bytes(value), length(value));
}

void Transaction::clear(std::string_view key) { fdb_transaction_clear(raw_, bytes(key), length(key)); }

void Transaction::clear_range(std::string_view begin, std::string_view end) {
    fdb_transaction_clear_range(raw_, bytes(begin), length(begin), bytes(end), length(end));
}

Result<void> Transaction::add_read_conflict_key(std::string_view key) {
    std::string end(key);
    end.push_back('\0');
    if (fdb_error_t err = fdb_transaction_add_conflict_range(raw_, bytes(key), length(key), bytes(end), length(end),
                                                             FDB_CONFLICT_RANGE_TYPE_READ)) {
        return std::unexpected(Error{err});
    }
    return {};
}

Result<void> Transaction::set_timeout(std::int64_t milliseconds) {
    // An int option is 8 bytes, little-endian.
    std::uint8_t value[8];
    for (int i = 0; i < 8; ++i) value[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(milliseconds) >> (8 * i));
    if (fdb_error_t err = fdb_transaction_set_option(raw_, FDB_TR_OPTION_TIMEOUT, value, 8)) {
        return std::unexpected(Error{err});
    }
    return {};
}

Result<void> Transaction::commit() {
    Future f(fdb_transaction_commit(raw_));
    return f.wait();
}

Result<void> Transaction::on_error(Error error) {
    Future f(fdb_transaction_on_error(raw_, error.code));
    return f.wait();
}

void Transaction::reset() { fdb_transaction_reset(raw_); }

}  // namespace korvel::fdb
