#include "engine/errors.h"

#include <algorithm>
#include <iterator>

namespace korvel::engine {

namespace {

struct ErrorText {
    int code;
    const char* message;
};

// Sorted by code.
constexpr ErrorText kErrors[] = {
    {1000, "Operation failed"},
    {1004, "Operation timed out"},
    {1007, "Transaction is too old to perform reads or be committed"},
    {1009, "Request for future version"},
    {1020, "Transaction not committed due to conflict with another transaction"},
    {1021, "Transaction may or may not have committed"},
    {1022, "Idempotency id for transaction may have expired, so the commit status of the transaction cannot be "
           "determined"},
    {1025, "Operation aborted because the transaction was cancelled"},
    {1031, "Operation aborted because the transaction timed out"},
    {1036, "Read or wrote an unreadable key"},
    {1037, "Storage process does not have recent mutations"},
    {1038, "Database is locked"},
    {1039, "The protocol version of the cluster has changed"},
    {1042, "CommitProxy commit memory limit exceeded"},
    {1051, "Batch GRV request rate limit exceeded"},
    {1078, "GetReadVersion proxy memory limit exceeded"},
    {1079, "BlobGranule request failed"},
    {1101, "Asynchronous operation cancelled"},
    {1102, "Future has been released"},
    {1213, "Transaction tag is being throttled"},
    {1223, "Exceeded maximum proxy tag throttling duration"},
    {1500, "Platform error"},
    {1510, "Disk i/o operation failed"},
    {1511, "File not found"},
    {1513, "File could not be read"},
    {1514, "File could not be written"},
    {1515, "No cluster file found in current directory or default location"},
    {1516, "File too large to be read"},
    {2000, "Invalid API call"},
    {2002, "Commit with incomplete read"},
    {2004, "Key outside legal range"},
    {2005, "Range begin key larger than end key"},
    {2006, "Option set with an invalid value"},
    {2007, "Option not valid in this context"},
    {2008, "Action not possible before the network is configured"},
    {2009, "Network can be configured only once"},
    {2010, "Transaction already has a read version set"},
    {2011, "Version not valid"},
    {2012, "Range limits not valid"},
    {2015, "Future not ready"},
    {2016, "Future not an error"},
    {2017, "Operation issued while a commit was outstanding"},
    {2021, "Transaction is read-only and therefore does not have a commit version"},
    {2022, "Environment variable network option could not be set"},
    {2023, "Attempted to commit a transaction specified as read-only"},
    {2025, "Network can only be started once"},
    {2026, "Detected a deadlock in a callback called from the network thread"},
    {2100, "Incompatible protocol version"},
    {2101, "Transaction exceeds byte limit"},
    {2102, "Key length exceeds limit"},
    {2103, "Value length exceeds limit"},
    {2104, "Connection string invalid"},
    {2108, "Operation is not supported"},
    {2200, "API version is not set"},
    {2201, "API version may be set only once"},
    {2202, "API version not valid"},
    {2203, "API version not supported"},
    {2210, "EXACT streaming mode requires limits, but none were given"},
    {4000, "An unknown error occurred"},
    {4100, "An internal error occurred"},
    {4200, "Not implemented yet"},
};

}  // namespace

int validated_code(int code) { return code < 0 || code > 30000 ? err::unknown_error : code; }

const char* error_message(int code) {
    if (code == 0) return "Success";
    code = validated_code(code);
    auto it = std::lower_bound(std::begin(kErrors), std::end(kErrors), code,
                               [](const ErrorText& e, int c) { return e.code < c; });
    if (it == std::end(kErrors) || it->code != code) return "UNKNOWN_ERROR";
    return it->message;
}

bool is_maybe_committed(int code) {
    return code == err::commit_unknown_result || code == err::cluster_version_changed;
}

bool is_retryable_not_committed(int code) {
    switch (code) {
        case 1020: case 1007: case 1009: case 1038: case 1078:
        case 1042: case 1051: case 1037: case 1213: case 1223:
            return true;
        default:
            return false;
    }
}

RetryClass retry_class(int code) {
    switch (code) {
        case 1020: case 1021: case 1038: case 1042: case 1078:
        case 1037: case 1051: case 1213: case 1079: case 1223:
            return RetryClass::kBackoff;
        case err::transaction_too_old:
        case err::future_version:
            return RetryClass::kFixedDelay;
        case err::cluster_version_changed:
            return RetryClass::kImmediate;
        default:
            return RetryClass::kFail;
    }
}

bool is_resource_constrained(int code) {
    return code == err::commit_proxy_memory_limit_exceeded || code == err::grv_proxy_memory_limit_exceeded;
}

}  // namespace korvel::engine
