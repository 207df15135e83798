#include "engine/store.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "engine/errors.h"
#include "engine/faults.h"
#include "engine/pause_vfs.h"

namespace korvel::engine {

namespace {

constexpr int kBusyTimeoutMs = 10000;
constexpr int kSchemaVersion = 1;

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS kv(k BLOB NOT NULL PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS meta(id INTEGER PRIMARY KEY, version INTEGER NOT NULL, pruned INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO meta(id, version, pruned) VALUES(0, 0, 0);"
    "CREATE TABLE IF NOT EXISTS log(version INTEGER NOT NULL, b BLOB NOT NULL, e BLOB NOT NULL,"
    " PRIMARY KEY(version, b)) WITHOUT ROWID;"
    "PRAGMA user_version = 1;";

const char kEmpty[1] = {0};

// The WaitBound of the work running on this thread, if any.
thread_local std::optional<std::chrono::steady_clock::time_point> t_wait_deadline;

bool wait_bound_passed(std::chrono::steady_clock::time_point now) {
    return t_wait_deadline && now >= *t_wait_deadline;
}

// SQLite waits for some moments by itself, without the busy handler: a
// reader that finds the two copies of the header of the log's shared index
// differ tries again a hundred times, sleeping longer each time (about 10 s
// in all), before it gives up with SQLITE_PROTOCOL. Those sleeps go through
// the VFS. The connections' VFS is the default one but for its sleep, which
// ends at the WaitBound and, once it has passed, does not sleep at all, so
// that SQLite gives up at once. (The default VFS's methods take the VFS they
// were found through only to read what the copy keeps.)
sqlite3_vfs* g_default_vfs = nullptr;
sqlite3_vfs g_bounded_vfs;

int bounded_sleep(sqlite3_vfs*, int micros) {
    if (t_wait_deadline) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= *t_wait_deadline) return 0;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*t_wait_deadline - now);
        if (left.count() < micros) {
            std::this_thread::sleep_for(left);
            return micros;
        }
    }
    return g_default_vfs->xSleep(g_default_vfs, micros);
}

// The code for a data file that could not be opened, or (`creating`)
// created, at `path`.
int open_failure_code(const std::string& path, bool creating) {
    if (access(path.c_str(), F_OK) == 0) {
        return access(path.c_str(), R_OK | W_OK) == 0 ? err::io_error : err::file_not_writable;
    }
    if (!creating) return errno == ENOENT ? err::file_not_found : err::io_error;
    // The directory that holds the file: "." for a bare name, "/" for a file
    // in the root.
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (access(dir.c_str(), F_OK) != 0) return err::io_error;
    return access(dir.c_str(), W_OK) == 0 ? err::io_error : err::file_not_writable;
}

// Puts the connection in WAL mode; SQLITE_CANTOPEN when the file stays in
// another mode. Turning a new (empty) file to WAL upgrades a read to a
// write, and SQLite reports a rival holding the lock at that moment as busy
// at once, without its busy handler: such a refusal is retried here for as
// long as the busy handler would wait.
int enter_wal_mode(sqlite3* db) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    auto pause = std::chrono::microseconds(500);
    while (true) {
        std::string mode;
        int rc = sqlite3_exec(
            db, "PRAGMA journal_mode=WAL",
            [](void* out, int, char** values, char**) {
                if (values[0] != nullptr) *static_cast<std::string*>(out) = values[0];
                return 0;
            },
            &mode, nullptr);
        if (rc == SQLITE_OK) return mode == "wal" ? SQLITE_OK : SQLITE_CANTOPEN;
        const auto now = std::chrono::steady_clock::now();
        if ((rc & 0xff) != SQLITE_BUSY || now >= deadline || wait_bound_passed(now)) return rc;
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
    }
}

// Creates the tables of a store that lacks them. A store that has them is
// only read here: taking the write lock to find that out would make every
// process that opens the store wait for whichever process holds it, for as
// long as that one is stopped inside its commit.
int ensure_schema(sqlite3* db) {
    int version = -1;
    int rc = sqlite3_exec(
        db, "PRAGMA user_version",
        [](void* out, int, char** values, char**) {
            if (values[0] != nullptr) *static_cast<int*>(out) = atoi(values[0]);
            return 0;
        },
        &version, nullptr);
    if (rc != SQLITE_OK || version == kSchemaVersion) return rc;
    rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return rc;
}

}  // namespace

const char* bounded_vfs_name() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        sqlite3_vfs* found = sqlite3_vfs_find(nullptr);
        if (found == nullptr || found->iVersion < 1) return;
        g_bounded_vfs = *found;
        g_bounded_vfs.pNext = nullptr;
        g_bounded_vfs.zName = "korvel-bounded";
        g_bounded_vfs.xSleep = bounded_sleep;
        if (sqlite3_vfs_register(&g_bounded_vfs, 0) == SQLITE_OK) g_default_vfs = found;
    });
    return g_default_vfs != nullptr ? g_bounded_vfs.zName : nullptr;
}

WaitBound::WaitBound(std::optional<std::chrono::steady_clock::time_point> deadline) : outer_(t_wait_deadline) {
    // Work nested in other work (a commit landing the one in flight) waits
    // no longer than the outer work may.
    if (deadline && (!t_wait_deadline || *deadline < *t_wait_deadline)) t_wait_deadline = deadline;
}

WaitBound::~WaitBound() { t_wait_deadline = outer_; }

std::expected<void, int> create_data_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return {};
        return std::unexpected(open_failure_code(path, true));
    }
    // 0600 whatever the umask: SQLite gives the -wal and -shm files the
    // permissions of this file.
    const bool private_mode = fchmod(fd, 0600) == 0;
    close(fd);
    if (!private_mode) {
        unlink(path.c_str());
        return std::unexpected(err::io_error);
    }
    return {};
}

int client_code(int sqlite_rc, bool writing) {
    switch (sqlite_rc & 0xff) {
        case SQLITE_OK:
        case SQLITE_DONE:
        case SQLITE_ROW:
            return 0;
        // A lock another process held for the whole busy timeout, or (the
        // protocol code) the log's shared index that stayed unreadable for
        // as long, its header half written by a writer that does not go on.
        // A commit that could not take the write lock reports a conflict,
        // as it always has. A read reports process_behind ("Storage process
        // does not have recent mutations"): like a storage server that has
        // not caught up, the store cannot give it the latest commits yet,
        // and the retry step backs off further each time, which suits a
        // holder that may stay stopped. Not future_version, retried every
        // 10 ms without backing off, nor transaction_too_old, which blames
        // the transaction's age and ends a run after five in a row.
        // A wait that the transaction's TIMEOUT ended (WaitBound) times the
        // transaction out, as the client's timer does whatever it waits for.
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_PROTOCOL:
            if (wait_bound_passed(std::chrono::steady_clock::now())) return err::transaction_timed_out;
            return writing ? err::not_committed : err::process_behind;
        case SQLITE_READONLY:
        case SQLITE_PERM:
            return err::file_not_writable;
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return err::io_error;
        default:
            return err::internal_error;
    }
}

void bind_bytes(sqlite3_stmt* stmt, int index, std::string_view bytes) {
    sqlite3_bind_blob(stmt, index, bytes.empty() ? kEmpty : bytes.data(), static_cast<int>(bytes.size()),
                      SQLITE_STATIC);
}

std::string_view column_bytes(sqlite3_stmt* stmt, int index) {
    const void* p = sqlite3_column_blob(stmt, index);
    int n = sqlite3_column_bytes(stmt, index);
    return p == nullptr ? std::string_view(kEmpty, 0) : std::string_view(static_cast<const char*>(p), n);
}

std::expected<std::unique_ptr<Conn>, int> Conn::open(const std::string& path, bool create) {
    std::unique_ptr<Conn> c(new Conn);
    // Never creates the file: create_data_file does, with its permissions.
    // Through the pause VFS only while a test holds the process at a step
    // inside SQLite.
    const char* vfs = pause_armed_inside_sqlite() ? pause_vfs_name() : bounded_vfs_name();
    int rc = sqlite3_open_v2(path.c_str(), &c->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, vfs);
    if (rc != SQLITE_OK) return std::unexpected(open_failure_code(path, false));
    // SQLite opens a data file it may not write read-only; such a store is
    // refused for reads too, as one that cannot be opened (1514), rather
    // than served until the first commit.
    if (sqlite3_db_readonly(c->db, "main") == 1) return std::unexpected(open_failure_code(path, false));
    sqlite3_extended_result_codes(c->db, 1);
    sqlite3_busy_handler(c->db, &Conn::busy_wait, c.get());
    // Readers and writers on other connections must not block each other,
    // which only WAL gives: a file that stays in another mode is refused.
    rc = enter_wal_mode(c->db);
    if (rc == SQLITE_OK) rc = sqlite3_exec(c->db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    // A log that once grew large (one big commit) is cut back when it starts
    // over, rather than keeping its largest size on disk for good.
    if (rc == SQLITE_OK) rc = sqlite3_exec(c->db, "PRAGMA journal_size_limit=16777216", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK && create) rc = ensure_schema(c->db);
    if (rc == SQLITE_OK) rc = c->prepare_all();
    if (rc != SQLITE_OK) {
        // A connection serves reads and commits alike: a store that stayed
        // busy while it opened is reported as to a read, never as a conflict.
        int code = (rc & 0xff) == SQLITE_CANTOPEN || (rc & 0xff) == SQLITE_READONLY ? open_failure_code(path, false)
                                                                                    : client_code(rc, false);
        return std::unexpected(code);
    }
    static_assert(kSchemaVersion == 1);
    return c;
}

// SQLite's own busy timeout sleeps longer and longer between tries (up to
// 100 ms), so a process that commits back to back, holding the write lock
// all but a few microseconds between its commits, keeps a rival waiting for
// seconds or for good. Tries come every 50 microseconds for the first 20 ms,
// then every 250, for kBusyTimeoutMs in all: a rival soon lands in one of the
// holder's gaps, as commits from two clients of a cluster take turns. A
// transaction's TIMEOUT (WaitBound) ends the wait sooner.
int Conn::busy_wait(void* conn, int count) {
    Conn& c = *static_cast<Conn*>(conn);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) c.busy_since_ = now;
    const auto waited = now - c.busy_since_;
    if (waited >= std::chrono::milliseconds(kBusyTimeoutMs) || wait_bound_passed(now)) return 0;
    std::this_thread::sleep_for(waited < std::chrono::milliseconds(20) ? std::chrono::microseconds(50)
                                                                      : std::chrono::microseconds(250));
    return 1;
}

int Conn::prepare_all() {
    struct {
        sqlite3_stmt** stmt;
        const char* sql;
    } const statements[] = {
        {&begin_read, "BEGIN"},
        {&begin_write, "BEGIN IMMEDIATE"},
        {&commit, "COMMIT"},
        {&rollback, "ROLLBACK"},
        {&read_meta, "SELECT version, pruned FROM meta WHERE id = 0"},
        {&write_meta, "UPDATE meta SET version = ?1, pruned = ?2 WHERE id = 0"},
        {&get, "SELECT v FROM kv WHERE k = ?1"},
        {&rows_fwd, "SELECT k, v FROM kv WHERE k >= ?1 AND k < ?2 ORDER BY k"},
        {&rows_rev, "SELECT k, v FROM kv WHERE k >= ?1 AND k < ?2 ORDER BY k DESC"},
        {&keys_fwd, "SELECT k FROM kv WHERE k >= ?1 AND k < ?2 ORDER BY k"},
        {&keys_rev, "SELECT k FROM kv WHERE k >= ?1 AND k < ?2 ORDER BY k DESC"},
        {&clear, "DELETE FROM kv WHERE k >= ?1 AND k < ?2"},
        {&upsert, "INSERT OR REPLACE INTO kv(k, v) VALUES(?1, ?2)"},
        {&log_after, "SELECT b, e FROM log WHERE version > ?1"},
        {&log_insert, "INSERT INTO log(version, b, e) VALUES(?1, ?2, ?3)"},
        {&log_last_before, "SELECT max(version) FROM log WHERE version < ?1"},
        {&log_prune, "DELETE FROM log WHERE version < ?1"},
    };
    for (const auto& s : statements) {
        int rc = sqlite3_prepare_v3(db, s.sql, -1, SQLITE_PREPARE_PERSISTENT, s.stmt, nullptr);
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

Conn::~Conn() {
    if (db == nullptr) return;
    if (in_transaction()) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    while ((s = sqlite3_next_stmt(db, nullptr)) != nullptr) sqlite3_finalize(s);
    sqlite3_close(db);
}

int Conn::run(sqlite3_stmt* stmt) {
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

void Conn::end_transaction() {
    if (in_transaction()) run(rollback);
}

Cursor::Cursor(Conn& conn, const WriteMap& writes, std::string lo, std::string hi, bool reverse, bool with_values)
    : stmt_(with_values ? (reverse ? conn.rows_rev : conn.rows_fwd) : (reverse ? conn.keys_rev : conn.keys_fwd)),
      writes_(writes),
      lo_(std::move(lo)),
      hi_(std::move(hi)),
      reverse_(reverse),
      with_values_(with_values) {
    const KeyMap& sets = writes_.sets();
    set_first_ = sets.lower_bound(lo_);
    set_last_ = sets.lower_bound(hi_);
    if (lo_ >= hi_) {
        stored_done_ = true;
        set_last_ = set_first_;
    }
    start();
}

Cursor::~Cursor() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

void Cursor::start() {
    sqlite3_reset(stmt_);
    bind_bytes(stmt_, 1, lo_);
    bind_bytes(stmt_, 2, hi_);
}

std::expected<void, int> Cursor::load_stored() {
    while (true) {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_DONE) {
            stored_done_ = true;
            return {};
        }
        if (rc != SQLITE_ROW) return std::unexpected(client_code(rc, false));
        stored_key_ = column_bytes(stmt_, 0);
        const KeyMap::value_type* cleared = writes_.clear_containing(stored_key_);
        if (cleared == nullptr) {
            stored_loaded_ = true;
            return {};
        }
        // Skip the whole cleared range in one seek.
        if (reverse_) {
            hi_ = cleared->first;
        } else {
            lo_ = cleared->second;
        }
        if (lo_ >= hi_) {
            stored_done_ = true;
            return {};
        }
        start();
    }
}

std::expected<bool, int> Cursor::next(Row& row) {
    if (!stored_loaded_ && !stored_done_) {
        if (auto loaded = load_stored(); !loaded) return std::unexpected(loaded.error());
    }
    bool have_set = set_first_ != set_last_;
    if (!stored_loaded_ && !have_set) return false;
    KeyMap::const_iterator set;
    if (have_set) set = reverse_ ? std::prev(set_last_) : set_first_;
    if (stored_loaded_) {
        int order = have_set ? stored_key_.compare(set->first) : 0;
        if (!have_set || (reverse_ ? order > 0 : order < 0)) {
            row.key = stored_key_;
            row.value = with_values_ ? column_bytes(stmt_, 1) : std::string_view();
            stored_loaded_ = false;
            return true;
        }
        if (order == 0) stored_loaded_ = false;  // the transaction's own value wins
    }
    row.key = set->first;
    row.value = set->second;
    if (reverse_) {
        --set_last_;
    } else {
        ++set_first_;
    }
    return true;
}

}  // namespace korvel::engine
