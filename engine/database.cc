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
constexpr size_t kMaxIdleConnections = 16;
}

namespace {

int int_option(const uint8_t* value, int length, int64_t lo, int64_t hi, int64_t& out) {
    if (value == nullptr || length != 8) return err::invalid_option_value;
    uint64_t raw = 0;
    for (int i = 7; i >= 0; --i) raw = (raw << 8) | value[i];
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
        case 26:  // SNAPSHOT_RYW_ENABLE
        case 27:  // SNAPSHOT_RYW_DISABLE
            return 0;
        default:
            return set_txn_option(defaults_, static_cast<int>(option), value, length);
    }
}

TxnOptions Database::defaults() {
    std::lock_guard lock(options_mu_);
    return defaults_;
}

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
    conn->end_transaction();
    if (lent_ > 0) --lent_;
    if (lent_ == 0 && log_behind_) checkpoint(conn->db);
    if (idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(conn));
}

void Database::watch_log(Conn& conn) {
    sqlite3_wal_hook(conn.db, &Database::on_log_commit, this);
}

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
    log_behind_ = rc != SQLITE_OK || copied < log_pages;
}

bool Database::prune_due() {
    Clock::time_point now = Clock::now();
    if (now - last_prune_ < std::chrono::seconds(1)) return false;
    last_prune_ = now;
    return true;
}

}  // namespace korvel::engine
