// The exported C API: thin entry points over the engine's objects.
#pragma GCC visibility push(default)
#include "client/fdb_c_api.h"
#pragma GCC visibility pop

#include <string_view>

#include "engine/database.h"
#include "engine/errors.h"
#include "engine/future.h"
#include "engine/network.h"
#include "engine/transaction.h"

using korvel::engine::Database;
using korvel::engine::Future;
using korvel::engine::RangeRequest;
using korvel::engine::Selector;
using korvel::engine::Transaction;
namespace err = korvel::engine::err;
namespace network = korvel::engine::network;

namespace {

// Turns a C pointer and length into a view without copying. A null pointer, or a length of zero or
// below, gives an empty view. So a length of -1 never becomes a huge size_t, and a null key reads
// as empty instead of being dereferenced.
std::string_view bytes(const uint8_t* p, int length) {
    return length <= 0 || p == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(p), length);
}

}  // namespace

extern "C" {

// Passes both versions to the network layer and returns its code. Per the tests, a runtime above
// the header gives 2202, a header of 731 or a runtime of 12 gives 2203, and any selection after a
// successful one in the same process gives 2201.
fdb_error_t fdb_select_api_version_impl(int runtime_version, int header_version) {
    return network::select_api_version(runtime_version, header_version);
}

// The same 730 is the highest header version the tests see accepted.
int fdb_get_max_api_version(void) { return 730; }

const char* fdb_get_client_version(void) { return "7.3.79,korvel-engine"; }

const char* fdb_get_error(fdb_error_t code) { return korvel::engine::error_message(code); }

// Maps the three C predicate constants onto the engine's two error classes. The plain retryable
// test is their union, so both 1021 (maybe committed) and 1020 (retryable, not committed) count.
// Any other predicate number answers 0 whatever the code.
fdb_bool_t fdb_error_predicate(int predicate_test, fdb_error_t code) {
    switch (predicate_test) {
        case FDB_ERROR_PREDICATE_RETRYABLE:
            return korvel::engine::is_maybe_committed(code) || korvel::engine::is_retryable_not_committed(code);
        case FDB_ERROR_PREDICATE_MAYBE_COMMITTED:
            return korvel::engine::is_maybe_committed(code);
        case FDB_ERROR_PREDICATE_RETRYABLE_NOT_COMMITTED:
            return korvel::engine::is_retryable_not_committed(code);
        default:
            return 0;
    }
}

// Only the listed option numbers are accepted, and they return success without storing anything.
// Every other option fails with err::invalid_option, so value and value_length are never read on
// either path.
fdb_error_t fdb_network_set_option(FDBNetworkOption option, uint8_t const* value, int value_length) {
    switch (static_cast<int>(option)) {
        case 30: case 33: case 34: case 36: case 40: case 61: case 64: case 65: case 70:
            return 0;
        default:
            return err::invalid_option;
    }
}

// Each returns the network layer's code unchanged. The lifecycle test expects 2008 for run or stop
// before setup, 2009 for a second setup, and 2025 for a second run.
fdb_error_t fdb_setup_network(void) { return network::setup(); }
fdb_error_t fdb_run_network(void) { return network::run(); }
fdb_error_t fdb_stop_network(void) { return network::stop(); }

// The setup check comes first, so no database is opened before setup and *out_database is left
// untouched on failure.
fdb_error_t fdb_create_database(const char* cluster_file_path, FDBDatabase** out_database) {
    if (!network::is_setup()) return err::network_not_setup;
    // The local Ref goes away when the function returns. The reference added next is what keeps
    // the database alive for the caller until fdb_database_destroy releases it.
    korvel::engine::Ref<Database> db = Database::open(cluster_file_path);
    db->add_ref();  // the caller's handle
    *out_database = db->handle();
    return 0;
}

// A null handle is ignored. close runs before release, while the caller's reference still holds
// the object. Transactions made from this handle keep their own references, so the object itself
// may outlive this call.
void fdb_database_destroy(FDBDatabase* d) {
    if (d == nullptr) return;
    Database::from(d)->close();
    Database::from(d)->release();
}

fdb_error_t fdb_database_set_option(FDBDatabase* d, FDBDatabaseOption option, uint8_t const* value,
                                    int value_length) {
    return Database::from(d)->set_option(option, value, value_length);
}

// The new Transaction takes its own Ref to the database, which is how open transactions keep it
// alive after fdb_database_destroy. The result is always 0, and d is not checked for null.
fdb_error_t fdb_database_create_transaction(FDBDatabase* d, FDBTransaction** out_transaction) {
    auto* t = new Transaction(korvel::engine::Ref<Database>(Database::from(d)));
    *out_transaction = t->handle();
    return 0;
}

// Goes through the transaction's destroy rather than delete; a null handle is ignored.
void fdb_transaction_destroy(FDBTransaction* tr) {
    if (tr != nullptr) Transaction::from(tr)->destroy();
}

void fdb_transaction_cancel(FDBTransaction* tr) { Transaction::from(tr)->cancel(); }
void fdb_transaction_reset(FDBTransaction* tr) { Transaction::from(tr)->reset(); }

fdb_error_t fdb_transaction_set_option(FDBTransaction* tr, FDBTransactionOption option, uint8_t const* value,
                                       int value_length) {
    return Transaction::from(tr)->set_option(option, value, value_length);
}

// Every future-returning call hands out the future's C handle. The caller owns it and must return
// it with fdb_future_destroy, even while it is still pending.
FDBFuture* fdb_transaction_get_read_version(FDBTransaction* tr) {
    return Transaction::from(tr)->get_read_version()->handle();
}

FDBFuture* fdb_transaction_get(FDBTransaction* tr, uint8_t const* key_name, int key_name_length,
                               fdb_bool_t snapshot) {
    // snapshot is compared with zero, so any nonzero value, not only 1, asks for a snapshot read.
    return Transaction::from(tr)->get(bytes(key_name, key_name_length), snapshot != 0)->handle();
}

FDBFuture* fdb_transaction_get_key(FDBTransaction* tr, uint8_t const* key_name, int key_name_length,
                                   fdb_bool_t or_equal, int offset, fdb_bool_t snapshot) {
    // The selector is built from the raw key, or_equal and offset. A null or empty key name gives
    // an empty key in the selector.
    Selector s = Selector::make(bytes(key_name, key_name_length), or_equal != 0, offset);
    return Transaction::from(tr)->get_key(s, snapshot != 0)->handle();
}

FDBFuture* fdb_transaction_get_range(FDBTransaction* tr, uint8_t const* begin_key_name, int begin_key_name_length,
                                     fdb_bool_t begin_or_equal, int begin_offset, uint8_t const* end_key_name,
                                     int end_key_name_length, fdb_bool_t end_or_equal, int end_offset, int limit,
                                     int target_bytes, FDBStreamingMode mode, int iteration, fdb_bool_t snapshot,
                                     fdb_bool_t reverse) {
    // The initializer is positional, so its order must follow RangeRequest's fields. Swapping two
    // of the int fields, such as limit and target_bytes or mode and iteration, would still
    // compile.
    RangeRequest r{
        Selector::make(bytes(begin_key_name, begin_key_name_length), begin_or_equal != 0, begin_offset),
        Selector::make(bytes(end_key_name, end_key_name_length), end_or_equal != 0, end_offset),
        limit,
        target_bytes,
        static_cast<int>(mode),
        iteration,
        snapshot != 0,
        reverse != 0,
    };
    // The request is moved into the transaction, which owns it from here.
    return Transaction::from(tr)->get_range(std::move(r))->handle();
}

void fdb_transaction_set(FDBTransaction* tr, uint8_t const* key_name, int key_name_length, uint8_t const* value,
                         int value_length) {
    // set, clear and clear_range return nothing, so the C caller gets no error code from these
    // calls.
    Transaction::from(tr)->set(bytes(key_name, key_name_length), bytes(value, value_length));
}

void fdb_transaction_clear(FDBTransaction* tr, uint8_t const* key_name, int key_name_length) {
    Transaction::from(tr)->clear(bytes(key_name, key_name_length));
}

void fdb_transaction_clear_range(FDBTransaction* tr, uint8_t const* begin_key_name, int begin_key_name_length,
                                 uint8_t const* end_key_name, int end_key_name_length) {
    Transaction::from(tr)->clear_range(bytes(begin_key_name, begin_key_name_length),
                                       bytes(end_key_name, end_key_name_length));
}

fdb_error_t fdb_transaction_add_conflict_range(FDBTransaction* tr, uint8_t const* begin_key_name,
                                               int begin_key_name_length, uint8_t const* end_key_name,
                                               int end_key_name_length, FDBConflictRangeType type) {
    // Unlike the mutations above, adding a conflict range hands the transaction's code straight
    // back.
    return Transaction::from(tr)->add_conflict_range(bytes(begin_key_name, begin_key_name_length),
                                                     bytes(end_key_name, end_key_name_length), type);
}

FDBFuture* fdb_transaction_commit(FDBTransaction* tr) { return Transaction::from(tr)->commit()->handle(); }

// Always reports success; the number written is whatever the transaction holds as its committed
// version.
fdb_error_t fdb_transaction_get_committed_version(FDBTransaction* tr, int64_t* out_version) {
    *out_version = Transaction::from(tr)->committed_version();
    return 0;
}

FDBFuture* fdb_transaction_on_error(FDBTransaction* tr, fdb_error_t error) {
    // Returns a future, not a code, so the caller waits on it before retrying.
    return Transaction::from(tr)->on_error(error)->handle();
}

void fdb_future_cancel(FDBFuture* f) { Future::from(f)->cancel(); }
void fdb_future_release_memory(FDBFuture* f) { Future::from(f)->release_memory(); }

// A null handle is ignored. abandon runs before release, so a pending future is detached while the
// caller's reference still holds it. The tests destroy futures that have not completed.
void fdb_future_destroy(FDBFuture* f) {
    if (f == nullptr) return;
    Future* future = Future::from(f);
    future->abandon();
    future->release();
}

// Returns the future's code. Called from a callback on the network thread, it gives 2026 instead
// of waiting, as the tests check.
fdb_error_t fdb_future_block_until_ready(FDBFuture* f) { return Future::from(f)->block_until_ready(); }
fdb_bool_t fdb_future_is_ready(FDBFuture* f) { return Future::from(f)->is_ready() ? 1 : 0; }

// Always returns 0. Per the tests, the callback runs at once on the calling thread when the future
// is already ready, and otherwise on the network thread when it completes.
fdb_error_t fdb_future_set_callback(FDBFuture* f, FDBCallback callback, void* callback_parameter) {
    Future::from(f)->set_callback(callback, callback_parameter);
    return 0;
}

fdb_error_t fdb_future_get_error(FDBFuture* f) { return Future::from(f)->error(); }
// Each getter returns the future's code. Per the tests, reading before ready gives 2015, reading
// after cancel gives 1101, and reading after as many release_memory calls as gets gives 1102.
fdb_error_t fdb_future_get_int64(FDBFuture* f, int64_t* out) { return Future::from(f)->get_int64(out); }

fdb_error_t fdb_future_get_key(FDBFuture* f, uint8_t const** out_key, int* out_key_length) {
    return Future::from(f)->get_key(out_key, out_key_length);
}

fdb_error_t fdb_future_get_value(FDBFuture* f, fdb_bool_t* out_present, uint8_t const** out_value,
                                 int* out_value_length) {
    // When the key is absent only *out_present is written, as 0; out_value and out_value_length
    // keep their old contents.
    return Future::from(f)->get_value(out_present, out_value, out_value_length);
}

fdb_error_t fdb_future_get_keyvalue_array(FDBFuture* f, FDBKeyValue const** out_kv, int* out_count,
                                          fdb_bool_t* out_more) {
    // Rows come back as FDBKeyValue, which the tests require to be 24 bytes packed to four-byte
    // alignment.
    return Future::from(f)->get_rows(out_kv, out_count, out_more);
}

}  // extern "C"
