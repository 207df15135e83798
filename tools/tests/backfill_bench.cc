// The backfills beside the engine's own floor for the same work, in one run.
//
//   AccountRecount/N    korvel-backfill-account-count over N account-id index
//                       entries (the whole program: start-up, paged count,
//                       counter write); x_floor = its time over RawScan/N.
//   RawScan/N           the floor: the same N rows read through the client in
//                       pages of 10,000, each page its own transaction.
//   DomainBackfill/N    korvel-backfill-domainids over N domains without an id;
//                       x_floor = its time over DirectUpserts/N.
//   DirectUpserts/N     the floor: N transactions of the same shape made
//                       directly through the client (read the index key, write
//                       the three copies, commit).
// peak_rss_MiB is the program's own peak resident memory and peak_anon_MiB
// the part of it that is not mapped from files (sampled while it runs): they
// should stay flat as N grows. The embedded engine maps its store's WAL index,
// which grows with the write-ahead log while that is not checkpointed: the
// difference between the two figures is the engine's, not the program's. Sizes: KORVEL_BENCH_ACCOUNTS and
// KORVEL_BENCH_DOMAINS (each a comma-separated list) override the defaults 100000,1000000 and 10000,100000.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "admin/domain_record.h"
#include "bench/seed.h"
#include "client/fdb.h"
#include "store/keyspace.h"
#include "testing/store_fixture.h"

extern char** environ;

namespace korvel {
namespace {

using store::Keyspace;
using Clock = std::chrono::steady_clock;

const std::string kToolsDir = KORVEL_TOOLS_DIR;

struct Measured {
    double seconds = 0;
    double peak_rss_mib = 0;
    double peak_anon_mib = 0;
    int status = -1;
};

// A field of a running process's /proc status in KiB (VmHWM: the high-water
// mark of its resident memory; RssAnon: its resident heap and stacks, without
// mapped files); 0 once it has gone.
long status_kib(pid_t pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return 0;
}

// Runs a built program with its output discarded: its wall time and its own
// peak resident memory. The peak is sampled from /proc while it runs (the
// child's rusage would also count the memory of this process, from which it
// was spawned).
Measured spawn(const std::string& path, std::vector<std::string> args) {
    args.insert(args.begin(), path);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Measured m;
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        long peak = 0, anon = 0;
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            peak = std::max(peak, status_kib(pid, "VmHWM"));
            anon = std::max(anon, status_kib(pid, "RssAnon"));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        m.peak_rss_mib = static_cast<double>(peak) / 1024.0;
        m.peak_anon_mib = static_cast<double>(anon) / 1024.0;
        m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    return m;
}

// Seeds through a handle of its own that is closed afterwards: while a
// program is measured, this process holds nothing of the store open.
template <class Seeder>
void seed(Seeder&& seeder, int n) {
    auto db = fdb::Database::open();
    if (!db || !seeder(**db, static_cast<std::size_t>(n))) std::abort();
}

std::vector<int> sizes(const char* variable, std::vector<int> fallback) {
    const char* text = std::getenv(variable);
    if (text == nullptr || *text == '\0') return fallback;
    std::vector<int> out;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');) out.push_back(std::stoi(item));
    return out;
}

// Floor times by size, for the ratios.
std::map<int, double>& raw_scan_floor() {
    static std::map<int, double> floor;
    return floor;
}
std::map<int, double>& upsert_floor() {
    static std::map<int, double> floor;
    return floor;
}

// ---- account recount -----------------------------------------------------------

void seed_accounts(int n) {
    seed(bench::seed_account_ids, n);
}

void BM_RawScan(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    testing::FreshStore store;
    seed_accounts(n);
    auto db = store.db();
    const std::string prefix = Keyspace::prov_account_id_prefix();
    const auto end = fdb::KeySelector::first_greater_or_equal(Keyspace::prefix_end(prefix));
    std::uint64_t rows = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        rows = 0;
        std::string cursor = prefix;
        for (;;) {
            auto tx = db->create_transaction();
            auto batch = tx->get_range(fdb::KeySelector::first_greater_or_equal(cursor), end, {.limit = 10000});
            if (!batch) std::abort();
            rows += batch->rows.size();
            if (batch->rows.empty() || !batch->more) break;
            cursor = batch->rows.back().key + '\0';
            if (!tx->commit()) std::abort();
        }
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        raw_scan_floor()[n] = took;
        state.SetIterationTime(took);
    }
    if (rows != static_cast<std::uint64_t>(n)) state.SkipWithError("the scan missed rows");
    state.counters["rows"] = static_cast<double>(rows);
}

void BM_AccountRecount(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    testing::FreshStore store;
    seed_accounts(n);
    Measured m;
    for (auto _ : state) {
        m = spawn(kToolsDir + "/korvel-backfill-account-count", {});
        if (m.status != 0) state.SkipWithError("the recount failed");
        state.SetIterationTime(m.seconds);
    }
    state.counters["accounts"] = n;
    state.counters["peak_rss_MiB"] = m.peak_rss_mib;
    state.counters["peak_anon_MiB"] = m.peak_anon_mib;
    if (raw_scan_floor().contains(n)) state.counters["x_floor"] = m.seconds / raw_scan_floor()[n];
}

// ---- domain-id backfill ------------------------------------------------------------

admin::DomainRecord domain_record(int i, std::string id) {
    admin::DomainRecord r = bench::domain_without_id(static_cast<std::size_t>(i));
    r.domain_id = std::move(id);
    return r;
}

// n domains without an id: their index and tenant copies.
void seed_domains(int n) {
    seed(bench::seed_domains_without_id, n);
}

void BM_DirectUpserts(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    testing::FreshStore store;
    seed_domains(n);
    auto db = store.db();
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < n; ++i) {
            const std::string id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
            const admin::DomainRecord r = domain_record(i, id);
            const std::string index_key = Keyspace::domain_index(r.domain);
            auto tx = db->create_transaction();
            for (;;) {
                auto read = tx->get(index_key);
                if (read) {
                    const std::string json = r.serialize();
                    tx->set(Keyspace::domain(r.tenant, r.domain), json);
                    tx->set(index_key, json);
                    tx->set(Keyspace::domain_by_id(id), json);
                    auto done = tx->commit();
                    if (done) break;
                    if (!tx->on_error(done.error())) std::abort();
                } else if (!tx->on_error(read.error())) {
                    std::abort();
                }
            }
        }
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        upsert_floor()[n] = took;
        state.SetIterationTime(took);
    }
    state.counters["domains"] = n;
}

void BM_DomainBackfill(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    testing::FreshStore store;
    seed_domains(n);
    Measured m;
    for (auto _ : state) {
        m = spawn(kToolsDir + "/korvel-backfill-domainids", {});
        if (m.status != 0) state.SkipWithError("the backfill failed");
        state.SetIterationTime(m.seconds);
    }
    state.counters["domains"] = n;
    state.counters["peak_rss_MiB"] = m.peak_rss_mib;
    state.counters["peak_anon_MiB"] = m.peak_anon_mib;
    if (upsert_floor().contains(n)) state.counters["x_floor"] = m.seconds / upsert_floor()[n];
}

void register_all() {
    for (int n : sizes("KORVEL_BENCH_ACCOUNTS", {100000, 1000000})) {
        benchmark::RegisterBenchmark("RawScan", BM_RawScan)
            ->Arg(n)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("AccountRecount", BM_AccountRecount)
            ->Arg(n)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    for (int n : sizes("KORVEL_BENCH_DOMAINS", {10000, 100000})) {
        benchmark::RegisterBenchmark("DirectUpserts", BM_DirectUpserts)
            ->Arg(n)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("DomainBackfill", BM_DomainBackfill)
            ->Arg(n)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace
}  // namespace korvel

int main(int argc, char** argv) {
    korvel::register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
