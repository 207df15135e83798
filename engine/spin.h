// Brief busy-waiting before a thread goes to sleep on a condition variable:
// an answer from the other thread usually arrives within microseconds, far
// sooner than a sleeping thread wakes up.
#pragma once

#include <chrono>

namespace korvel::engine {

// Polls `done` for up to about 20 microseconds; true once it held. Meant for
// waiting on a thread known to be at work right now.
template <class Done>
bool spin_until(Done done) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point give_up = Clock::now() + std::chrono::microseconds(20);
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

}  // namespace korvel::engine
