/*
 * Implements the database handle: it opens the data file beside a cluster file, lends pooled
 * SQLite connections on the network thread, keeps option defaults under a mutex, and runs the
 * commit path. open() checks the cluster file and either keeps an error that every later acquire()
 * returns, or seeds the pool with a first connection whose write-ahead-log hook is installed.
 * store_commit runs one write transaction. It reads the last and pruned versions from the meta
 * row, checks reads against logged write ranges, applies clears then sets, prunes old log rows at
 * most once a second and records the new version. A commit left in flight lands later through the
 * same acquire, store_commit and give_back sequence.
 */
#include "engine/database.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "engine/cluster_file.h"
#include "engine/errors.h"
#include "engine/warning.h"

namespace korvel::engine {

namespace {
// give_back keeps at most this many connections; any beyond it are dropped with their unique_ptr
// instead of pooled.
constexpr size_t kMaxIdleConnections = 16;
// How long the log keeps a commit's write ranges.
constexpr int64_t kLogKeepMicros = 10'000'000;

// Wall-clock microseconds since the epoch, the base for commit versions; store_commit takes last +
// 1 instead when the clock has gone back.
int64_t now_micros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
}  // namespace

namespace {

// Decodes little-endian: value[7] is shifted in first and ends as the high byte, so bytes
// 10,0,0,0,0,0,0,0 give 10. Bounds are inclusive, and `out` is left untouched on any failure.
int int_option(const uint8_t* value, int length, int64_t lo, int64_t hi, int64_t& out) {
    if (value == nullptr || length != 8) return err::invalid_option_value;
    uint64_t raw = 0;
    for (int i = 7; i >= 0; --i) raw = (raw << 8) | value[i];
    // A raw value with the top bit set turns negative, so eight 0xFF bytes give -1, which
    // RETRY_LIMIT accepts as its lower bound.
    auto v = static_cast<int64_t>(raw);
    if (v < lo || v > hi) return err::invalid_option_value;
    out = v;
    return 0;
}

}  // namespace

int set_txn_option(TxnOptions& options, int option, const uint8_t* value, int length) {
    switch (option) {
        case 500:  // TIMEOUT
            return int_option(value, length, 0, INT64_MAX, options.timeout_ms);
        case 501:  // RETRY_LIMIT
            return int_option(value, length, -1, INT32_MAX, options.retry_limit);
        case 502:  // MAX_RETRY_DELAY
            return int_option(value, length, 0, INT64_MAX, options.max_retry_delay_ms);
        case 503:  // SIZE_LIMIT
            // SIZE_LIMIT accepts only 32 through 10,000,000 bytes; anything outside is
            // invalid_option_value, and the default stays as it was.
            return int_option(value, length, 32, 10'000'000, options.size_limit);
        default:
            return err::invalid_option;
    }
}

bool Database::create_requested() {
    const char* create = getenv("KORVEL_ENGINE_CREATE");
    if (create == nullptr) return false;
    if (std::string_view(create) == "1") return true;
    warn_malformed("KORVEL_ENGINE_CREATE", create);
    return false;
}

Ref<Database> Database::open(const char* cluster_file_path) {
    auto db = Ref<Database>::adopt(new Database);
    // Read first, like the other variables, so that a malformed value is
    // reported whatever becomes of the cluster file.
    const bool create = create_requested();
    // The data path is the cluster path with ".sqlite" added, made absolute when possible:
    // "fdb.cluster" run from /tmp gives "/tmp/fdb.cluster.sqlite". If absolute() fails, the path
    // is used as given.
    std::string cluster = resolve_cluster_file(cluster_file_path);
    auto checked = check_cluster_file(cluster);
    if (!checked) {
        db->error_ = checked.error();
        return db;
    }
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(cluster, ec);
    const std::string cluster_path = (ec ? std::filesystem::path(cluster) : absolute).string();
    db->data_path_ = cluster_path + ".sqlite";
    // A store nobody made is never made here by accident: only a data file
    // that exists is used, unless the environment asks for a new one.
    if (struct stat st; stat(db->data_path_.c_str(), &st) != 0 && errno == ENOENT) {
        if (!create) {
            db->error_ = err::file_not_found;
            return db;
        }
        // This build never reaches a cluster: beside a file that names one it
        // would make an empty store that every later run works on unawares.
        const auto remote = std::find_if(checked->begin(), checked->end(),
                                         [](const std::string& a) { return !is_loopback_address(a); });
        if (remote != checked->end()) {
            const std::string line = "korvel engine: not creating a store beside " + quote_text(cluster_path) +
                                     ": it names the coordinator " + *remote +
                                     ", which is not a loopback address, and this embedded build never reaches a "
                                     "cluster; nothing was created\n";
            fwrite(line.data(), 1, line.size(), stderr);
            db->error_ = err::file_not_found;
            return db;
        }
    }
    // Runs whenever creation was requested, including when stat found the file already there.
    if (create) {
        if (auto created = create_data_file(db->data_path_); !created) {
            db->error_ = created.error();
            return db;
        }
    }
    // A failure to open the file here is not kept: acquire() tries again,
    // so a busy moment (another process setting up the same new file) costs
    // one retried transaction, not the handle.
    if (auto conn = Conn::open(db->data_path_, true)) {
        db->schema_checked_ = true;
        db->watch_log(**conn);
        db->idle_.push_back(std::move(*conn));
    }
    return db;
}

int Database::set_option(FDBDatabaseOption option, const uint8_t* value, int length) {
    std::lock_guard lock(options_mu_);
    switch (static_cast<int>(option)) {
        // Both snapshot read-your-writes options are accepted and change nothing; every other code
        // goes to the shared transaction option table.
        case 26:  // SNAPSHOT_RYW_ENABLE
        case 27:  // SNAPSHOT_RYW_DISABLE
            return 0;
        default:
            return set_txn_option(defaults_, static_cast<int>(option), value, length);
    }
}

TxnOptions Database::defaults() {
    // Returns a copy under the lock, so a transaction starts from a consistent set even while
    // another thread calls set_option.
    std::lock_guard lock(options_mu_);
    return defaults_;
}

// Reuses the most recently returned connection first. A failed open is returned but not stored in
// error_, so the next call tries again.
std::expected<std::unique_ptr<Conn>, int> Database::acquire() {
    if (error_ != 0) return std::unexpected(error_);
    if (!idle_.empty()) {
        std::unique_ptr<Conn> c = std::move(idle_.back());
        idle_.pop_back();
        ++lent_;
        return c;
    }
    auto opened = Conn::open(data_path_, !schema_checked_);
    if (!opened) return opened;
    schema_checked_ = true;
    watch_log(**opened);
    ++lent_;
    return opened;
}

void Database::give_back(std::unique_ptr<Conn> conn) {
    if (conn == nullptr) return;
    // The transaction ends before the checkpoint below, so this connection's own snapshot cannot
    // hold it up.
    conn->end_transaction();
    if (lent_ > 0) --lent_;
    // Only the last connection back retries a checkpoint that was left behind, when no snapshot of
    // this handle is still open.
    if (lent_ == 0 && log_behind_) checkpoint(conn->db);
    if (idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(conn));
}

void Database::watch_log(Conn& conn) {
    sqlite3_wal_hook(conn.db, &Database::on_log_commit, this);
}

// SQLite calls this after each commit with the log's page count; returning anything other than
// SQLITE_OK would report an error for a commit that already happened.
int Database::on_log_commit(void* self, sqlite3* db, const char*, int pages) {
    pause_if_armed(PauseStep::kCommitted);
    if (pages >= kCheckpointPages) static_cast<Database*>(self)->checkpoint(db);
    return SQLITE_OK;
}

void Database::checkpoint(sqlite3* db) {
    int log_pages = 0;
    int copied = 0;
    // Passive: never waits for a reader or writer, of this process or another;
    // what they hold up is copied by a later checkpoint.
    const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_pages, &copied);
    // For example, 1200 log pages with 900 copied leaves log_behind_ true until a later checkpoint
    // copies them all.
    log_behind_ = rc != SQLITE_OK || copied < log_pages;
}

bool Database::prune_due() {
    Clock::time_point now = Clock::now();
    if (now - last_prune_ < std::chrono::seconds(1)) return false;
    last_prune_ = now;
    return true;
}

int Database::store_commit(Conn& c, const CommitRequest& request, int64_t& version) {
    // The write lock is taken before the meta row is read, so last and pruned cannot change before
    // this commit ends.
    int rc = c.run(c.begin_write);
    if (rc != SQLITE_OK) return client_code(rc, true);
    pause_if_armed(PauseStep::kWriteLock);
    int64_t last = 0;
    int64_t pruned = 0;
    rc = sqlite3_step(c.read_meta);
    if (rc == SQLITE_ROW) {
        last = sqlite3_column_int64(c.read_meta, 0);
        pruned = sqlite3_column_int64(c.read_meta, 1);
    }
    sqlite3_reset(c.read_meta);
    // A missing meta row ends the step with SQLITE_DONE and is reported as that client code.
    if (rc != SQLITE_ROW) return client_code(rc, true);

    if (!request.reads.empty() && request.read_version) {
        // Log rows older than `pruned` may already be deleted, so a conflict check that starts
        // before it cannot be complete.
        if (*request.read_version < pruned) return err::transaction_too_old;
        sqlite3_stmt* st = c.log_after;
        sqlite3_bind_int64(st, 1, *request.read_version);
        bool conflict = false;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            if (intersects(request.reads, column_bytes(st, 0), column_bytes(st, 1))) {
                conflict = true;
                break;
            }
        }
        sqlite3_reset(st);
        if (conflict) return err::not_committed;
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) return client_code(rc, true);
    }

    // Clears run before sets, so a key set inside a range cleared in the same transaction keeps
    // its new value.
    for (const auto& [b, e] : request.writes.clears()) {
        bind_bytes(c.clear, 1, b);
        bind_bytes(c.clear, 2, e);
        if ((rc = c.run(c.clear)) != SQLITE_OK) return client_code(rc, true);
    }
    for (const auto& [k, v] : request.writes.sets()) {
        bind_bytes(c.upsert, 1, k);
        bind_bytes(c.upsert, 2, v);
        if ((rc = c.run(c.upsert)) != SQLITE_OK) return client_code(rc, true);
    }

    const int64_t now = now_micros();
    // Versions strictly increase: with last 1000 and now 900, the version is 1001.
    version = std::max(last + 1, now);
    if (prune_due()) {
        const int64_t cutoff = now - kLogKeepMicros;
        sqlite3_bind_int64(c.log_last_before, 1, cutoff);
        // `pruned` only ever rises: it becomes the version log_last_before returns for the cutoff,
        // when that is larger, before those rows are deleted.
        if (sqlite3_step(c.log_last_before) == SQLITE_ROW && sqlite3_column_type(c.log_last_before, 0) != SQLITE_NULL) {
            pruned = std::max<int64_t>(pruned, sqlite3_column_int64(c.log_last_before, 0));
        }
        sqlite3_reset(c.log_last_before);
        sqlite3_bind_int64(c.log_prune, 1, cutoff);
        if ((rc = c.run(c.log_prune)) != SQLITE_OK) return client_code(rc, true);
    }
    for (const KeyRange& r : request.write_ranges) {
        sqlite3_bind_int64(c.log_insert, 1, version);
        bind_bytes(c.log_insert, 2, r.begin);
        bind_bytes(c.log_insert, 3, r.end);
        if ((rc = c.run(c.log_insert)) != SQLITE_OK) return client_code(rc, true);
    }
    sqlite3_bind_int64(c.write_meta, 1, version);
    sqlite3_bind_int64(c.write_meta, 2, pruned);
    if ((rc = c.run(c.write_meta)) != SQLITE_OK) return client_code(rc, true);
    pause_if_armed(PauseStep::kRowsWritten);
    // Any earlier return leaves the transaction open, and give_back rolls it back.
    if ((rc = c.run(c.commit)) != SQLITE_OK) return client_code(rc, true);
    return 0;
}

void Database::put_in_flight(InFlightCommit commit) {
    // The earlier commit lands first, so a handle never holds more than one in flight.
    land_in_flight();
    in_flight_ = std::move(commit);
}

void Database::land_in_flight() {
    if (auto commit = take_in_flight()) land(*commit);
}

void Database::land(const InFlightCommit& commit) {
    // A commit with reads is dropped once its read version is older than kReadWindow; a write-only
    // commit is always attempted.
    if (!commit.reads.empty() && Clock::now() - commit.read_version_time > kReadWindow) return;
    auto conn = acquire();
    if (!conn) return;
    int64_t version = 0;
    // Whatever the store says, nobody hears of it.
    (void)store_commit(**conn, {commit.writes, commit.reads, commit.write_ranges, commit.read_version}, version);
    give_back(std::move(*conn));
}

void Database::close() {
    // Only a plan with an 'f' puts anything in flight.
    if (faults_.config().unknown_plan.find('f') == std::string::npos) return;
    // The captured Ref keeps the Database alive until the posted task has run.
    network::post_or_run([self = Ref<Database>(this)] { self->land_in_flight(); });
}

}  // namespace korvel::engine
