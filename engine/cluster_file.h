// Finding and checking the cluster file a database is opened from.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace korvel::engine {

// The cluster file to use for `explicit_path` (may be null or empty), in the
// client's order: the explicit path; else FDB_CLUSTER_FILE when it is set,
// even to an empty or missing path; else ./fdb.cluster when it exists; else
// /etc/foundationdb/fdb.cluster.
std::string resolve_cluster_file(const char* explicit_path);

// Checks a connection string ("description:ID@addr:port,..."): white space is
// ignored, '#' starts a comment that runs to the end of the line.
bool valid_connection_string(std::string_view text);

// Reads and checks the cluster file at `path`, without ever waiting on it.
// The error is a client code: 1515 when the file does not exist, 1513 when it
// cannot be read or is not a regular file (a FIFO, a device, a directory),
// 2104 when its contents are not a valid connection string.
std::expected<void, int> check_cluster_file(const std::string& path);

}  // namespace korvel::engine
