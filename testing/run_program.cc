/*
 * Runs a program as a child process with given arguments, environment overrides, working directory
 * and standard input, and returns its standard output, standard error and exit status. run_program
 * builds argv and envp before fork and ties three pipes to the child's descriptors 0 to 2. The
 * parent then polls, writing input and draining both outputs until every pipe closes, and kills
 * the child once an optional deadline passes. engine_faults builds the environment entries for the
 * engine's fault list and seed.
 */
#include "testing/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

extern char** environ;

namespace korvel::testing {

namespace {

// A failed pipe, fork, poll or waitpid aborts the whole test process with the errno text, since
// run_program has no error result to return.
void must(bool ok, const char* what) {
    if (!ok) {
        perror(what);
        abort();
    }
}

}  // namespace

ProgramRun run_program(const std::string& path, const std::vector<std::string>& args,
                       const ProgramOptions& options) {
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps every pipe end out of the executed program except the copies dup2 makes on 0
    // to 2, which do not carry the flag. No stray write end then stops the parent's reads from
    // reaching end of file.
    must(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0, "pipe2");

    // Everything the child needs is built before fork: between fork and exec
    // the child of a threaded process may not allocate.
    std::vector<std::string> argv_store{path};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        // Inherited variables named in options.env are dropped. A name mapped to no value is
        // therefore removed from the child's environment, and one with a value is added below.
        if (!options.env.contains(std::string(entry.substr(0, entry.find('='))))) env_store.emplace_back(entry);
    }
    for (const auto& [name, value] : options.env) {
        if (value) env_store.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    must(pid >= 0, "fork");
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);  // as an operator's shell leaves it
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // A working directory the child cannot enter ends it with 127, the same status as a failed
        // exec. It uses only write and _exit, which need no allocation.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
            static const char kNoCwd[] = "run_program: cannot enter the working directory\n";
            (void)!write(2, kNoCwd, sizeof kNoCwd - 1);
            _exit(127);
        }
        execve(path.c_str(), argv.data(), envp.data());
        static const char kFailed[] = "run_program: cannot execute the program\n";
        (void)!write(2, kFailed, sizeof kFailed - 1);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);

    // Feed standard input while draining both outputs, so no pipe fills up.
    signal(SIGPIPE, SIG_IGN);
    ProgramRun run;
    std::size_t fed = 0;
    int in_fd = in[1];
    if (options.input.empty()) {
        // With no input, standard input closes at once, so the program sees end of file instead of
        // waiting.
        close(in_fd);
        in_fd = -1;
    }
    const bool guarded = options.kill_after.has_value();
    const auto deadline = std::chrono::steady_clock::now() + options.kill_after.value_or(std::chrono::milliseconds(0));
    bool killed = false;
    int fds[2] = {out[0], err[0]};
    std::string* sinks[2] = {&run.out, &run.err};
    while (fds[0] >= 0 || fds[1] >= 0 || in_fd >= 0) {
        pollfd p[3];
        int n = 0;
        for (int fd : fds) p[n++] = {fd, POLLIN, 0};
        // poll ignores a pollfd with a negative descriptor, so closed descriptors, marked -1, stay
        // in the array without effect.
        p[n++] = {in_fd, POLLOUT, 0};
        int wait_ms = -1;
        if (guarded && !killed) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Waits no longer than the time left, clamped to 0 to 60 s. Rounding up means 1.2 ms
            // left waits 2 ms, not 1, so poll does not wake before the deadline. Without
            // kill_after, or once the child is killed, poll waits until something is ready.
            wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
        }
        const int ready = poll(p, n, wait_ms);
        if (ready == 0 && guarded && !killed && std::chrono::steady_clock::now() >= deadline) {
            // The child's end of each pipe closes when it dies.
            kill(pid, SIGKILL);
            killed = true;
            continue;
        }
        if (ready < 0) {
            must(errno == EINTR, "poll");
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0 || p[i].revents == 0) continue;
            char buf[65536];
            ssize_t got = read(fds[i], buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i]);
                fds[i] = -1;
            }
        }
        if (in_fd >= 0 && p[2].revents != 0) {
            ssize_t put = write(in_fd, options.input.data() + fed, options.input.size() - fed);
            if (put > 0) fed += static_cast<std::size_t>(put);
            // A write error, such as the child having closed its input (SIGPIPE is ignored above),
            // gives up on the rest of the input.
            if (put < 0 || fed == options.input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) must(errno == EINTR, "waitpid");
    // A death by signal is reported as 128 plus the signal number, as a shell reports it, so a
    // kill_after SIGKILL shows as 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

Environment engine_faults(const std::string& faults, unsigned long seed) {
    return {{"KORVEL_ENGINE_FAULTS", faults}, {"KORVEL_ENGINE_SEED", std::to_string(seed)}};
}

}  // namespace korvel::testing
