// Hashing one password at the credential's parameters: through the hashing
// pool (account::hash_secret) beside the `argon2` command of the argon2
// package at the same parameters, in the same run: the command's wall time
// (process start included) and the hashing time it reports for itself. The
// command's figures are skipped when it is not installed.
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

// The `argon2` command at the credential's parameters, reading the password
// from a pipe; with `encoded`, its PHC output, otherwise its report of the
// time the hash itself took ("N.NNN seconds").
std::string argon2_command(bool encoded) {
    return "printf %s 'correct horse battery staple' | argon2 somesaltsomesalt -id -t " +
           std::to_string(account::kArgon2Passes) + " -k " + std::to_string(account::kArgon2MemoryKiB) + " -p " +
           std::to_string(account::kArgon2Lanes) + " -l " + std::to_string(account::kArgon2HashBytes) +
           (encoded ? " -e" : " | grep seconds");
}

bool have_argon2(benchmark::State& state) {
    if (std::system("command -v argon2 >/dev/null 2>&1") == 0) return true;
    state.SkipWithError("the argon2 command is not installed");
    return false;
}

// Wall time of the whole command, process start included.
void BM_Argon2Command(benchmark::State& state) {
    if (!have_argon2(state)) return;
    const std::string command = argon2_command(true);
    for (auto _ : state) {
        std::FILE* p = popen(command.c_str(), "r");
        char line[256] = {};
        const bool read = p != nullptr && std::fgets(line, sizeof line, p) != nullptr;
        if (p == nullptr || pclose(p) != 0 || !read) state.SkipWithError("argon2 failed");
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_Argon2Command)->Unit(benchmark::kMillisecond)->UseRealTime();

// The hashing time the command reports for itself.
void BM_Argon2CommandHashOnly(benchmark::State& state) {
    if (!have_argon2(state)) return;
    const std::string command = argon2_command(false);
    for (auto _ : state) {
        std::FILE* p = popen(command.c_str(), "r");
        char line[256] = {};
        const bool read = p != nullptr && std::fgets(line, sizeof line, p) != nullptr;
        if (p == nullptr || pclose(p) != 0 || !read) {
            state.SkipWithError("argon2 failed");
            break;
        }
        state.SetIterationTime(std::strtod(line, nullptr));
    }
}
BENCHMARK(BM_Argon2CommandHashOnly)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
