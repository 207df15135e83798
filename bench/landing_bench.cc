// landing_bench: what a commit's receipt costs. A one-key write through
// store::Landing (the write, its receipt, the clear of the receipt before it
// and of the aged ones) beside the same write in a bare runner transaction,
// on the embedded engine.
//
//   landing_bench [--writes N] [--rounds R]
//
// Each round makes N writes each way, one after the other on one database
// handle, the way first alternating from round to round; the table gives the
// median time of one write each way, and the median and maximum of the
// per-round ratios landing/bare. KORVEL_ENGINE_LATENCY_US, when set, is the
// engine's latency for both. Defaults: 200 writes, 15 rounds.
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

}  // namespace

int main(int argc, char** argv) {
    int writes = 200;
    int rounds = 15;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--writes") == 0) writes = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    korvel::testing::FreshStore store;
    auto db = store.db();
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
    const char* latency = std::getenv("KORVEL_ENGINE_LATENCY_US");
    std::printf("# %d rounds of %d writes each way, KORVEL_ENGINE_LATENCY_US %s\n", rounds, writes,
                latency != nullptr ? latency : "unset");
    std::printf("%-12s %-12s %-14s %-14s\n", "landing_us", "bare_us", "ratio_median", "ratio_max");
    std::printf("%-12.1f %-12.1f %-14.3f %-14.3f\n", median(landing_s) * 1e6, median(bare_s) * 1e6, median(ratios),
                *std::max_element(ratios.begin(), ratios.end()));
    return 0;
}
