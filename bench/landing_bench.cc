// landing_bench: what a commit's receipt costs. A one-key write fixed before
// the run through store::write_key (the write, its receipt and the read
// conflict on it, the clear of the receipt before it) beside the same write
// in a bare runner transaction, on the embedded engine.
//
//   landing_bench [--writes N] [--rounds R] [--latency-us L]
//
// It measures twice: without latency, and with the engine answering every
// read and commit L microseconds late (KORVEL_ENGINE_LATENCY_US; default
// 1000, a model of a networked cluster). Each round makes N writes each way,
// one after the other on one database handle, the way first alternating from
// round to round; a row gives the median time of one write each way, and the
// median and maximum of the per-round ratios landing/bare. Defaults: 200
// writes and 15 rounds without latency, a tenth of the writes with it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "store/landing.h"
#include "store/runner.h"
#include "testing/store_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvel::store::NoBodyError;
using korvel::store::TxError;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Seconds for `writes` calls of `write(i)`; ends the program on a failure.
template <class Write>
double timed(int writes, Write&& write) {
    const auto start = Clock::now();
    for (int i = 0; i < writes; ++i) {
        if (!write(i)) {
            std::fprintf(stderr, "landing_bench: a write failed\n");
            std::exit(1);
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One row: `rounds` rounds of `writes` writes each way on a database opened
// with the engine's latency `latency_us` (0: none).
void measure(korvel::testing::FreshStore& store, int writes, int rounds, long latency_us) {
    if (latency_us > 0) {
        setenv("KORVEL_ENGINE_LATENCY_US", std::to_string(latency_us).c_str(), 1);
    } else {
        unsetenv("KORVEL_ENGINE_LATENCY_US");
    }
    auto db = store.db_with_faults("");  // a handle of its own, opened with that latency
    unsetenv("KORVEL_ENGINE_LATENCY_US");
    const std::string value(100, 'v');

    auto landing = [&](int i) {
        const std::string key = "bench/landing/" + std::to_string(i % 50);
        return korvel::store::write_key<NoBodyError>(*db, key, value).has_value();
    };
    auto bare = [&](int i) {
        const std::string key = "bench/bare/" + std::to_string(i % 50);
        return korvel::store::run(*db, [&](korvel::fdb::Transaction& tx) -> std::expected<void, TxError<NoBodyError>> {
                   tx.set(key, value);
                   return {};
               })
            .has_value();
    };

    std::vector<double> landing_s, bare_s, ratios;
    for (int round = 0; round < rounds; ++round) {
        double l = 0, b = 0;
        if (round % 2 == 0) {
            l = timed(writes, landing);
            b = timed(writes, bare);
        } else {
            b = timed(writes, bare);
            l = timed(writes, landing);
        }
        landing_s.push_back(l / writes);
        bare_s.push_back(b / writes);
        ratios.push_back(l / b);
    }
    std::printf("%-12ld %-8d %-12.1f %-12.1f %-14.3f %-14.3f\n", latency_us, writes, median(landing_s) * 1e6,
                median(bare_s) * 1e6, median(ratios), *std::max_element(ratios.begin(), ratios.end()));
}

}  // namespace

int main(int argc, char** argv) {
    int writes = 200;
    int rounds = 15;
    long latency_us = 1000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--writes") == 0) writes = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--latency-us") == 0) latency_us = std::max(1L, std::atol(argv[i + 1]));
    }
    korvel::testing::FreshStore store;
    std::printf("# %d rounds each, medians per write\n", rounds);
    std::printf("%-12s %-8s %-12s %-12s %-14s %-14s\n", "latency_us", "writes", "landing_us", "bare_us", "ratio_median",
                "ratio_max");
    measure(store, writes, rounds, 0);
    measure(store, std::max(1, writes / 10), rounds, latency_us);
    return 0;
}
