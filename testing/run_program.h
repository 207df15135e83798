// Test support: runs a built program as an operator would, and captures what
// it printed and how it ended.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvel::testing {

struct ProgramRun {
    std::string out;  // standard output
    std::string err;  // standard error
    int status = -1;  // exit status; 128 + N when killed by signal N
};

// Environment variables set (a value) or removed (nullopt) for a program.
using Environment = std::map<std::string, std::optional<std::string>>;

// The environment that makes the engine of a program under test inject
// `faults` (as in KORVEL_ENGINE_FAULTS, e.g. "short_batch=0.5,conflict=0.2"),
// reproducibly by `seed`.
Environment engine_faults(const std::string& faults, unsigned long seed);

struct ProgramOptions {
    // Set (or, with nullopt, removed) on top of this process's environment
    // (which, while a FreshStore lives, names its cluster file and lets the
    // engine create its data file).
    Environment env{};
    // Written to the program's standard input, which is then closed.
    std::string input{};
    // A program still running after this long is killed (SIGKILL, status
    // 137): a guard that turns a hang into a failed test, never a measure.
    std::optional<std::chrono::milliseconds> kill_after{};
    // The working directory the program starts in; empty: this process's.
    std::string cwd{};
};

// Runs `path` with `args` (argv[0] is the path itself) and waits for it.
ProgramRun run_program(const std::string& path, const std::vector<std::string>& args,
                       const ProgramOptions& options = {});

}  // namespace korvel::testing
