// The data file: one SQLite database in WAL mode, synchronous=FULL.
//
//   kv(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID   the keyspace, in key order
//   meta(id=0, version, pruned)                     the last commit version, and
//                                                   the highest version dropped
//                                                   from the log
//   log(version, b, e) WITHOUT ROWID                the write ranges [b, e) of
//                                                   every recent commit
//
// Commit versions are microseconds of the wall clock, kept strictly
// increasing, so a log row's age is its version's distance from now.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/write_map.h"

namespace korvel::engine {

// Creates an empty data file at `path`, mode 0600 whatever the umask, unless
// something is there already (then it does nothing). The error is a client
// code: 1514 when the folder may not be written, 1510 otherwise.
std::expected<void, int> create_data_file(const std::string& path);

// One connection and its prepared statements. Used by one thread at a time.
class Conn {
public:
    // Opens the existing file at `path` (with `create`, also creating or
    // upgrading its schema, which takes the write lock only when the schema
    // is missing) in WAL mode. The error is a client code: 1511 when the file
    // does not exist, 1514 when it may not be written, 1510 for other
    // failures to open it, or the code of an SQLite failure as for a read
    // (1037 for a store that stayed busy).
    static std::expected<std::unique_ptr<Conn>, int> open(const std::string& path, bool create);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    sqlite3* db = nullptr;

    sqlite3_stmt* begin_read = nullptr;   // BEGIN
    sqlite3_stmt* begin_write = nullptr;  // BEGIN IMMEDIATE
    sqlite3_stmt* commit = nullptr;
    sqlite3_stmt* rollback = nullptr;
    sqlite3_stmt* read_meta = nullptr;    // -> version, pruned
    sqlite3_stmt* write_meta = nullptr;   // (version, pruned)
    sqlite3_stmt* get = nullptr;          // (k) -> v
    sqlite3_stmt* rows_fwd = nullptr;     // (lo, hi) -> k, v ascending
    sqlite3_stmt* rows_rev = nullptr;     // (lo, hi) -> k, v descending
    sqlite3_stmt* keys_fwd = nullptr;     // (lo, hi) -> k ascending
    sqlite3_stmt* keys_rev = nullptr;     // (lo, hi) -> k descending
    sqlite3_stmt* clear = nullptr;        // (lo, hi)
    sqlite3_stmt* upsert = nullptr;       // (k, v)
    sqlite3_stmt* log_after = nullptr;    // (version) -> b, e
    sqlite3_stmt* log_insert = nullptr;   // (version, b, e)
    sqlite3_stmt* log_last_before = nullptr;  // (version) -> max version below it
    sqlite3_stmt* log_prune = nullptr;    // (version): drops rows below it

    // True while a transaction (read or write) is open on the connection.
    bool in_transaction() const { return !sqlite3_get_autocommit(db); }

    // Steps a statement without result rows to completion and resets it.
    int run(sqlite3_stmt* stmt);
    // Ends whatever transaction is open.
    void end_transaction();

private:
    Conn() = default;
    int prepare_all();
    static int busy_wait(void* conn, int count);

    // When the current wait for a lock another process holds began.
    std::chrono::steady_clock::time_point busy_since_{};
};

// Binds `bytes` as a BLOB (an empty key too, never NULL). The memory must
// outlive the statement's next reset.
void bind_bytes(sqlite3_stmt* stmt, int index, std::string_view bytes);
// A BLOB column as bytes, valid until the statement steps or resets.
std::string_view column_bytes(sqlite3_stmt* stmt, int index);

// The end of every wait for a lock that the work now running on this thread
// makes: the TIMEOUT of the transaction it serves, for as long as the
// WaitBound lives (none: waits end only at the busy timeout). A lock still
// busy at that moment is reported as 1031 (transaction_timed_out), by
// client_code, whatever the wait was for.
class WaitBound {
public:
    explicit WaitBound(std::optional<std::chrono::steady_clock::time_point> deadline);
    ~WaitBound();
    WaitBound(const WaitBound&) = delete;
    WaitBound& operator=(const WaitBound&) = delete;

private:
    std::optional<std::chrono::steady_clock::time_point> outer_;
};

// The name of the VFS every connection uses but a paused one: the default
// VFS, whose sleeps (SQLite's own waits that no busy handler sees) end at
// the WaitBound. Registered (not as the default) on the first call; null when
// SQLite has no default VFS.
const char* bounded_vfs_name();

// The client code for an SQLite failure. `writing` selects the code for a
// lock that stayed busy: a conflict for a commit that could not take the
// write lock, process_behind (1037) for anything else, a read above all;
// 1031 for either once the WaitBound of the work has passed.
int client_code(int sqlite_rc, bool writing);

// One row of the merged view, valid until the cursor moves.
struct Row {
    std::string_view key;
    std::string_view value;
};

// The rows in [lo, hi) of the stored keyspace as seen through a transaction's
// own writes, ascending or descending. The connection must hold an open read
// transaction; one cursor at a time per connection.
class Cursor {
public:
    Cursor(Conn& conn, const WriteMap& writes, std::string lo, std::string hi, bool reverse, bool with_values);
    ~Cursor();
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    // The next row: true, false at the end, or an SQLite failure as a client code.
    std::expected<bool, int> next(Row& row);

private:
    void start();
    std::expected<void, int> load_stored();

    sqlite3_stmt* stmt_;
    const WriteMap& writes_;
    std::string lo_;
    std::string hi_;
    const bool reverse_;
    const bool with_values_;
    // The stored side.
    bool stored_loaded_ = false;
    bool stored_done_ = false;
    std::string_view stored_key_;
    // The written side: [set_first_, set_last_) of the sets, consumed from the
    // front (ascending) or the back (descending).
    KeyMap::const_iterator set_first_;
    KeyMap::const_iterator set_last_;
};

}  // namespace korvel::engine
