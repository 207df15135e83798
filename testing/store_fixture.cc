/*
 * Implements FreshStore, whose constructor makes a temporary folder holding a cluster file and
 * sets two environment variables through ScopedEnv objects kept in optionals. db() opens one
 * handle lazily and caches it, while put, erase, get and dump each run one transaction through
 * in_transaction, retrying whatever on_error accepts. The destructor drops the cached handle
 * first, then restores the environment, then removes the folder.
 */
#include "testing/store_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "store/range.h"
#include "store/receipts.h"

namespace korvel::testing {

namespace {

// The client network of this test process: started by the first store, it
// runs until the process exits.
void ensure_network() {
    // Function-local statics, so the client network starts at most once per process and lives
    // until exit; a start failure aborts, since no store can work without it.
    static fdb::Network network;
    static std::once_flag once;
    std::call_once(once, [] {
        auto started = network.start();
        if (!started) {
            fprintf(stderr, "cannot start the client network: %s\n", started.error().debug().c_str());
            abort();
        }
    });
}

std::string make_temp_dir() {
    const char* base = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X's in place, so
    // pattern becomes the created folder's path.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/korvel-store-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    return pattern;
}

// Runs `body` in one transaction until it commits; a non-retryable error
// fails the current test.
template <class Body>
auto in_transaction(fdb::Database& db, Body body) {
    auto tr = db.create_transaction();
    EXPECT_TRUE(tr.has_value());
    while (true) {
        auto value = body(*tr);
        // A failed body skips the commit, and its error goes through on_error just like a commit
        // error, so a retryable read failure reruns the whole body.
        fdb::Result<void> done = value.has_value() ? tr->commit() : std::unexpected(value.error());
        if (done) return *value;
        auto retry = tr->on_error(done.error());
        if (!retry) {
            ADD_FAILURE() << "store access failed: " << retry.error().debug();
            // After marking the test failed, the result is a default value: an empty optional for
            // get, an empty vector for dump.
            return typename decltype(value)::value_type{};
        }
    }
}

}  // namespace

FreshStore::FreshStore() : dir_(make_temp_dir()), cluster_file_(dir_ + "/fdb.cluster") {
    ensure_network();
    std::ofstream(cluster_file_) << "korvel:test@127.0.0.1:4500\n";
    cluster_env_.emplace("FDB_CLUSTER_FILE", cluster_file_);
    create_env_.emplace("KORVEL_ENGINE_CREATE", "1");
}

FreshStore::~FreshStore() {
    // The handle closes while the environment still names its cluster file and before its folder
    // and data are deleted.
    db_.reset();
    create_env_.reset();
    cluster_env_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::shared_ptr<fdb::Database> FreshStore::db() {
    // The first call opens and caches; later calls share that handle.
    if (!db_) {
        auto opened = fdb::Database::open();
        if (!opened) {
            ADD_FAILURE() << "cannot open the store: " << opened.error().debug();
            abort();
        }
        db_ = *opened;
    }
    return db_;
}

std::shared_ptr<fdb::Database> FreshStore::db_with_faults(std::string_view faults, unsigned long seed) {
    auto opened = [&] {
        // Both variables are set only while open() runs and are restored when the lambda returns,
        // so later opens through db() inject no faults.
        ScopedEnv faults_env("KORVEL_ENGINE_FAULTS", std::string(faults));
        ScopedEnv seed_env("KORVEL_ENGINE_SEED", std::to_string(seed));
        return fdb::Database::open();
    }();
    if (!opened) {
        ADD_FAILURE() << "cannot open the store: " << opened.error().debug();
        abort();
    }
    return *opened;
}

void FreshStore::put(std::string_view key, std::string_view value) {
    in_transaction(*db(), [&](fdb::Transaction& tr) -> fdb::Result<bool> {
        tr.set(key, value);
        return true;
    });
}

void FreshStore::erase(std::string_view key) {
    in_transaction(*db(), [&](fdb::Transaction& tr) -> fdb::Result<bool> {
        tr.clear(key);
        return true;
    });
}

std::optional<std::string> FreshStore::get(std::string_view key) {
    return in_transaction(*db(), [&](fdb::Transaction& tr) { return tr.get(key); });
}

std::vector<fdb::KeyValue> FreshStore::dump(std::string_view begin, std::string_view end) {
    // Receipts are cleared only when db() has already opened a handle, since only such a handle's
    // writes can have left them.
    if (db_) store::ReceiptLedger::of(*db_).clear_due(*db_);
    return in_transaction(*db(), [&](fdb::Transaction& tr) { return store::read_rows(tr, begin, end); });
}

std::shared_ptr<fdb::Database> open_inherited_store() {
    ensure_network();
    auto opened = fdb::Database::open();
    if (!opened) {
        ADD_FAILURE() << "cannot open the store: " << opened.error().debug();
        abort();
    }
    return *opened;
}

}  // namespace korvel::testing
