// Brief busy-waiting where sleeping would cost more than it saves: a thread
// put to sleep on a condition variable or a timed wait wakes tens of
// microseconds late, far later than an answer from another thread at work
// usually arrives, and later than a timer the latency model keeps should
// fire.
#pragma once

#include <chrono>

namespace korvel::engine {

// How long before a delayed answer is due a caller waiting for it stops
// sleeping and spins: about what a sleeper oversleeps by on a busy machine.
inline constexpr std::chrono::microseconds kSpinBeforeDue{100};

// How long before its next timer is due the network thread stays awake,
// spinning, ready both for the timer and for work posted meanwhile: longer
// than the delays of the latency model in use for benchmarks (1 ms), so that
// while such delayed answers are outstanding a read a walk posts before it
// goes on decoding is started at once, as a cluster would, not after the
// network thread has woken up. Longer timers (retry back-offs) are slept
// through until then.
inline constexpr std::chrono::microseconds kNetworkSpinAhead{2000};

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


}  // namespace korvel::engine
