// Test support: a fresh embedded store per test.
//
// The client network can be started only once per process, so the first
// FreshStore of a test binary starts it and it runs until the process ends.
// Each FreshStore makes a temporary folder holding a cluster file, and points
// FDB_CLUSTER_FILE at it for as long as it lives; the embedded engine keeps
// the data beside the cluster file. Databases opened while a FreshStore lives
// (by the test, or by a program the test runs) therefore see that store only.
// It also sets KORVEL_ENGINE_CREATE=1 for as long as it lives, so that the
// first of them creates the data file (the engine opens only an existing one
// otherwise): a test that checks a program's refusal of a missing data file
// removes the variable from that program's environment.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/fdb.h"
#include "testing/scoped_env.h"

namespace korvel::testing {

class FreshStore {
public:
    FreshStore();
    FreshStore(const FreshStore&) = delete;
    FreshStore& operator=(const FreshStore&) = delete;
    ~FreshStore();

    const std::string& dir() const { return dir_; }
    const std::string& cluster_file() const { return cluster_file_; }

    // The database of this store, opened once (no fault injection).
    std::shared_ptr<fdb::Database> db();

    // A new handle on this store whose engine injects faults:
    // `faults` as in KORVEL_ENGINE_FAULTS (e.g. "short_batch=0.5,conflict=0.2"),
    // `seed` as in KORVEL_ENGINE_SEED.
    std::shared_ptr<fdb::Database> db_with_faults(std::string_view faults, unsigned long seed = 1);

    // Direct access for seeding and checking, each call one committed
    // transaction (retried on retryable errors; any other error fails the test).
    void put(std::string_view key, std::string_view value);
    void erase(std::string_view key);
    std::optional<std::string> get(std::string_view key);
    // Every row in [begin, end), in key order, once the commit receipts that
    // writes through db() left for that handle's close are cleared, as the
    // close would (store/receipts.h): what a program leaves behind. Handles
    // of db_with_faults clear theirs when they close.
    std::vector<fdb::KeyValue> dump(std::string_view begin = std::string_view(""),
                                    std::string_view end = std::string_view("\xff", 1));

private:
    std::string dir_;
    std::string cluster_file_;
    std::optional<ScopedEnv> cluster_env_;
    std::optional<ScopedEnv> create_env_;
    std::shared_ptr<fdb::Database> db_;
};

// The store a program run by a test opens: the one FDB_CLUSTER_FILE names,
// its engine's faults and pause taken from the environment. For a test
// binary that a test runs again as such a program (one test of it alone):
// that process has no FreshStore, and this starts its client network.
std::shared_ptr<fdb::Database> open_inherited_store();

}  // namespace korvel::testing
