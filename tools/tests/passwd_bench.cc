// Hashing one password at the credential's parameters: through the hashing
// pool (account::hash_secret) beside the `argon2` command of the argon2
// package at the same parameters, in the same run. The command's figure
// includes starting the process; it is skipped when the command is missing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "admin/account.h"

namespace {

using namespace korvel::admin;

void BM_HashSecret(benchmark::State& state) {
    for (auto _ : state) {
        auto phc = account::hash_secret("correct horse battery staple");
        if (!phc) state.SkipWithError(phc.error().display().c_str());
        benchmark::DoNotOptimize(phc);
    }
}
BENCHMARK(BM_HashSecret)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Argon2Command(benchmark::State& state) {
    if (std::system("command -v argon2 >/dev/null 2>&1") != 0) {
        state.SkipWithError("the argon2 command is not installed");
        return;
    }
    const std::string command = "printf %s 'correct horse battery staple' | argon2 somesaltsomesalt -id -t " +
                                std::to_string(account::kArgon2Passes) + " -k " +
                                std::to_string(account::kArgon2MemoryKiB) + " -p " +
                                std::to_string(account::kArgon2Lanes) + " -l " +
                                std::to_string(account::kArgon2HashBytes) + " -e";
    for (auto _ : state) {
        std::FILE* p = popen(command.c_str(), "r");
        char line[256] = {};
        const bool read = p != nullptr && std::fgets(line, sizeof line, p) != nullptr;
        if (p == nullptr || pclose(p) != 0 || !read) state.SkipWithError("argon2 failed");
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_Argon2Command)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
