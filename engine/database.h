// FDBDatabase: an opened data file, its connection pool, and the defaults
// its transactions start from.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/fdb_c_api.h"
#include "engine/faults.h"
#include "engine/network.h"
#include "engine/ref.h"
#include "engine/store.h"
#include "engine/write_map.h"

namespace korvel::engine {

// Options a transaction starts with; the database's options change them.
struct TxnOptions {
    int64_t timeout_ms = 0;  // 0: none
    int64_t retry_limit = -1;  // -1: unlimited
    int64_t max_retry_delay_ms = 1000;
    int64_t size_limit = 10'000'000;
};

// Sets one of the options a transaction starts with (TIMEOUT, RETRY_LIMIT,
// MAX_RETRY_DELAY, SIZE_LIMIT: the same codes for a database and a
// transaction) from its 8-byte little-endian parameter. 2006 for a missing or
// out-of-range parameter, 2007 for any other option.
int set_txn_option(TxnOptions& options, int option, const uint8_t* value, int length);

// A writing commit as the store takes it.
struct CommitRequest {
    const WriteMap& writes;
    const std::vector<KeyRange>& reads;         // coalesced
    const std::vector<KeyRange>& write_ranges;  // coalesced
    // The version the reads are checked from; none: they are not checked.
    std::optional<int64_t> read_version;
};

// A writing commit that the unknown_plan letter 'f' reported as 1039 and
// left in flight: it lands later, or never (Database::land_in_flight).
struct InFlightCommit {
    WriteMap writes;
    std::vector<KeyRange> reads;         // coalesced
    std::vector<KeyRange> write_ranges;  // coalesced
    // Set whenever `reads` is not empty.
    std::optional<int64_t> read_version;
    Clock::time_point read_version_time{};
};

class Database final : public RefCounted {
public:
    // Finds the cluster file for `cluster_file_path` and opens the data file
    // beside it (its path with ".sqlite" appended). The data file must exist,
    // unless create_requested(): then a missing one is created (mode 0600),
    // but only when every coordinator of the cluster file is a loopback
    // address; beside a file that names any other, a line on stderr says
    // why nothing was created, and the data file counts as missing (1511).
    // Never fails: a fault of the cluster file or a missing data file is kept
    // as error() and given to every operation; a failure to open the data
    // file is given to the operation that needed a connection, and the next
    // one tries again.
    static Ref<Database> open(const char* cluster_file_path);

    // True when the environment says KORVEL_ENGINE_CREATE=1; any other value
    // is reported as malformed (a line on stderr) and asks for nothing.
    static bool create_requested();

    // 0, or the client code every read and commit fails with.
    int error() const { return error_; }
    const std::string& data_path() const { return data_path_; }

    int set_option(FDBDatabaseOption option, const uint8_t* value, int length);
    TxnOptions defaults();

    // --- network thread only ---

    // A connection with no transaction open, or error(), or the failure to
    // open the data file.
    std::expected<std::unique_ptr<Conn>, int> acquire();
    // Takes a connection back; its transaction, if any, is ended. The last
    // one back finishes a checkpoint that an open snapshot held up.
    void give_back(std::unique_ptr<Conn> conn);
    Faults& faults() { return faults_; }
    // True at most once a second: time to drop old rows from the log.
    bool prune_due();

    // Commits `request` through `conn`, which has no transaction open (an
    // unfinished one is left for give_back to roll back): takes the write
    // lock, checks the reads against the write ranges of every commit after
    // the read version (1007 when the log no longer reaches back to it,
    // 1020 when one meets a read), then writes the rows, the write ranges
    // and a new version, and commits. 0 with the new version, or the code.
    int store_commit(Conn& conn, const CommitRequest& request, int64_t& version);

    // The commit in flight (unknown_plan's 'f'), at most one per handle.
    // put_in_flight keeps `commit`, landing the one in flight first, if any.
    // take_in_flight hands the one in flight over, for land() to land later.
    // land() commits it whole when it would commit now (its reads, if any,
    // younger than the read window, still covered by the log and met by no
    // commit after its read version) and drops it otherwise; nobody is told
    // either way, and it counts for neither crash_after_commits nor the
    // pause counts. land_in_flight lands the one in flight, if any.
    void put_in_flight(InFlightCommit commit);
    std::optional<InFlightCommit> take_in_flight() { return std::exchange(in_flight_, std::nullopt); }
    void land(const InFlightCommit& commit);
    void land_in_flight();

    // The caller's handle is let go: the commit in flight lands, at once
    // when the network is idle, else in turn with the work queued before
    // (never once the network is stopped). Any thread.
    void close();

    FDBDatabase* handle() { return reinterpret_cast<FDBDatabase*>(this); }
    static Database* from(FDBDatabase* d) { return reinterpret_cast<Database*>(d); }

    // Pages of the write-ahead log after which a commit copies it into the
    // data file (SQLite's own default for its automatic checkpoint).
    static constexpr int kCheckpointPages = 1000;
    // How long after its read version a transaction may read, or commit
    // with reads.
    static constexpr auto kReadWindow = std::chrono::seconds(5);

private:
    Database() : faults_(FaultConfig::from_env()) {}

    // The write-ahead log. SQLite starts writing it from its beginning again
    // only when a writer finds it copied whole into the data file and no
    // reader using it. Its own checkpoint runs right after a commit, while
    // the committing transaction's snapshot is still open (a commit does not
    // end it), so it never copies that commit's pages: the log would never
    // start over and would grow by every commit for as long as the process
    // runs, and the last connection to close would copy and delete all of
    // it. So a connection checkpoints after a commit that took the log past
    // kCheckpointPages, as SQLite would; when a snapshot held that
    // checkpoint up, the last connection given back, with no snapshot of
    // this handle left open, copies the rest, and the next commit writes
    // the log from its beginning.
    void watch_log(Conn& conn);
    static int on_log_commit(void* self, sqlite3* db, const char* name, int pages);
    void checkpoint(sqlite3* db);

    int error_ = 0;
    std::string data_path_;
    std::mutex options_mu_;
    TxnOptions defaults_;
    std::vector<std::unique_ptr<Conn>> idle_;
    Faults faults_;
    Clock::time_point last_prune_{};
    // Network thread only: connections handed out and not given back, and
    // whether the last checkpoint left part of the log uncopied.
    size_t lent_ = 0;
    bool log_behind_ = false;
    // Set once a connection made sure of the schema (before the handle is
    // shared, or on the network thread).
    bool schema_checked_ = false;
    // Network thread only.
    std::optional<InFlightCommit> in_flight_;
};

}  // namespace korvel::engine
