// Brief busy-waiting where sleeping would cost more than it saves: a thread
// put to sleep on a condition variable or a timed wait wakes tens of
// microseconds late, far later than an answer from another thread at work
// usually arrives, and later than a timer the latency model keeps should
// fire.
#pragma once

#include <chrono>

namespace korvel::engine {

// How long before a delayed answer is due a waiting thread stops sleeping and
// spins: about what a sleeper oversleeps by on a busy machine.
inline constexpr std::chrono::microseconds kSpinBeforeDue{100};

// Polls `done` until it holds (true) or `give_up` has come (false).
template <class Done>
bool spin_until(Done done, std::chrono::steady_clock::time_point give_up) {
    using Clock = std::chrono::steady_clock;
    while (true) {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        if (Clock::now() >= give_up) return false;
    }
}

// Polls `done` for up to about 20 microseconds; true once it held. Meant for
// waiting on a thread known to be at work right now.
template <class Done>
bool spin_until(Done done) {
    return spin_until(done, std::chrono::steady_clock::now() + std::chrono::microseconds(20));
}

// Spins until `due` has come.
inline void spin_to(std::chrono::steady_clock::time_point due) {
    spin_until([] { return false; }, due);
}

}  // namespace korvel::engine
