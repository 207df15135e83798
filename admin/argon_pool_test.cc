#include "admin/argon_pool.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <latch>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvel::admin::argon_pool {
namespace {

TEST(ArgonPool, WorkerCountFromTheEnvironment) {
    struct Case {
        std::optional<std::string> setting;
        std::uint64_t cpus;
        std::uint64_t workers;
    };
    const Case cases[] = {
        {"3", 8, 3},
        {" 3 ", 8, 3},
        {"+3", 8, 3},
        {"\t3\xc2\xa0", 8, 3},  // Unicode white space (U+00A0) is trimmed too
        {"1", 8, 1},
        {"1024", 8, 1024},
        // Fall back to the CPU count.
        {"0", 8, 8},
        {"-1", 8, 8},
        {"-0", 8, 8},
        {"word", 8, 8},
        {"", 8, 8},
        {"   ", 8, 8},
        {"+", 8, 8},
        {"++3", 8, 8},
        {"3 4", 8, 8},
        {"3x", 8, 8},
        {"0x3", 8, 8},
        {"18446744073709551616", 8, 8},  // 2^64
        // Too many threads to start: invalid like the rest.
        {"1025", 8, 8},
        {"1000000", 8, 8},
        {"18446744073709551615", 8, 8},
        {std::nullopt, 8, 8},
        // And the CPU count, when unknown, to 4.
        {std::nullopt, 0, 4},
        {"0", 0, 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(worker_count(c.setting, c.cpus), c.workers) << (c.setting ? "\"" + *c.setting + "\"" : "unset");
    }
}

TEST(ArgonPool, ACountThatCannotStartFallsBack) {
    struct Case {
        const char* name;
        std::uint64_t wanted, fallback;
        std::uint64_t startable;  // workers the system lets start
        std::optional<std::uint64_t> kept;
        std::uint64_t tried;
    };
    const Case cases[] = {
        {"all start", 3, 8, 100, 3, 3},
        {"the fallback count", 8, 8, 100, 8, 8},
        {"too large to start", 1000, 8, 300, 8, 301},
        {"exactly the fallback starts", 1000, 8, 8, 8, 9},
        // Fewer than the fallback: the process cannot have its pool.
        {"not even the fallback", 1000, 8, 5, std::nullopt, 6},
        {"the fallback count fails", 8, 8, 5, std::nullopt, 6},
        {"a small count fails", 3, 8, 2, std::nullopt, 3},
    };
    for (const Case& c : cases) {
        std::uint64_t tried = 0;
        const auto kept = start_workers(c.wanted, c.fallback, [&](std::uint64_t i) {
            EXPECT_EQ(i, tried) << c.name;
            ++tried;
            return i < c.startable;
        });
        EXPECT_EQ(kept, c.kept) << c.name;
        EXPECT_EQ(tried, c.tried) << c.name;
    }
}

TEST(ArgonPool, WorkersBeyondTheKeptOnesEnd) {
    auto* q = new Queue;  // worker 0 uses it for the rest of the process
    std::vector<std::thread> workers;
    for (std::uint64_t i = 0; i < 3; ++i) workers.emplace_back([q, i] { q->work(i); });
    q->keep(1);
    workers[2].join();
    workers[1].join();
    // Worker 0 goes on taking jobs.
    std::latch done(2);
    for (int i = 0; i < 2; ++i) q->push([&done] { done.count_down(); });
    done.wait();
    workers[0].detach();
}

TEST(ArgonPool, NewestJobRunsFirst) {
    // A queue of its own, with jobs queued before its one worker starts.
    auto* q = new Queue;  // the worker uses it for the rest of the process
    std::vector<char> order;
    std::latch done(3);
    for (char name : {'A', 'B', 'C'}) {
        q->push([&order, &done, name] {
            order.push_back(name);
            done.count_down();
        });
    }
    std::thread([q] { q->work(); }).detach();
    done.wait();
    EXPECT_EQ(order, (std::vector<char>{'C', 'B', 'A'}));
}

TEST(ArgonPool, EachCallerGetsItsOwnValue) {
    constexpr int kCallers = 24;
    std::vector<long> got(kCallers, -1);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&got, i] { got[i] = run([i] { return static_cast<long>(i) * i; }); });
    }
    for (auto& t : callers) t.join();
    for (int i = 0; i < kCallers; ++i) EXPECT_EQ(got[i], static_cast<long>(i) * i) << i;
    // Values that can only be moved travel back too.
    auto owned = run([] { return std::make_unique<std::string>("moved"); });
    EXPECT_EQ(*owned, "moved");
}

// The names of this process's threads that belong to the pool, sorted.
std::vector<std::string> pool_threads() {
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return names;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.starts_with("argon2-")) names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

class ArgonPoolProcess : public ::testing::Test {
protected:
    // Each check runs in a new process: the pool starts once per process.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Exit status 0 when three named workers start, once.
int start_three_workers() {
    setenv("KORVEL_ARGON2_THREADS", " 3 ", 1);
    if (!pool_threads().empty()) return 3;
    if (run([] { return 7; }) != 7) return 4;
    const std::vector<std::string> expected{"argon2-0", "argon2-1", "argon2-2"};
    if (pool_threads() != expected) return 5;
    // Read once: a later change of the environment starts nothing.
    setenv("KORVEL_ARGON2_THREADS", "5", 1);
    if (run([] { return 8; }) != 8) return 6;
    return pool_threads() == expected ? 0 : 7;
}

TEST_F(ArgonPoolProcess, StartsTheConfiguredWorkersOnceWithTheirNames) {
    EXPECT_EXIT(_exit(start_three_workers()), ::testing::ExitedWithCode(0), "");
}

TEST_F(ArgonPoolProcess, AnOversizedCountFallsBackToTheCpus) {
    EXPECT_EXIT(
        {
            setenv("KORVEL_ARGON2_THREADS", "100000000", 1);
            run([] {});
            _exit(pool_threads().size() == available_cpus() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ArgonPoolProcess, AJobThatFailsEndsTheProcess) {
    EXPECT_EXIT(
        {
            setenv("KORVEL_ARGON2_THREADS", "1", 1);
            run([]() -> int { throw std::runtime_error("job failed"); });
            _exit(0);
        },
        ::testing::ExitedWithCode(101), "^argon2 pool worker vanished\n$");
}

}  // namespace
}  // namespace korvel::admin::argon_pool
