#include "engine/network.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "engine/errors.h"
#include "engine/spin.h"

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace korvel::engine::network {

namespace {

constexpr int kMaxApiVersion = 730;

struct Timer {
    Clock::time_point due;
    uint64_t seq;
    Task task;
    bool operator>(const Timer& o) const { return due != o.due ? due > o.due : seq > o.seq; }
};

struct Entry {
    Task task;
    bool network_only;  // a future's callback: never run by a helping caller
};

// Who is running tasks: nobody, the network thread, or a caller's thread
// (inside help_until or post_or_run). One at a time, so tasks run strictly
// in turn.
enum class Runner { kNone, kNetwork, kCaller };

struct Loop {
    std::mutex mu;
    std::condition_variable wake;
    std::deque<Entry> tasks;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;
    uint64_t timer_seq = 0;
    Runner runner = Runner::kNone;
    bool sleeping = false;      // the network thread waits on `wake`
    bool wake_pending = false;  // notified since it last woke
    bool setup = false;
    bool ran = false;
    bool stopping = false;
    int api_version = 0;
    std::atomic<std::thread::id> thread{};
    // Counts the tasks and timers queued, so that the network thread, while
    // it spins towards a timer, sees new work without taking the lock.
    std::atomic<uint64_t> queued{0};

    // Wakes the sleeping network thread once, however many posts arrive
    // before it is back on a core, and tells it of work while it spins;
    // under mu.
    void rouse() {
        queued.fetch_add(1, std::memory_order_release);
        if (sleeping && !wake_pending) {
            wake_pending = true;
            wake.notify_one();
        }
    }
};

// Never destroyed: tasks left queued at exit must not run destructors after
// the rest of the process is gone.
Loop& loop() {
    static Loop* l = new Loop;
    return *l;
}

// The calling thread runs tasks for the loop (help_until, post_or_run);
// callbacks the running task posts wait here until it returns.
thread_local bool t_helping = false;
thread_local std::vector<Task>* t_relayed = nullptr;

}  // namespace

int select_api_version(int runtime_version, int header_version) {
    Loop& l = loop();
    std::lock_guard lock(l.mu);
    if (l.api_version != 0) return err::api_version_already_set;
    if (runtime_version > header_version) return err::api_version_invalid;
    if (header_version > kMaxApiVersion || runtime_version < 13) return err::api_version_not_supported;
    l.api_version = runtime_version;
    return 0;
}

bool api_version_selected() {
    Loop& l = loop();
    std::lock_guard lock(l.mu);
    return l.api_version != 0;
}

int setup() {
    Loop& l = loop();
    std::lock_guard lock(l.mu);
    if (l.api_version == 0) return err::api_version_unset;
    if (l.setup) return err::network_already_setup;
    l.setup = true;
    return 0;
}

bool is_setup() {
    Loop& l = loop();
    std::lock_guard lock(l.mu);
    return l.setup;
}

int run() {
    Loop& l = loop();
    std::unique_lock lock(l.mu);
    if (!l.setup) return err::network_not_setup;
    if (l.ran) return err::network_cannot_be_restarted;
    l.ran = true;
    l.thread.store(std::this_thread::get_id());
#if defined(__linux__)
    // Timers here stand for answers arriving from the network: wake at their
    // due time, not up to the default 50 microseconds after it.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    std::vector<Task> batch;
    while (!l.stopping) {
        const Clock::time_point now = Clock::now();
        const bool timer_due = !l.timers.empty() && l.timers.top().due <= now;
        if (l.runner != Runner::kNone || (l.tasks.empty() && !timer_due)) {
            // No spinning for work: a caller waiting for an answer runs the
            // work itself while this thread sleeps, so waking it is needed
            // only for work nobody waits on yet, and a busy machine is not
            // made busier. Only the last moments before a timer (the latency
            // model's delayed answers) are spun out, below.
            l.sleeping = true;
            if (l.runner != Runner::kNone || l.timers.empty()) {
                // A helping caller wakes this thread when it leaves work behind.
                l.wake.wait(lock);
            } else {
                // A copy: the wait reads it again after other threads
                // may have added timers (moving the queue's storage).
                const Clock::time_point due = l.timers.top().due;
                if (due - now > kNetworkSpinAhead) {
                    l.wake.wait_until(lock, due - kNetworkSpinAhead);
                } else {
                    // A timer due soon (a delayed answer of the latency
                    // model) is waited for awake: a sleeper wakes tens of
                    // microseconds late, both for the timer and for work
                    // posted meanwhile (the next read of a walk that decodes
                    // while it waits), which would add to every delay.
                    l.sleeping = false;
                    const uint64_t seen = l.queued.load(std::memory_order_relaxed);
                    lock.unlock();
                    spin_until([&] { return l.queued.load(std::memory_order_acquire) != seen; }, due);
                    lock.lock();
                }
            }
            l.sleeping = false;
            l.wake_pending = false;
            continue;
        }
        while (!l.timers.empty() && l.timers.top().due <= now) {
            // priority_queue::top is const; the task is moved out just before pop.
            batch.push_back(std::move(const_cast<Timer&>(l.timers.top()).task));
            l.timers.pop();
        }
        while (!l.tasks.empty()) {
            batch.push_back(std::move(l.tasks.front().task));
            l.tasks.pop_front();
        }
        l.runner = Runner::kNetwork;
        lock.unlock();
        for (Task& t : batch) t();
        batch.clear();
        lock.lock();
        l.runner = Runner::kNone;
    }
    l.thread.store(std::thread::id());
    return 0;
}

int stop() {
    Loop& l = loop();
    std::lock_guard lock(l.mu);
    if (!l.setup) return err::network_not_setup;
    l.stopping = true;
    l.queued.fetch_add(1, std::memory_order_release);
    l.wake.notify_all();
    return 0;
}

bool on_network_thread() { return loop().thread.load() == std::this_thread::get_id(); }

bool helping() { return t_helping; }

void post(Task task) {
    Loop& l = loop();
    std::lock_guard lock(l.mu);
    l.tasks.push_back(Entry{std::move(task), false});
    if (l.runner == Runner::kNone) l.rouse();
}

void post_quiet(Task task) {
    Loop& l = loop();
    std::lock_guard lock(l.mu);
    l.tasks.push_back(Entry{std::move(task), false});
}

void post_callback(Task task) {
    if (t_relayed != nullptr) {
        t_relayed->push_back(std::move(task));
        return;
    }
    Loop& l = loop();
    std::lock_guard lock(l.mu);
    l.tasks.push_back(Entry{std::move(task), true});
    if (l.runner == Runner::kNone) l.rouse();
}

void post_after(Clock::duration delay, Task task) {
    post_at(Clock::now() + delay, std::move(task));
}

void post_at(Clock::time_point due, Task task) {
    Loop& l = loop();
    std::lock_guard lock(l.mu);
    l.timers.push(Timer{due, l.timer_seq++, std::move(task)});
    l.queued.fetch_add(1, std::memory_order_release);
    // While a caller runs tasks, it wakes the network thread when it stops.
    if (l.runner == Runner::kNone && l.sleeping) {
        l.wake_pending = true;
        l.wake.notify_one();
    }
}

namespace {

// Runs `task` on the calling thread, which holds the loop as its runner;
// callbacks it completes go to the front of the queue. Locks `lock`.
void run_here(Loop& l, std::unique_lock<std::mutex>& lock, Task& task, std::vector<Task>& relayed) {
    lock.unlock();
    t_relayed = &relayed;
    task();
    task = nullptr;  // what it held is let go while it still counts as run here
    t_relayed = nullptr;
    lock.lock();
    // Callbacks the task completed come first, then the rest, in order.
    for (auto it = relayed.rbegin(); it != relayed.rend(); ++it) l.tasks.push_front(Entry{std::move(*it), true});
    relayed.clear();
}

bool may_help(const Loop& l) {
    return l.ran && !l.stopping && l.runner == Runner::kNone && !on_network_thread() && !t_helping;
}

}  // namespace

void post_or_run(Task task) {
    Loop& l = loop();
    std::unique_lock lock(l.mu);
    if (!may_help(l) || !l.tasks.empty()) {
        l.tasks.push_back(Entry{std::move(task), false});
        if (l.runner == Runner::kNone) l.rouse();
        return;
    }
    l.runner = Runner::kCaller;
    t_helping = true;
    std::vector<Task> relayed;
    run_here(l, lock, task, relayed);
    t_helping = false;
    l.runner = Runner::kNone;
    if (!l.tasks.empty() || !l.timers.empty()) l.rouse();
}

bool help_until(const std::function<bool()>& done) {
    Loop& l = loop();
    std::unique_lock lock(l.mu);
    if (!may_help(l)) return l.runner == Runner::kNetwork;
    l.runner = Runner::kCaller;
    t_helping = true;
    std::vector<Task> relayed;
    while (!l.stopping && !l.tasks.empty() && !l.tasks.front().network_only && !done()) {
        Task task = std::move(l.tasks.front().task);
        l.tasks.pop_front();
        run_here(l, lock, task, relayed);
    }
    t_helping = false;
    l.runner = Runner::kNone;
    if (!l.tasks.empty() || !l.timers.empty()) l.rouse();
    return false;
}

}  // namespace korvel::engine::network
