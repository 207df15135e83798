// korvel-sieve-scan over 100,000 stored scripts: wall time of a whole run and
// the program's peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "client/fdb.h"
#include "testing/run_program.h"
#include "testing/store_fixture.h"

namespace korvel {
namespace {

const std::string kScan = std::string(KORVEL_TOOLS_DIR) + "/korvel-sieve-scan";
constexpr int kScripts = 100000;

// A few hundred bytes each, like the filters users keep.
std::string script(int i) {
    return "require [\"fileinto\", \"imap4flags\", \"variables\"];\n"
           "if header :contains \"subject\" [\"[list-" +
           std::to_string(i % 97) +
           "]\", \"newsletter\"] {\n"
           "  fileinto :flags \"\\\\Seen\" \"Lists.${1}\";\n  stop;\n}\n"
           "if address :domain :is \"from\" \"example" +
           std::to_string(i % 13) + ".com\" { fileinto \"Work\"; }\nkeep;\n";
}

void seed(testing::FreshStore& store) {
    auto db = store.db();
    const std::string active("prov\0sieve\0", 11), named("prov\0sievescript\0", 17);
    for (int base = 0; base < kScripts; base += 1000) {
        for (;;) {
            auto tr = db->create_transaction();
            if (!tr) std::abort();
            for (int i = base; i < base + 1000; ++i) {
                const std::string address = "user" + std::to_string(i) + "@example.com";
                if (i % 2 == 0) {
                    tr->set(active + address, script(i));
                } else {
                    tr->set(named + address + std::string(1, '\0') + "main", script(i));
                }
            }
            auto done = tr->commit();
            if (done) break;
            if (!tr->on_error(done.error())) std::abort();
        }
    }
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
