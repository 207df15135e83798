// Finding and checking the cluster file a database is opened from.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::engine {

// The cluster file to use for `explicit_path` (may be null or empty), in the
// client's order: the explicit path; else FDB_CLUSTER_FILE when it is set,
// even to an empty or missing path; else ./fdb.cluster when it exists; else
// /etc/foundationdb/fdb.cluster.
std::string resolve_cluster_file(const char* explicit_path);

// The coordinator addresses of a connection string
// ("description:ID@addr:port,...") as written, white space removed; nothing
// when it is not valid. White space is ignored, '#' starts a comment that
// runs to the end of the line.
std::optional<std::vector<std::string>> coordinators(std::string_view text);

// True when `address`, a coordinator address of a valid connection string,
// is a loopback address: IPv4 127.0.0.0/8 or IPv6 ::1 (with any port, with or
// without ":tls"). A host name never counts as one, "localhost" included:
// what a name resolves to is not the engine's to prove.
bool is_loopback_address(std::string_view address);

// Reads and checks the cluster file at `path`, without ever waiting on it:
// its coordinator addresses. The error is a client code: 1515 when the file
// does not exist, 1513 when it cannot be read or is not a regular file (a
// FIFO, a device, a directory), 2104 when its contents are not a valid
// connection string.
std::expected<std::vector<std::string>, int> check_cluster_file(const std::string& path);

}  // namespace korvel::engine
