// argon_pool: the process-wide pool of threads that hash passwords.
//
// Hashing a password takes 19 MiB and tens of milliseconds of one core; it
// runs on a few dedicated, named threads ("argon2-0", "argon2-1", ...) so
// that the number of hashes in flight, and with it the memory, is bounded by
// the pool's size. run() hands one job to the pool and blocks the calling
// thread until the job's value comes back; any thread may call it, several at
// once.
//
// The pool starts on the first run() of the process. Its size is read then,
// once, from KORVEL_ARGON2_THREADS (see worker_count); later changes of the
// environment have no effect. Workers take the most recently queued job first
// and live until the process ends; there is no shutdown.
//
// A count from KORVEL_ARGON2_THREADS that the system cannot start counts as
// invalid: the pool is then as large as without it (see start_workers).
// Unrecoverable failures end the process with status 101: a pool of that
// size that cannot be started ("spawn argon2 worker: ..."), and a job whose
// worker ended without answering ("argon2 pool worker vanished"). A job that
// throws ends its worker thread (the pool shrinks by one) and so its caller's
// process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvel::admin::argon_pool {

// One queued job: runs once, on a worker.
using Job = std::move_only_function<void()>;

// The pool's shared state.
class Queue {
public:
    // Appends a job and wakes one idle worker.
    void push(Job job);

    // The loop of worker `index`: takes the newest job, runs it outside the
    // lock, and again, for ever. Returns only when a job throws, or when the
    // pool keeps fewer workers than `index + 1` (the worker ends).
    void work(std::uint64_t index = 0);

    // Keeps workers 0 to n - 1; the others end as soon as they are idle.
    void keep(std::uint64_t n);

private:
    std::mutex jobs_mutex_;
    std::vector<Job> jobs_;
    std::uint64_t kept_ = UINT64_MAX;
    std::condition_variable ready_;
};

// Largest worker count taken from KORVEL_ARGON2_THREADS; a larger value cannot
// be started sensibly and counts as invalid.
inline constexpr std::uint64_t kMaxWorkers = 1024;

// The pool's size for a KORVEL_ARGON2_THREADS value (none: unset or not
// UTF-8): the value trimmed of Unicode white space, an optional "+" and ASCII
// digits, when it is between 1 and kMaxWorkers; otherwise `cpus` when it is
// known (non-zero), otherwise 4.
std::uint64_t worker_count(std::optional<std::string_view> setting, std::uint64_t cpus);

// Starts the pool's workers: `spawn(i)` starts worker i and tells whether it
// did. Gives the number of workers the pool keeps: `wanted` when they all
// started. When fewer start, that count was too large to start and counts as
// invalid, like one too large to read: the pool keeps `fallback` workers, and
// the ones started beyond them are to end. None when not even `fallback`
// workers started.
std::optional<std::uint64_t> start_workers(std::uint64_t wanted, std::uint64_t fallback,
                                           const std::function<bool(std::uint64_t)>& spawn);

// The CPUs this process may run on (affinity taken into account); 0 when
// unknown.
std::uint64_t available_cpus();

// The process-wide queue, created with its workers on the first call.
Queue& queue();

namespace detail {
// Ends the process: a job's worker ended without answering.
[[noreturn]] void vanished();
}  // namespace detail

// Runs `job` on a pool worker and returns its value; blocks until then.
template <class F>
auto run(F job) -> std::invoke_result_t<F&> {
    using T = std::invoke_result_t<F&>;
    std::promise<T> reply;
    std::future<T> answer = reply.get_future();
    queue().push([job = std::move(job), reply = std::move(reply)]() mutable {
        if constexpr (std::is_void_v<T>) {
            job();
            reply.set_value();
        } else {
            reply.set_value(job());
        }
    });
    try {
        return answer.get();
    } catch (const std::future_error&) {
        detail::vanished();
    }
}

}  // namespace korvel::admin::argon_pool
