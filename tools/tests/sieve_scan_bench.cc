// korvel-sieve-scan over 100,000 stored scripts: wall time of a whole run and
// the program's peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "bench/seed.h"
#include "client/fdb.h"
#include "testing/run_program.h"
#include "testing/store_fixture.h"

namespace korvel {
namespace {

const std::string kScan = std::string(KORVEL_TOOLS_DIR) + "/korvel-sieve-scan";
constexpr int kScripts = 100000;

void seed(testing::FreshStore& store) {
    if (!bench::seed_sieve_scripts(*store.db(), kScripts)) std::abort();
}

void BM_ScanStore(benchmark::State& state) {
    testing::FreshStore store;
    seed(store);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto run = testing::run_program(kScan, {}, {.env = {{"NO_COLOR", "1"}}, .input = {}});
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (run.status != 0) state.SkipWithError(("scan failed: " + run.err).c_str());
        state.SetIterationTime(took.count());
    }
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    state.counters["scripts"] = kScripts;
    state.counters["scripts/s"] = benchmark::Counter(kScripts, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_rss_MiB"] = static_cast<double>(children.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_ScanStore)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel
