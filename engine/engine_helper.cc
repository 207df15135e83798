// A second process for the engine's tests. Each command prints what it saw
// on stdout, one "name=value" per line, and exits 0 (1 on a failure).
//
//   engine_helper api RUNTIME HEADER         select codes of a fresh process
//   engine_helper lifecycle                  network lifecycle codes in order
//   engine_helper before-run CLUSTER         futures issued before the network runs
//   engine_helper write CLUSTER KEY VALUE    commits, prints "committed", waits to be killed
//   engine_helper commits CLUSTER N          commits keys c/0 .. c/N-1, one transaction each
//   engine_helper fill CLUSTER COUNT BYTES MARK
//                                            commits the keys f/000 .. f/<COUNT-1> in one
//                                            transaction, each to MARK followed by 'x' up to
//                                            BYTES bytes; prints "committed=0"
//   engine_helper increments CLUSTER KEY N [GATE]
//                                            adds 1 to the decimal counter at KEY N times,
//                                            each in a retried transaction of at most 10 s;
//                                            prints the retries (or the error it gave up
//                                            with); with GATE, opens the database only once
//                                            the file GATE exists
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/fdb_c_api.h"
#include "engine/closed_here.h"
#include "engine/fill_rows.h"

namespace {

void print(const char* name, long value) {
    printf("%s=%ld\n", name, value);
    fflush(stdout);
}

int wait_error(FDBFuture* f) {
    if (fdb_future_block_until_ready(f) != 0) return -1;
    int e = fdb_future_get_error(f);
    fdb_future_destroy(f);
    return e;
}

// Selects 730, sets the network up and runs it on a thread of its own.
std::thread start_network() {
    if (fdb_select_api_version(730) != 0 || fdb_setup_network() != 0) exit(1);
    return std::thread([] {
        if (fdb_run_network() != 0) exit(1);
    });
}

using Rows = std::vector<std::pair<std::string, std::string>>;

// Commits `rows` in one transaction, retrying; 0, or the error that ended it.
int commit_rows(FDBDatabase* db, const Rows& rows) {
    FDBTransaction* tr = nullptr;
    if (fdb_database_create_transaction(db, &tr) != 0) return -1;
    while (true) {
        for (const auto& [key, value] : rows) {
            fdb_transaction_set(tr, reinterpret_cast<const uint8_t*>(key.data()), static_cast<int>(key.size()),
                                reinterpret_cast<const uint8_t*>(value.data()), static_cast<int>(value.size()));
        }
        int e = wait_error(fdb_transaction_commit(tr));
        if (e == 0) break;
        if (wait_error(fdb_transaction_on_error(tr, e)) != 0) {
            fdb_transaction_destroy(tr);
            return e;
        }
    }
    fdb_transaction_destroy(tr);
    return 0;
}

int commit_one(FDBDatabase* db, const std::string& key, const std::string& value) {
    return commit_rows(db, {{key, value}});
}

// Reads `key` and commits (a transaction that writes nothing), retrying
// until the commit succeeds; 0, or the error that ended it.
int read_one(FDBDatabase* db, const std::string& key) {
    FDBTransaction* tr = nullptr;
    if (fdb_database_create_transaction(db, &tr) != 0) return -1;
    int e = 0;
    while (true) {
        e = wait_error(fdb_transaction_get(tr, reinterpret_cast<const uint8_t*>(key.data()),
                                           static_cast<int>(key.size()), 0));
        if (e == 0) e = wait_error(fdb_transaction_commit(tr));
        if (e == 0) break;
        if (int refused = wait_error(fdb_transaction_on_error(tr, e)); refused != 0) {
            e = refused;
            break;
        }
    }
    fdb_transaction_destroy(tr);
    return e;
}

// Reads the decimal counter at `key` and writes it back plus one, retrying
// until a commit succeeds; the number of retries, or -1 on a refusal.
int increment(FDBDatabase* db, const std::string& key) {
    FDBTransaction* tr = nullptr;
    if (fdb_database_create_transaction(db, &tr) != 0) return -1;
    const auto* k = reinterpret_cast<const uint8_t*>(key.data());
    const int n = static_cast<int>(key.size());
    // A transaction that cannot commit within this long fails the run (with
    // 1031) rather than retrying for ever.
    const int64_t timeout_ms = 10'000;
    uint8_t timeout[8];
    for (int i = 0; i < 8; ++i) timeout[i] = static_cast<uint8_t>(timeout_ms >> (8 * i));
    if (fdb_transaction_set_option(tr, FDB_TR_OPTION_TIMEOUT, timeout, 8) != 0) return -1;
    int retries = 0;
    while (true) {
        FDBFuture* get = fdb_transaction_get(tr, k, n, 0);
        int e = fdb_future_block_until_ready(get) == 0 ? fdb_future_get_error(get) : -1;
        long counter = 0;
        if (e == 0) {
            fdb_bool_t present = 0;
            const uint8_t* v = nullptr;
            int length = 0;
            e = fdb_future_get_value(get, &present, &v, &length);
            if (e == 0 && present) counter = std::stol(std::string(reinterpret_cast<const char*>(v), length));
        }
        fdb_future_destroy(get);
        if (e == 0) {
            std::string next = std::to_string(counter + 1);
            fdb_transaction_set(tr, k, n, reinterpret_cast<const uint8_t*>(next.data()), static_cast<int>(next.size()));
            e = wait_error(fdb_transaction_commit(tr));
        }
        if (e == 0) break;
        ++retries;
        if (int failed = wait_error(fdb_transaction_on_error(tr, e)); failed != 0) {
            print("error", failed);
            retries = -1;
            break;
        }
    }
    fdb_transaction_destroy(tr);
    return retries;
}

int lifecycle() {
    print("run_before_setup", fdb_run_network());
    print("stop_before_setup", fdb_stop_network());
    FDBDatabase* db = nullptr;
    print("create_before_setup", fdb_create_database(nullptr, &db));
    print("select", fdb_select_api_version(730));
    print("select_again", fdb_select_api_version(730));
    print("setup", fdb_setup_network());
    print("setup_again", fdb_setup_network());
    print("stop_before_run", fdb_stop_network());
    print("run_after_stop", fdb_run_network());
    print("run_again", fdb_run_network());
    return 0;
}

// A database and a read between setup and run: nothing completes until the
// network runs.
int before_run(const char* cluster) {
    if (fdb_select_api_version(730) != 0 || fdb_setup_network() != 0) return 1;
    FDBDatabase* db = nullptr;
    print("create", fdb_create_database(cluster, &db));
    FDBTransaction* tr = nullptr;
    print("create_transaction", fdb_database_create_transaction(db, &tr));
    FDBFuture* f = fdb_transaction_get(tr, reinterpret_cast<const uint8_t*>("k"), 1, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    print("ready_before_run", fdb_future_is_ready(f));
    int run = -1;
    std::thread net([&run] { run = fdb_run_network(); });
    print("wait", fdb_future_block_until_ready(f));
    print("error", fdb_future_get_error(f));
    fdb_future_destroy(f);
    fdb_transaction_destroy(tr);
    fdb_database_destroy(db);
    print("stop", fdb_stop_network());
    net.join();
    print("run", run);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "api" && argc == 4) {
        print("select", fdb_select_api_version_impl(atoi(argv[2]), atoi(argv[3])));
        print("select_730", fdb_select_api_version_impl(730, 730));
        return 0;
    }
    if (cmd == "lifecycle") return lifecycle();
    if (cmd == "before-run" && argc == 3) return before_run(argv[2]);
    if ((cmd == "write" && argc == 5) || (cmd == "commits" && argc == 4) || (cmd == "reads" && argc == 4) ||
        (cmd == "increments" && (argc == 5 || argc == 6)) || (cmd == "fill" && argc == 6)) {
        std::thread net = start_network();
        if (cmd == "increments" && argc == 6) {
            while (access(argv[5], F_OK) != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        FDBDatabase* db = nullptr;
        if (fdb_create_database(argv[2], &db) != 0) return 1;
        if (cmd == "write") {
            int e = commit_one(db, argv[3], argv[4]);
            print(e == 0 ? "committed" : "error", e);
            if (e != 0) return 1;
            while (true) pause();
        }
        if (cmd == "increments") {
            long retries = 0;
            for (int i = 0; i < atoi(argv[4]); ++i) {
                int r = increment(db, argv[3]);
                if (r < 0) _exit(1);
                retries += r;
            }
            print("retries", retries);
        }
        if (cmd == "fill") {
            int e = commit_rows(db, engine_test::fill_rows(atoi(argv[3]), strtoul(argv[4], nullptr, 10), argv[5]));
            print(e == 0 ? "committed" : "error", e);
            if (e != 0) return 1;
        }
        if (cmd == "reads") {
            for (int i = 0; i < atoi(argv[3]); ++i) {
                int e = read_one(db, "c/" + std::to_string(i));
                if (e != 0) {
                    print("error", e);
                    return 1;
                }
                print("read", i);
            }
        }
        int n = cmd == "commits" ? atoi(argv[3]) : 0;
        for (int i = 0; i < n; ++i) {
            int e = commit_one(db, "c/" + std::to_string(i), "v");
            if (e != 0) {
                print("error", e);
                return 1;
            }
            print("committed", i);
        }
        fdb_database_destroy(db);
        // The network may still be letting the handle go: stopping it now
        // would leave the store open until the process exits, never closed,
        // so that a last close that should come here never does.
        if (!engine_test::wait_store_closed_here(std::string(argv[2]) + ".sqlite", std::chrono::minutes(2))) {
            fprintf(stderr, "engine_helper: the store stayed open after its handle was destroyed\n");
            return 1;
        }
        if (fdb_stop_network() != 0) return 1;
        net.join();
        return 0;
    }
    fprintf(stderr, "usage: engine_helper api|lifecycle|before-run|write|commits|fill|reads|increments ...\n");
    return 2;
}
