// The client's error codes: their messages, their classes, and how the retry
// step treats each of them.
#pragma once

namespace korvel::engine {

namespace err {
inline constexpr int success = 0;
inline constexpr int transaction_too_old = 1007;
inline constexpr int future_version = 1009;
inline constexpr int not_committed = 1020;
inline constexpr int commit_unknown_result = 1021;
inline constexpr int transaction_cancelled = 1025;
inline constexpr int transaction_timed_out = 1031;
inline constexpr int process_behind = 1037;
inline constexpr int cluster_version_changed = 1039;
inline constexpr int commit_proxy_memory_limit_exceeded = 1042;
inline constexpr int grv_proxy_memory_limit_exceeded = 1078;
inline constexpr int operation_cancelled = 1101;
inline constexpr int future_released = 1102;
inline constexpr int io_error = 1510;
inline constexpr int file_not_found = 1511;
inline constexpr int file_not_readable = 1513;
inline constexpr int file_not_writable = 1514;
inline constexpr int no_cluster_file_found = 1515;
inline constexpr int client_invalid_operation = 2000;
inline constexpr int key_outside_legal_range = 2004;
inline constexpr int inverted_range = 2005;
inline constexpr int invalid_option_value = 2006;
inline constexpr int invalid_option = 2007;
inline constexpr int network_not_setup = 2008;
inline constexpr int network_already_setup = 2009;
inline constexpr int range_limits_invalid = 2012;
inline constexpr int future_not_set = 2015;
inline constexpr int used_during_commit = 2017;
inline constexpr int network_cannot_be_restarted = 2025;
inline constexpr int blocked_from_network_thread = 2026;
inline constexpr int transaction_too_large = 2101;
inline constexpr int key_too_large = 2102;
inline constexpr int value_too_large = 2103;
inline constexpr int connection_string_invalid = 2104;
inline constexpr int api_version_unset = 2200;
inline constexpr int api_version_already_set = 2201;
inline constexpr int api_version_invalid = 2202;
inline constexpr int api_version_not_supported = 2203;
inline constexpr int exact_mode_without_limits = 2210;
inline constexpr int unknown_error = 4000;
inline constexpr int internal_error = 4100;
}  // namespace err

// The message the client gives for `code`: "Success" for 0, "UNKNOWN_ERROR"
// for an undefined code up to 30000, and the unknown_error message for
// negative codes and codes above 30000. The text is static.
const char* error_message(int code);

// Negative codes and codes above 30000 become unknown_error (4000).
int validated_code(int code);

// The predicates of fdb_error_predicate.
bool is_maybe_committed(int code);
bool is_retryable_not_committed(int code);

// How the retry step answers an error code.
enum class RetryClass {
    kBackoff,     // reset, wait backoff * U[0,1), double the backoff
    kFixedDelay,  // reset, wait a fixed 10 ms (capped by the max retry delay)
    kImmediate,   // reset and retry at once
    kFail,        // fail with the code; the transaction is cancelled
};
RetryClass retry_class(int code);

// Codes whose back-off may grow past the usual cap, up to 30 s.
bool is_resource_constrained(int code);

}  // namespace korvel::engine
