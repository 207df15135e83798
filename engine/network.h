// The client network: API version selection, set-up, and the event loop that
// runs on the thread calling fdb_run_network.
//
// Every database operation is a task queued here and run in the order
// queued, one at a time; timers serve the retry back-off and the latency
// model. Nothing runs before fdb_run_network is called, and the loop cannot
// be restarted once stopped.
//
// Tasks run on the network thread, except that a caller's thread waiting
// for a future may run them itself while the network thread is idle (see
// help_until): a hand-off then costs no thread switch, which matters most
// when every core is busy. Tasks never learn which thread runs them; what a
// caller can see stays the same: the same order, and futures' callbacks and
// timers run on the network thread only.
#pragma once

#include <chrono>
#include <functional>

namespace korvel::engine {

using Task = std::function<void()>;
using Clock = std::chrono::steady_clock;

// The process's network state. All calls are thread-safe.
namespace network {

int select_api_version(int runtime_version, int header_version);
bool api_version_selected();

int setup();
bool is_setup();
// Runs the loop on the calling thread until stop(); 0 after a stop.
int run();
int stop();

// True on the thread inside run().
bool on_network_thread();
// True on a caller's thread while it runs queued tasks inside help_until.
bool helping();

// Queues `task` to run after every task queued before it.
void post(Task task);
// The same, for work nobody waits on by itself (a transaction's mutation):
// it does not wake the network thread, and runs with the next task that
// does, or that a waiting caller runs.
void post_quiet(Task task);
// Runs `task` at once on the calling thread when the loop is running and
// idle with nothing queued (no thread to wake), else queues it like post.
// For short work nobody waits on that should not wait for a later task.
void post_or_run(Task task);
// Queues `task`, which runs a future's callback, to run on the network
// thread only. Posted while helping, it runs before every task still queued
// (right after the one being run), as it would have run inside that task on
// the network thread.
void post_callback(Task task);
// Queues `task` to run on the network thread once `delay` has passed.
void post_after(Clock::duration delay, Task task);
// Queues `task` to run on the network thread once `due` has come; tasks due
// at the same time run in the order they were queued.
void post_at(Clock::time_point due, Task task);

// Lends the calling thread (never the network thread) to the loop while it
// waits for `done`: when the loop is running and the network thread is
// idle, runs the queued tasks here, in order, one at a time, until `done()`
// holds, the queue is empty, or the next task must run on the network thread
// (a callback). Returns true when the network thread is running tasks itself,
// so that an answer may come within microseconds.
bool help_until(const std::function<bool()>& done);

}  // namespace network

}  // namespace korvel::engine
