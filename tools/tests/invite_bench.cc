// korvel-invite list over 100,000 stored invites, beside the engine's raw
// scan of the same rows in the same run: wall time of each, and the peak
// resident memory of the program against the bytes stored.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "admin/invite.h"
#include "bench/seed.h"
#include "client/fdb.h"
#include "store/keyspace.h"
#include "store/range.h"
#include "testing/run_program.h"
#include "testing/store_fixture.h"
#include "text/json.h"

namespace korvel {
namespace {

const std::string kInvite = std::string(KORVEL_TOOLS_DIR) + "/korvel-invite";
constexpr int kInvites = 100000;

// The store, seeded once for both benchmarks.
struct Seeded {
    testing::FreshStore store;
    std::size_t stored_bytes = 0;

    Seeded() {
        if (!bench::seed_invites(*store.db(), kInvites)) std::abort();
        for (int i = 0; i < kInvites; ++i) {
            const bench::StoredInvite s = bench::invite(static_cast<std::size_t>(i));
            stored_bytes += s.key.size() + json::encode(s.record).size();
        }
    }
};

Seeded& seeded() {
    static Seeded* s = new Seeded();
    return *s;
}

void BM_InviteList(benchmark::State& state) {
    Seeded& s = seeded();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto run = testing::run_program(kInvite, {"list"});
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (run.status != 0) state.SkipWithError(("list failed: " + run.err).c_str());
        state.SetIterationTime(took.count());
    }
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    state.counters["invites"] = kInvites;
    state.counters["stored_MiB"] = static_cast<double>(s.stored_bytes) / 1048576.0;
    state.counters["peak_rss_MiB"] = static_cast<double>(children.ru_maxrss) / 1024.0;
}

// The same rows read straight through the client in one transaction
// (want-all batches), nothing decoded or printed.
void BM_EngineRawScan(benchmark::State& state) {
    Seeded& s = seeded();
    auto db = s.store.db();
    const std::string begin = store::Keyspace::prov_invite_prefix();
    const std::string end = begin + '\xff';
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto tr = db->create_transaction();
        if (!tr) std::abort();
        std::size_t rows = 0;
        auto read = store::read_range(*tr, begin, end, [&](fdb::KeyValue&& row) {
            benchmark::DoNotOptimize(row);
            ++rows;
            return true;
        });
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (!read || rows != static_cast<std::size_t>(kInvites)) state.SkipWithError("raw scan failed");
        state.SetIterationTime(took.count());
    }
    state.counters["invites"] = kInvites;
}

BENCHMARK(BM_EngineRawScan)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InviteList)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel
