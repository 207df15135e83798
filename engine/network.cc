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

namespace korvel::engine::network {

namespace {

constexpr int kMaxApiVersion = 730;

struct Timer {
    Clock::time_point due;
    uint64_t seq;
    Task task;
    bool operator>(const Timer& o) const { return due != o.due ? due > o.due : seq > o.seq; }
};

struct Loop {
    std::mutex mu;
    std::condition_variable wake;
    std::deque<Task> tasks;
    std::atomic<uint64_t> posted{0};  // tasks ever queued, readable without the lock
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;
    uint64_t timer_seq = 0;
    bool setup = false;
    bool ran = false;
    bool stopping = false;
    int api_version = 0;
    std::atomic<std::thread::id> thread{};
};

// Never destroyed: tasks left queued at exit must not run destructors after
// the rest of the process is gone.
Loop& loop() {
    static Loop* l = new Loop;
    return *l;
}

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
    std::vector<Task> batch;
    while (!l.stopping) {
        if (l.tasks.empty() && l.timers.empty()) {
            // The next request usually follows within microseconds.
            const uint64_t seen = l.posted.load(std::memory_order_relaxed);
            lock.unlock();
            spin_until([&] { return l.posted.load(std::memory_order_relaxed) != seen; });
            lock.lock();
        }
        if (l.tasks.empty() && !l.stopping) {
            if (l.timers.empty()) {
                l.wake.wait(lock);
            } else {
                l.wake.wait_until(lock, l.timers.top().due);
            }
        }
        Clock::time_point now = Clock::now();
        while (!l.timers.empty() && l.timers.top().due <= now) {
            // priority_queue::top is const; the task is moved out just before pop.
            batch.push_back(std::move(const_cast<Timer&>(l.timers.top()).task));
            l.timers.pop();
        }
        while (!l.tasks.empty()) {
            batch.push_back(std::move(l.tasks.front()));
            l.tasks.pop_front();
        }
        if (l.stopping) break;
        lock.unlock();
        for (Task& t : batch) t();
        batch.clear();
        lock.lock();
    }
    l.thread.store(std::thread::id());
    // Whatever was taken but not run stays unrun, as after any stop.
    for (Task& t : batch) l.tasks.push_back(std::move(t));
    return 0;
}

int stop() {
    Loop& l = loop();
    std::lock_guard lock(l.mu);
    if (!l.setup) return err::network_not_setup;
    l.stopping = true;
    l.wake.notify_all();
    return 0;
}

bool on_network_thread() { return loop().thread.load() == std::this_thread::get_id(); }

void post(Task task) {
    Loop& l = loop();
    std::lock_guard lock(l.mu);
    l.tasks.push_back(std::move(task));
    l.posted.fetch_add(1, std::memory_order_relaxed);
    if (l.tasks.size() == 1) l.wake.notify_one();
}

void post_after(Clock::duration delay, Task task) {
    Loop& l = loop();
    std::lock_guard lock(l.mu);
    l.timers.push(Timer{Clock::now() + delay, l.timer_seq++, std::move(task)});
    l.wake.notify_one();
}

}  // namespace korvel::engine::network
