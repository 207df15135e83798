/*
 * The FoundationDB C client API, API version 730: the subset this suite uses.
 *
 * Declared here by the project itself so that the same program code links either
 * the embedded engine (engine/, the default) or a system libfdb_c. Every type is
 * an int-sized enum, an int typedef or an opaque struct pointer, and the two
 * structs below are packed to 4 bytes, so the ABI matches the real library.
 *
 * Nothing outside client/ and engine/ includes this file: the rest of the suite
 * goes through the C++ layer in client/fdb.h.
 */
#ifndef KORVEL_CLIENT_FDB_C_API_H
#define KORVEL_CLIENT_FDB_C_API_H

#include <stdint.h>

#ifndef FDB_API_VERSION
#define FDB_API_VERSION 730
#endif
#if FDB_API_VERSION != 730
#error "this suite is written against FoundationDB client API version 730"
#endif

#if defined(__GNUC__)
#define KORVEL_FDB_MUST_USE __attribute__((warn_unused_result))
#else
#define KORVEL_FDB_MUST_USE
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int fdb_error_t;
typedef int fdb_bool_t;

typedef struct FDB_future FDBFuture;
typedef struct FDB_database FDBDatabase;
typedef struct FDB_transaction FDBTransaction;

typedef void (*FDBCallback)(FDBFuture* future, void* callback_parameter);

typedef enum {
    FDB_STREAMING_MODE_WANT_ALL = -2,
    FDB_STREAMING_MODE_ITERATOR = -1,
    FDB_STREAMING_MODE_EXACT = 0,
    FDB_STREAMING_MODE_SMALL = 1,
    FDB_STREAMING_MODE_MEDIUM = 2,
    FDB_STREAMING_MODE_LARGE = 3,
    FDB_STREAMING_MODE_SERIAL = 4
} FDBStreamingMode;

typedef enum {
    FDB_ERROR_PREDICATE_RETRYABLE = 50000,
    FDB_ERROR_PREDICATE_MAYBE_COMMITTED = 50001,
    FDB_ERROR_PREDICATE_RETRYABLE_NOT_COMMITTED = 50002
} FDBErrorPredicate;

typedef enum {
    FDB_CONFLICT_RANGE_TYPE_READ = 0,
    FDB_CONFLICT_RANGE_TYPE_WRITE = 1
} FDBConflictRangeType;

/* Options. The suite sets none; these are the codes a stand-in must know. */
typedef enum {
    FDB_NET_OPTION_TRACE_ENABLE = 30,
    FDB_NET_OPTION_TRACE_LOG_GROUP = 33,
    FDB_NET_OPTION_TRACE_FORMAT = 34,
    FDB_NET_OPTION_TRACE_FILE_IDENTIFIER = 36,
    FDB_NET_OPTION_KNOB = 40,
    FDB_NET_OPTION_CALLBACKS_ON_EXTERNAL_THREADS = 61,
    FDB_NET_OPTION_DISABLE_LOCAL_CLIENT = 64,
    FDB_NET_OPTION_CLIENT_THREADS_PER_VERSION = 65,
    FDB_NET_OPTION_DISABLE_CLIENT_STATISTICS_LOGGING = 70,
    FDB_NET_OPTION_RANGE_END_ = 0x7fffffff /* keeps every int code in range */
} FDBNetworkOption;

typedef enum {
    FDB_DB_OPTION_SNAPSHOT_RYW_ENABLE = 26,
    FDB_DB_OPTION_SNAPSHOT_RYW_DISABLE = 27,
    FDB_DB_OPTION_TRANSACTION_TIMEOUT = 500,
    FDB_DB_OPTION_TRANSACTION_RETRY_LIMIT = 501,
    FDB_DB_OPTION_TRANSACTION_MAX_RETRY_DELAY = 502,
    FDB_DB_OPTION_TRANSACTION_SIZE_LIMIT = 503,
    FDB_DB_OPTION_RANGE_END_ = 0x7fffffff
} FDBDatabaseOption;

typedef enum {
    FDB_TR_OPTION_CAUSAL_READ_RISKY = 20,
    FDB_TR_OPTION_NEXT_WRITE_NO_WRITE_CONFLICT_RANGE = 30,
    FDB_TR_OPTION_READ_YOUR_WRITES_DISABLE = 51,
    FDB_TR_OPTION_PRIORITY_BATCH = 201,
    FDB_TR_OPTION_ACCESS_SYSTEM_KEYS = 301,
    FDB_TR_OPTION_READ_SYSTEM_KEYS = 302,
    FDB_TR_OPTION_RAW_ACCESS = 303,
    FDB_TR_OPTION_TIMEOUT = 500,
    FDB_TR_OPTION_RETRY_LIMIT = 501,
    FDB_TR_OPTION_MAX_RETRY_DELAY = 502,
    FDB_TR_OPTION_SIZE_LIMIT = 503,
    FDB_TR_OPTION_SNAPSHOT_RYW_ENABLE = 600,
    FDB_TR_OPTION_SNAPSHOT_RYW_DISABLE = 601,
    FDB_TR_OPTION_LOCK_AWARE = 700,
    FDB_TR_OPTION_USED_DURING_COMMIT_PROTECTION_DISABLE = 701,
    FDB_TR_OPTION_READ_LOCK_AWARE = 702,
    FDB_TR_OPTION_REPORT_CONFLICTING_KEYS = 712,
    FDB_TR_OPTION_BYPASS_UNREADABLE = 1100,
    FDB_TR_OPTION_RANGE_END_ = 0x7fffffff
} FDBTransactionOption;

#pragma pack(push, 4)
typedef struct {
    const uint8_t* key;
    int key_length;
} FDBKey;

typedef struct {
    const uint8_t* key;
    int key_length;
    const uint8_t* value;
    int value_length;
} FDBKeyValue;
#pragma pack(pop)

/* API version and errors. */
KORVEL_FDB_MUST_USE fdb_error_t fdb_select_api_version_impl(int runtime_version, int header_version);
int fdb_get_max_api_version(void);
const char* fdb_get_client_version(void);
const char* fdb_get_error(fdb_error_t code);
fdb_bool_t fdb_error_predicate(int predicate_test, fdb_error_t code);

#define fdb_select_api_version(v) fdb_select_api_version_impl((v), FDB_API_VERSION)

/* Network. */
KORVEL_FDB_MUST_USE fdb_error_t fdb_network_set_option(FDBNetworkOption option, uint8_t const* value,
                                                       int value_length);
KORVEL_FDB_MUST_USE fdb_error_t fdb_setup_network(void);
KORVEL_FDB_MUST_USE fdb_error_t fdb_run_network(void);
KORVEL_FDB_MUST_USE fdb_error_t fdb_stop_network(void);

/* Database. */
KORVEL_FDB_MUST_USE fdb_error_t fdb_create_database(const char* cluster_file_path, FDBDatabase** out_database);
void fdb_database_destroy(FDBDatabase* d);
KORVEL_FDB_MUST_USE fdb_error_t fdb_database_set_option(FDBDatabase* d, FDBDatabaseOption option,
                                                        uint8_t const* value, int value_length);
KORVEL_FDB_MUST_USE fdb_error_t fdb_database_create_transaction(FDBDatabase* d, FDBTransaction** out_transaction);

/* Transactions. */
void fdb_transaction_destroy(FDBTransaction* tr);
void fdb_transaction_cancel(FDBTransaction* tr);
void fdb_transaction_reset(FDBTransaction* tr);
KORVEL_FDB_MUST_USE fdb_error_t fdb_transaction_set_option(FDBTransaction* tr, FDBTransactionOption option,
                                                           uint8_t const* value, int value_length);
KORVEL_FDB_MUST_USE FDBFuture* fdb_transaction_get_read_version(FDBTransaction* tr);
KORVEL_FDB_MUST_USE FDBFuture* fdb_transaction_get(FDBTransaction* tr, uint8_t const* key_name,
                                                   int key_name_length, fdb_bool_t snapshot);
KORVEL_FDB_MUST_USE FDBFuture* fdb_transaction_get_key(FDBTransaction* tr, uint8_t const* key_name,
                                                       int key_name_length, fdb_bool_t or_equal, int offset,
                                                       fdb_bool_t snapshot);
KORVEL_FDB_MUST_USE FDBFuture* fdb_transaction_get_range(
    FDBTransaction* tr, uint8_t const* begin_key_name, int begin_key_name_length, fdb_bool_t begin_or_equal,
    int begin_offset, uint8_t const* end_key_name, int end_key_name_length, fdb_bool_t end_or_equal,
    int end_offset, int limit, int target_bytes, FDBStreamingMode mode, int iteration, fdb_bool_t snapshot,
    fdb_bool_t reverse);
void fdb_transaction_set(FDBTransaction* tr, uint8_t const* key_name, int key_name_length, uint8_t const* value,
                         int value_length);
void fdb_transaction_clear(FDBTransaction* tr, uint8_t const* key_name, int key_name_length);
void fdb_transaction_clear_range(FDBTransaction* tr, uint8_t const* begin_key_name, int begin_key_name_length,
                                 uint8_t const* end_key_name, int end_key_name_length);
KORVEL_FDB_MUST_USE fdb_error_t fdb_transaction_add_conflict_range(FDBTransaction* tr,
                                                                   uint8_t const* begin_key_name,
                                                                   int begin_key_name_length,
                                                                   uint8_t const* end_key_name,
                                                                   int end_key_name_length,
                                                                   FDBConflictRangeType type);
KORVEL_FDB_MUST_USE FDBFuture* fdb_transaction_commit(FDBTransaction* tr);
KORVEL_FDB_MUST_USE fdb_error_t fdb_transaction_get_committed_version(FDBTransaction* tr, int64_t* out_version);
KORVEL_FDB_MUST_USE FDBFuture* fdb_transaction_on_error(FDBTransaction* tr, fdb_error_t error);

/* Futures. */
void fdb_future_cancel(FDBFuture* f);
void fdb_future_release_memory(FDBFuture* f);
void fdb_future_destroy(FDBFuture* f);
KORVEL_FDB_MUST_USE fdb_error_t fdb_future_block_until_ready(FDBFuture* f);
fdb_bool_t fdb_future_is_ready(FDBFuture* f);
KORVEL_FDB_MUST_USE fdb_error_t fdb_future_set_callback(FDBFuture* f, FDBCallback callback,
                                                        void* callback_parameter);
KORVEL_FDB_MUST_USE fdb_error_t fdb_future_get_error(FDBFuture* f);
KORVEL_FDB_MUST_USE fdb_error_t fdb_future_get_int64(FDBFuture* f, int64_t* out);
KORVEL_FDB_MUST_USE fdb_error_t fdb_future_get_key(FDBFuture* f, uint8_t const** out_key, int* out_key_length);
KORVEL_FDB_MUST_USE fdb_error_t fdb_future_get_value(FDBFuture* f, fdb_bool_t* out_present,
                                                     uint8_t const** out_value, int* out_value_length);
KORVEL_FDB_MUST_USE fdb_error_t fdb_future_get_keyvalue_array(FDBFuture* f, FDBKeyValue const** out_kv,
                                                              int* out_count, fdb_bool_t* out_more);

/* Key-selector helpers: each expands to (key, length, or_equal, offset). */
#define FDB_KEYSEL_LAST_LESS_THAN(k, l) k, l, 0, 0
#define FDB_KEYSEL_LAST_LESS_OR_EQUAL(k, l) k, l, 1, 0
#define FDB_KEYSEL_FIRST_GREATER_THAN(k, l) k, l, 1, 1
#define FDB_KEYSEL_FIRST_GREATER_OR_EQUAL(k, l) k, l, 0, 1

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_CLIENT_FDB_C_API_H */
