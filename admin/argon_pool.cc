/*
 * Builds the process-wide password-hashing pool on first use and runs its worker threads. queue()
 * starts it once through start_pool, which takes the size from worker_count (environment setting
 * and available_cpus) and spawns threads through start_workers. It then calls keep, so surplus
 * workers leave their wait and are joined, while the kept ones are detached. All workers share one
 * Queue: its mutex, its job vector and its kept_ count. push appends and wakes one worker, and
 * work takes from the back, so the newest job runs first. A failure that leaves a caller without
 * an answer ends the process with status 101 through die.
 */
#include "admin/argon_pool.h"

#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "text/options.h"
#include "text/unicode.h"

namespace korvel::admin::argon_pool {

namespace {

// stdout is flushed first because _Exit runs no destructors or atexit handlers and need not flush
// open streams, so buffered output could otherwise be lost.
[[noreturn]] void die(std::string_view message) {
    std::fflush(stdout);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::_Exit(101);
}

Queue* start_pool() {
    const char* raw = std::getenv("KORVEL_ARGON2_THREADS");
    std::optional<std::string_view> setting;
    // A value that is not valid UTF-8 is treated as unset, so worker_count falls back to the CPU
    // count.
    if (raw != nullptr && text::is_valid_utf8(raw)) setting = raw;
    const std::uint64_t cpus = available_cpus();

    // Never freed: the workers use it until the process ends.
    auto* q = new Queue;
    // worker_count is called twice: once with the setting for the count wanted, once with none for
    // the fallback. For example, "1000" on 8 CPUs wants 1000 with fallback 8, and if only 300
    // threads start the pool keeps 8 and joins the other 292.
    const std::uint64_t wanted = worker_count(setting, cpus);
    std::vector<std::thread> workers;
    workers.reserve(wanted);
    std::string error;
    // emplace_back throws when the system cannot start a thread. The message is kept for die, and
    // returning false stops start_workers at that index. The reserve above keeps a successful
    // emplace_back from reallocating.
    const auto kept = start_workers(wanted, worker_count(std::nullopt, cpus), [&](std::uint64_t i) {
        try {
            workers.emplace_back([q, i] { q->work(i); });
            const std::string name = "argon2-" + std::to_string(i);
            pthread_setname_np(workers.back().native_handle(), name.c_str());
            return true;
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
    });
    if (!kept) die("spawn argon2 worker: " + error);
    // Workers beyond the kept ones end before any job is queued, and their
    // resources are back before the first hash needs its memory.
    q->keep(*kept);
    // Joining a surplus worker waits until it has seen kept_ and returned. Kept workers never
    // return on their own, so they are detached.
    for (std::uint64_t i = 0; i < workers.size(); ++i) {
        if (i < *kept) {
            workers[i].detach();
        } else {
            workers[i].join();
        }
    }
    return q;
}

}  // namespace

// The lock is released before notifying, so the woken worker does not at once block on a mutex
// still held here.
void Queue::push(Job job) {
    {
        std::lock_guard lock(jobs_mutex_);
        jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
}

void Queue::work(std::uint64_t index) {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(jobs_mutex_);
            // The predicate is checked under the lock, which covers spurious wakeups and a push or
            // keep made before this worker began waiting. An index at or past kept_ ends the
            // worker even when jobs are queued.
            ready_.wait(lock, [this, index] { return index >= kept_ || !jobs_.empty(); });
            if (index >= kept_) return;
            // Taking from the back makes the vector a stack: jobs A, B, C queued in that order run
            // as C, B, A.
            job = std::move(jobs_.back());
            jobs_.pop_back();
        }
        try {
            job();
        } catch (...) {
            // The job and its reply go with this worker; the caller learns
            // that nobody will answer.
            return;
        }
    }
}

// notify_all, not notify_one, because every worker whose index is n or more must wake to see the
// new count and end.
void Queue::keep(std::uint64_t n) {
    {
        std::lock_guard lock(jobs_mutex_);
        kept_ = n;
    }
    ready_.notify_all();
}

// Workers are spawned in index order and spawning stops at the first failure. With wanted 1000,
// fallback 8 and 300 startable, spawn is called 301 times and the result is 8. With 5 startable, 5
// is below 8, so the result is none.
std::optional<std::uint64_t> start_workers(std::uint64_t wanted, std::uint64_t fallback,
                                           const std::function<bool(std::uint64_t)>& spawn) {
    std::uint64_t started = 0;
    while (started < wanted && spawn(started)) ++started;
    if (started == wanted) return wanted;
    if (started < fallback) return std::nullopt;
    return fallback;
}

std::uint64_t worker_count(std::optional<std::string_view> setting, std::uint64_t cpus) {
    // A setting that does not parse, is 0, or exceeds kMaxWorkers falls through to the CPU count,
    // which becomes 4 when it is 0.
    if (setting) {
        const auto n = text::parse_whole_number(text::trim(*setting));
        if (n && *n > 0 && *n <= kMaxWorkers) return *n;
    }
    return cpus > 0 ? cpus : 4;
}

std::uint64_t available_cpus() {
    std::uint64_t n = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<std::uint64_t>(CPU_COUNT(&set));
    // hardware_concurrency is consulted only when the affinity mask gave nothing, and it may
    // itself be 0.
    if (n == 0) n = std::thread::hardware_concurrency();
    // A CPU quota of the process's control group ("<quota> <period>", or
    // "max" for none) lowers the count to the quota, rounded up.
    if (std::FILE* f = std::fopen("/sys/fs/cgroup/cpu.max", "r")) {
        unsigned long long quota = 0, period = 0;
        // A "max" line fails the numeric scan, so n stays as it is.
        if (std::fscanf(f, "%llu %llu", &quota, &period) == 2 && quota > 0 && period > 0) {
            // Rounds up: a quota of 150000 over a period of 100000 gives 2.
            const std::uint64_t limit = (quota + period - 1) / period;
            if (n == 0 || limit < n) n = limit;
        }
        std::fclose(f);
    }
    return n;
}

// A function-local static is initialised once and thread-safely, so concurrent first callers all
// wait for the same start_pool.
Queue& queue() {
    static Queue* const pool = start_pool();
    return *pool;
}

namespace detail {
void vanished() {
    die("argon2 pool worker vanished");
}
}  // namespace detail

}  // namespace korvel::admin::argon_pool
