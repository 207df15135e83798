// The client network: API version selection, set-up, and the event loop that
// runs on the thread calling fdb_run_network.
//
// Every database operation is a task queued here and run on that thread, in
// the order queued; timers serve the retry back-off. Nothing runs before
// fdb_run_network is called, and the loop cannot be restarted once stopped.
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

// Queues `task` to run on the network thread.
void post(Task task);
// Queues `task` to run on the network thread once `delay` has passed.
void post_after(Clock::duration delay, Task task);

}  // namespace network

}  // namespace korvel::engine
