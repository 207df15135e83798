// The embedded engine through the C API, beside the same work done directly
// in SQLite on the same data file: a point get, a one-key commit, and a range
// read of 100,000 rows of about 200 bytes. Prints the ratios at the end.
//
// Then the hand-off comparison: a point read and a one-key commit through
// the engine against the same in raw SQLite at the same durability (WAL,
// synchronous=FULL), on the machine as it is and with every core kept busy by as
// many busy-looping child processes as there are cores, engine and raw
// interleaved in slices of each run; it prints the median and minimum ratio
// of the runs.
//
//   engine_bench                      everything
//   engine_bench --compare_only       the hand-off comparison only
//   engine_bench --compare_runs=N     its number of runs (default 5; 0: none)
//
// Targets: the range read at no less than half of raw SQLite's rows per
// second; a point read at most 3 times raw SQLite with every core busy; a
// one-key commit at most 1.2 times a raw one-row transaction.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/fdb_c_api.h"

namespace {

constexpr int kRows = 100'000;
constexpr int kValueSize = 190;

std::string row_key(int i) {
    char buf[16];
    snprintf(buf, sizeof buf, "row/%06d", i);
    return buf;
}

const uint8_t* u8(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

void check(int code, const char* what) {
    if (code != 0) {
        fprintf(stderr, "%s failed: %d %s\n", what, code, fdb_get_error(code));
        abort();
    }
}

int wait(FDBFuture* f) {
    check(fdb_future_block_until_ready(f), "block_until_ready");
    return fdb_future_get_error(f);
}

struct Setup {
    std::string dir;
    std::string data_file;
    FDBDatabase* db = nullptr;
    sqlite3* raw = nullptr;
    std::thread network;

    Setup() {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvel-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) abort();
        dir = pattern;
        std::string cluster = dir + "/fdb.cluster";
        std::ofstream(cluster) << "bench:engine@127.0.0.1:4500\n";
        setenv("KORVEL_ENGINE_CREATE", "1", 1);  // a new store: the engine creates its data file
        data_file = cluster + ".sqlite";
        check(fdb_select_api_version(730), "select");
        check(fdb_setup_network(), "setup");
        network = std::thread([] { check(fdb_run_network(), "run"); });
        check(fdb_create_database(cluster.c_str(), &db), "create_database");
        const std::string value(kValueSize, 'v');
        for (int start = 0; start < kRows; start += 10'000) {
            FDBTransaction* t = nullptr;
            check(fdb_database_create_transaction(db, &t), "create_transaction");
            for (int i = start; i < start + 10'000; ++i) {
                std::string k = row_key(i);
                fdb_transaction_set(t, u8(k), static_cast<int>(k.size()), u8(value), kValueSize);
            }
            FDBFuture* f = fdb_transaction_commit(t);
            check(wait(f), "commit");
            fdb_future_destroy(f);
            fdb_transaction_destroy(t);
        }
        if (sqlite3_open_v2(data_file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) abort();
        sqlite3_busy_timeout(raw, 10000);
        sqlite3_exec(raw, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    }
    ~Setup() {
        sqlite3_close(raw);
        fdb_database_destroy(db);
        check(fdb_stop_network(), "stop");
        network.join();
        std::filesystem::remove_all(dir);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// --- point get

void BM_EnginePointGet(benchmark::State& state) {
    FDBTransaction* t = nullptr;
    check(fdb_database_create_transaction(setup().db, &t), "create_transaction");
    int i = 0;
    for (auto _ : state) {
        if (++i % 1000 == 0) fdb_transaction_reset(t);
        std::string k = row_key((i * 7919) % kRows);
        FDBFuture* f = fdb_transaction_get(t, u8(k), static_cast<int>(k.size()), 0);
        check(wait(f), "get");
        fdb_bool_t present = 0;
        const uint8_t* v = nullptr;
        int n = 0;
        check(fdb_future_get_value(f, &present, &v, &n), "get_value");
        benchmark::DoNotOptimize(v);
        fdb_future_destroy(f);
    }
    fdb_transaction_destroy(t);
}

void BM_RawPointGet(benchmark::State& state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(setup().raw, "SELECT v FROM kv WHERE k = ?1", -1, &st, nullptr);
    int i = 0;
    for (auto _ : state) {
        std::string k = row_key((++i * 7919) % kRows);
        sqlite3_bind_blob(st, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_ROW) abort();
        benchmark::DoNotOptimize(sqlite3_column_blob(st, 0));
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
}

// --- many gets issued before any is awaited

void BM_EnginePipelinedGets(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<FDBFuture*> futures(n);
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) keys.push_back(row_key((i * 7919) % kRows));
    for (auto _ : state) {
        FDBTransaction* t = nullptr;
        check(fdb_database_create_transaction(setup().db, &t), "create_transaction");
        for (int i = 0; i < n; ++i) {
            futures[i] = fdb_transaction_get(t, u8(keys[i]), static_cast<int>(keys[i].size()), 0);
        }
        for (FDBFuture* f : futures) {
            check(wait(f), "get");
            fdb_future_destroy(f);
        }
        fdb_transaction_destroy(t);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// --- one-key commit

void BM_EngineCommitOneKey(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        FDBTransaction* t = nullptr;
        check(fdb_database_create_transaction(setup().db, &t), "create_transaction");
        std::string k = std::string("commit/").append(std::to_string(i++ % 1000));
        fdb_transaction_set(t, u8(k), static_cast<int>(k.size()), u8(k), static_cast<int>(k.size()));
        FDBFuture* f = fdb_transaction_commit(t);
        check(wait(f), "commit");
        fdb_future_destroy(f);
        fdb_transaction_destroy(t);
    }
}

void BM_RawCommitOneRow(benchmark::State& state) {
    sqlite3* db = setup().raw;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv(k, v) VALUES(?1, ?2)", -1, &st, nullptr);
    int i = 0;
    for (auto _ : state) {
        std::string k = std::string("rawcommit/").append(std::to_string(i++ % 1000));
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_bind_blob(st, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
        sqlite3_bind_blob(st, 2, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_DONE) abort();
        sqlite3_reset(st);
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) abort();
    }
    sqlite3_finalize(st);
}

// --- range read of every row

void BM_EngineRange100k(benchmark::State& state) {
    const std::string begin = "row/";
    const std::string end = "row0";
    for (auto _ : state) {
        FDBTransaction* t = nullptr;
        check(fdb_database_create_transaction(setup().db, &t), "create_transaction");
        std::string from = begin;
        fdb_bool_t or_equal = 0;
        int rows = 0;
        size_t bytes = 0;
        for (int iteration = 1;; ++iteration) {
            FDBFuture* f = fdb_transaction_get_range(t, u8(from), static_cast<int>(from.size()), or_equal, 1, u8(end),
                                                     static_cast<int>(end.size()), 0, 1, 0, 0,
                                                     FDB_STREAMING_MODE_WANT_ALL, iteration, 0, 0);
            check(wait(f), "get_range");
            const FDBKeyValue* kv = nullptr;
            int count = 0;
            fdb_bool_t more = 0;
            check(fdb_future_get_keyvalue_array(f, &kv, &count, &more), "get_keyvalue_array");
            for (int i = 0; i < count; ++i) bytes += kv[i].key_length + kv[i].value_length;
            rows += count;
            if (more && count > 0) {
                from.assign(reinterpret_cast<const char*>(kv[count - 1].key), kv[count - 1].key_length);
                or_equal = 1;
            }
            fdb_future_destroy(f);
            if (!more) break;
        }
        if (rows != kRows) abort();
        benchmark::DoNotOptimize(bytes);
        fdb_transaction_destroy(t);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_RawRange100k(benchmark::State& state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(setup().raw, "SELECT k, v FROM kv WHERE k >= ?1 AND k < ?2 ORDER BY k", -1, &st, nullptr);
    const std::string begin = "row/";
    const std::string end = "row0";
    for (auto _ : state) {
        sqlite3_bind_blob(st, 1, begin.data(), static_cast<int>(begin.size()), SQLITE_STATIC);
        sqlite3_bind_blob(st, 2, end.data(), static_cast<int>(end.size()), SQLITE_STATIC);
        int rows = 0;
        size_t bytes = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            sqlite3_column_blob(st, 0);
            sqlite3_column_blob(st, 1);
            bytes += sqlite3_column_bytes(st, 0) + sqlite3_column_bytes(st, 1);
            ++rows;
        }
        sqlite3_reset(st);
        if (rows != kRows) abort();
        benchmark::DoNotOptimize(bytes);
    }
    sqlite3_finalize(st);
    state.SetItemsProcessed(state.iterations() * kRows);
}

// Real time throughout: the engine works on its network thread.
BENCHMARK(BM_EnginePointGet)->UseRealTime();
BENCHMARK(BM_RawPointGet)->UseRealTime();
BENCHMARK(BM_EnginePipelinedGets)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineCommitOneKey)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RawCommitOneRow)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EngineRange100k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawRange100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
                seconds_[r.run_name.function_name] = r.real_accumulated_time / static_cast<double>(r.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void ratios() const {
        printf("\nengine / raw SQLite, time per operation:\n");
        ratio("point get", "BM_EnginePointGet", "BM_RawPointGet", 0);
        ratio("one-key commit", "BM_EngineCommitOneKey", "BM_RawCommitOneRow", 1.2);
        ratio("range read of 100,000 rows", "BM_EngineRange100k", "BM_RawRange100k", 2.0);
    }

private:
    void ratio(const char* what, const char* engine, const char* raw, double target) const {
        auto e = seconds_.find(engine);
        auto r = seconds_.find(raw);
        if (e == seconds_.end() || r == seconds_.end() || r->second <= 0) return;
        double x = e->second / r->second;
        printf("  %-28s %6.2fx", what, x);
        if (target > 0) printf("  (target at most %.1fx: %s)", target, x <= target ? "met" : "MISSED");
        printf("\n");
    }
    std::map<std::string, double> seconds_;
};

// --- the hand-off comparison

using Seconds = std::chrono::duration<double>;

// Seconds per operation of `ops` runs of `op`.
double per_op(int ops, const std::function<void(int)>& op) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < ops; ++i) op(i);
    return Seconds(std::chrono::steady_clock::now() - start).count() / ops;
}

// Point reads in one engine transaction, renewed every 1000 reads.
double engine_point_reads(int ops) {
    FDBTransaction* t = nullptr;
    check(fdb_database_create_transaction(setup().db, &t), "create_transaction");
    double s = per_op(ops, [&](int i) {
        if (i % 1000 == 999) fdb_transaction_reset(t);
        std::string k = row_key((i * 7919 + 13) % kRows);
        FDBFuture* f = fdb_transaction_get(t, u8(k), static_cast<int>(k.size()), 0);
        check(wait(f), "get");
        fdb_bool_t present = 0;
        const uint8_t* v = nullptr;
        int n = 0;
        check(fdb_future_get_value(f, &present, &v, &n), "get_value");
        if (!present || n != kValueSize) abort();
        fdb_future_destroy(f);
    });
    fdb_transaction_destroy(t);
    return s;
}

// The same reads in SQLite, in one read transaction renewed as often: the
// engine reads at a snapshot too.
double raw_point_reads(int ops) {
    sqlite3* db = setup().raw;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT v FROM kv WHERE k = ?1", -1, &st, nullptr);
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) abort();
    double s = per_op(ops, [&](int i) {
        if (i % 1000 == 999) {
            if (sqlite3_exec(db, "COMMIT; BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) abort();
        }
        std::string k = row_key((i * 7919 + 13) % kRows);
        sqlite3_bind_blob(st, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_ROW || sqlite3_column_bytes(st, 0) != kValueSize) abort();
        sqlite3_reset(st);
    });
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) abort();
    sqlite3_finalize(st);
    return s;
}

// One transaction per commit, writing one key.
double engine_commits(int ops) {
    return per_op(ops, [](int i) {
        FDBTransaction* t = nullptr;
        check(fdb_database_create_transaction(setup().db, &t), "create_transaction");
        std::string k = std::string("handoff/").append(std::to_string(i % 1000));
        fdb_transaction_set(t, u8(k), static_cast<int>(k.size()), u8(k), static_cast<int>(k.size()));
        FDBFuture* f = fdb_transaction_commit(t);
        check(wait(f), "commit");
        fdb_future_destroy(f);
        fdb_transaction_destroy(t);
    });
}

double raw_commits(int ops) {
    sqlite3* db = setup().raw;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv(k, v) VALUES(?1, ?2)", -1, &st, nullptr);
    double s = per_op(ops, [&](int i) {
        std::string k = std::string("rawhandoff/").append(std::to_string(i % 1000));
        if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) abort();
        sqlite3_bind_blob(st, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
        sqlite3_bind_blob(st, 2, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_DONE) abort();
        sqlite3_reset(st);
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) abort();
    });
    sqlite3_finalize(st);
    return s;
}

// Child processes that keep every core busy until destroyed, and at most a
// few minutes should this process die without ending them.
class BusyCores {
public:
    BusyCores() {
        const unsigned n = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) {
            pid_t pid = fork();
            if (pid < 0) abort();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                alarm(300);
                volatile uint64_t spin = 0;
                while (true) spin = spin + 1;
            }
            children_.push_back(pid);
        }
        // Let the scheduler spread them before anything is measured.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    BusyCores(const BusyCores&) = delete;
    ~BusyCores() {
        for (pid_t pid : children_) kill(pid, SIGKILL);
        for (pid_t pid : children_) waitpid(pid, nullptr, 0);
    }
    size_t size() const { return children_.size(); }

private:
    std::vector<pid_t> children_;
};

struct Pair {
    const char* what;
    std::function<double(int)> engine;
    std::function<double(int)> raw;
    int ops;
    double target;  // at most this ratio; 0: none
};

struct Samples {
    std::vector<double> engine;
    std::vector<double> raw;
    std::vector<double> ratio;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Each run measures every pair on the machine as it is, then every pair with
// every core busy.
void compare(int runs) {
    const std::vector<Pair> pairs = {
        {"point read", engine_point_reads, raw_point_reads, 20'000, 3.0},
        {"one-key commit", engine_commits, raw_commits, 200, 1.2},
    };
    std::vector<Samples> quiet(pairs.size());
    std::vector<Samples> busy(pairs.size());
    size_t children = 0;
    // Warm both paths (pages in the cache, the log's first checkpoint).
    for (const Pair& p : pairs) {
        p.engine(p.ops / 4);
        p.raw(p.ops / 4);
    }
    // The engine and SQLite take turns in slices of the run, so that both
    // meet the same machine (other work, the disk's queue) within a run.
    constexpr int kSlices = 10;
    auto measure = [&](const Pair& p, Samples& s, int run) {
        double e = 0;
        double r = 0;
        const int ops = p.ops / kSlices;
        for (int slice = 0; slice < kSlices; ++slice) {
            if ((run + slice) % 2 == 0) {
                e += p.engine(ops);
                r += p.raw(ops);
            } else {
                r += p.raw(ops);
                e += p.engine(ops);
            }
        }
        s.engine.push_back(e / kSlices);
        s.raw.push_back(r / kSlices);
        s.ratio.push_back(e / r);
    };
    for (int run = 0; run < runs; ++run) {
        for (size_t i = 0; i < pairs.size(); ++i) measure(pairs[i], quiet[i], run);
        BusyCores load;
        children = load.size();
        for (size_t i = 0; i < pairs.size(); ++i) measure(pairs[i], busy[i], run);
    }
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    printf("\nhand-off: engine / raw SQLite (WAL, synchronous=FULL), %d interleaved runs (load average %.1f)\n", runs,
           load[0]);
    printf("  %-15s %-22s %10s %10s %8s %8s\n", "operation", "machine", "engine us", "raw us", "median", "min");
    auto line = [&](const Pair& p, const Samples& s, const std::string& machine) {
        const double r = median(s.ratio);
        printf("  %-15s %-22s %10.2f %10.2f %7.2fx %7.2fx", p.what, machine.c_str(), median(s.engine) * 1e6,
               median(s.raw) * 1e6, r, *std::min_element(s.ratio.begin(), s.ratio.end()));
        if (p.target > 0) printf("  (target at most %.1fx: %s)", p.target, r <= p.target ? "met" : "MISSED");
        printf("\n");
    };
    for (size_t i = 0; i < pairs.size(); ++i) {
        line(pairs[i], quiet[i], "as it is");
        line(pairs[i], busy[i], std::string("+").append(std::to_string(children)) + " busy processes");
    }
    printf("  (engine us, raw us: median time per operation; median, min: of the runs' ratios)\n");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bool compare_only = false;
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--compare_only") == 0) {
            compare_only = true;
        } else if (strncmp(argv[i], "--compare_runs=", 15) == 0 && atoi(argv[i] + 15) >= 0) {
            runs = atoi(argv[i] + 15);
        } else {
            fprintf(stderr, "engine_bench: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    setup();
    if (!compare_only) {
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        reporter.ratios();
    }
    if (runs > 0) compare(runs);
    benchmark::Shutdown();
    return 0;
}
