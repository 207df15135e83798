// FDBDatabase: an opened data file, its connection pool, and the defaults
// its transactions start from.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/fdb_c_api.h"
#include "engine/faults.h"
#include "engine/network.h"
#include "engine/ref.h"
#include "engine/store.h"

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

class Database final : public RefCounted {
public:
    // Finds the cluster file for `cluster_file_path` and opens the data file
    // beside it (its path with ".sqlite" appended), creating it on first use.
    // Never fails: a failure is kept as error() and given to every operation.
    static Ref<Database> open(const char* cluster_file_path);

    // 0, or the client code every read and commit fails with.
    int error() const { return error_; }
    const std::string& data_path() const { return data_path_; }

    int set_option(FDBDatabaseOption option, const uint8_t* value, int length);
    TxnOptions defaults();

    // --- network thread only ---

    // A connection with no transaction open.
    std::expected<std::unique_ptr<Conn>, int> acquire();
    void give_back(std::unique_ptr<Conn> conn);
    Faults& faults() { return faults_; }
    // True at most once a second: time to drop old rows from the log.
    bool prune_due();

    FDBDatabase* handle() { return reinterpret_cast<FDBDatabase*>(this); }
    static Database* from(FDBDatabase* d) { return reinterpret_cast<Database*>(d); }

private:
    Database() : faults_(FaultConfig::from_env()) {}

    int error_ = 0;
    std::string data_path_;
    std::mutex options_mu_;
    TxnOptions defaults_;
    std::vector<std::unique_ptr<Conn>> idle_;
    Faults faults_;
    Clock::time_point last_prune_{};
};

}  // namespace korvel::engine
