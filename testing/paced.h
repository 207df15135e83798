// Test support: a stand-in for another writer that works at a steady pace
// beside the code under test, a fixed number of times. Its work is the same
// however long the code beside it takes, so a slower machine gives a test no
// more to do (a writer that runs "until the other side is done" meets ever
// more work the slower that side is).
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

namespace korvel::testing {

class Paced {
public:
    Paced() = default;
    Paced(const Paced&) = delete;
    Paced& operator=(const Paced&) = delete;
    ~Paced() { finish(); }

    // Calls `step` `times` times on a thread of its own, one call every
    // `every`, while the caller goes on. One run at a time.
    void start(int times, std::chrono::milliseconds every, std::function<void()> step) {
        thread_ = std::thread([times, every, step = std::move(step)] {
            for (int n = 0; n < times; ++n) {
                if (n > 0) std::this_thread::sleep_for(every);
                step();
            }
        });
    }
    // Waits for the last call.
    void finish() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

}  // namespace korvel::testing
