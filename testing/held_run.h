// Test support: a built program held by the engine's pause while the test
// does something in between (another writer's change, another run), then let
// go on (header only).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/run_program.h"

namespace korvel::testing {

struct HeldRun {
    ProgramRun run;
    bool held = false;  // the program paused, and `meanwhile` ran while it was held
};

// Runs `path` with `args` and `options`, its engine told to pause where
// `hold` says (an engine pause fault, e.g. "pause_after_commits=1" or
// "pause_after_reads=2", added to any faults `options` sets), with the pause
// file `pause_file` (a path in the test's own folder, not yet existing). Once
// the program is held there, `meanwhile` runs; then the program is let go on
// and waited for. A program that ends without pausing is waited for too, and
// `meanwhile` does not run.
inline HeldRun run_held_at(const std::string& path, const std::vector<std::string>& args, ProgramOptions options,
                           const std::string& hold, const std::string& pause_file,
                           const std::function<void()>& meanwhile) {
    std::string faults = hold;
    if (auto set = options.env.find("KORVEL_ENGINE_FAULTS"); set != options.env.end() && set->second) {
        if (!set->second->empty()) faults = *set->second + "," + faults;
    }
    options.env["KORVEL_ENGINE_FAULTS"] = faults;
    options.env["KORVEL_ENGINE_PAUSE_FILE"] = pause_file;
    if (!options.kill_after) options.kill_after = std::chrono::seconds(60);

    HeldRun held;
    std::atomic<bool> ended = false;
    std::thread program([&] {
        held.run = run_program(path, args, options);
        ended = true;
    });
    const std::string paused = pause_file + ".paused";
    while (!ended && !std::filesystem::exists(paused)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (std::filesystem::exists(paused)) {
        meanwhile();
        held.held = true;
    }
    std::ofstream(pause_file).put('\n');
    program.join();
    return held;
}

// run_held_at, held right after the program's `commit`-th commit that wrote
// something.
inline HeldRun run_held(const std::string& path, const std::vector<std::string>& args, ProgramOptions options,
                        long commit, const std::string& pause_file, const std::function<void()>& meanwhile) {
    return run_held_at(path, args, std::move(options), "pause_after_commits=" + std::to_string(commit), pause_file,
                       meanwhile);
}

}  // namespace korvel::testing
