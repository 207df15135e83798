#include "tools/passwd/prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>

#include "text/quote.h"
#include "text/unicode.h"

extern char** environ;

namespace korvel::passwd {

namespace {

// The signals that end the program while echo is off; each puts the
// terminal's settings back first.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

volatile std::sig_atomic_t g_caught = 0;

void note_signal(int sig) {
    g_caught = sig;
}

std::string io_debug(int code) {
    return "Os { code: " + std::to_string(code) + ", message: " + text::debug_quote(std::strerror(code)) + " }";
}

// A run of `stty`: its exit status, or the errno of a failed start.
struct SttyRun {
    bool started = false;
    int error = 0;
    int status = -1;
    std::string out;  // standard output, when captured
};

// Runs "stty <arg>" from PATH on this process's terminal, with default signal
// handling and no blocked signals. With `capture`, its standard output is
// collected and its standard error discarded; otherwise all three streams are
// this process's.
SttyRun run_stty(const std::string& arg, bool capture) {
    SttyRun run;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : kEndingSignals) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_fds[2] = {-1, -1};
    if (capture) {
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
            run.error = errno;
            posix_spawn_file_actions_destroy(&actions);
            posix_spawnattr_destroy(&attr);
            return run;
        }
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }

    std::string name = "stty";
    std::string argument = arg;
    char* argv[] = {name.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "stty", &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (capture) close(pipe_fds[1]);
    if (rc != 0) {
        run.error = rc;
        if (capture) close(pipe_fds[0]);
        return run;
    }
    run.started = true;
    if (capture) {
        char buffer[512];
        for (;;) {
            const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
            if (n > 0) {
                run.out.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        close(pipe_fds[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return run;
    }
    run.status = status;
    return run;
}

bool exited_cleanly(const SttyRun& run) {
    return run.started && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
}

// Echo off for as long as it lives; the saved settings come back when it
// goes, or before an ending signal ends the program.
class EchoOff {
public:
    // Saves the settings and switches echo off; false, with the reason, when
    // that cannot be done (echo is then as it was).
    bool start(std::string& why) {
        SttyRun saved = run_stty("-g", true);
        if (!saved.started) {
            why = "cannot run stty: " + std::string(std::strerror(saved.error));
            return false;
        }
        const std::string_view settings = text::is_valid_utf8(saved.out) ? text::trim(saved.out) : std::string_view();
        if (!exited_cleanly(saved) || settings.empty()) {
            why = "`stty -g` could not save the terminal settings";
            return false;
        }
        saved_ = std::string(settings);
        guard_signals();

        SttyRun off = run_stty("-echo", false);
        termios now{};
        const bool echo_off = tcgetattr(STDIN_FILENO, &now) == 0 && (now.c_lflag & ECHO) == 0;
        if (!exited_cleanly(off) || !echo_off) {
            restore();
            why = off.started ? "`stty -echo` did not switch echo off"
                              : "cannot run stty: " + std::string(std::strerror(off.error));
            return false;
        }
        return true;
    }

    ~EchoOff() { restore(); }

    // Waits until standard input can be read; false with errno on failure.
    // An ending signal that arrives meanwhile puts the settings back and then
    // ends the program by that signal.
    bool wait_readable() {
        for (;;) {
            if (g_caught != 0) end_by_signal(g_caught);
            pollfd in{STDIN_FILENO, POLLIN, 0};
            const int n = ppoll(&in, 1, nullptr, &unblocked_);
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return false;
        }
    }

private:
    void guard_signals() {
        sigset_t ending;
        sigemptyset(&ending);
        for (int sig : kEndingSignals) sigaddset(&ending, sig);
        sigprocmask(SIG_BLOCK, &ending, &unblocked_);
        for (int sig : kEndingSignals) sigdelset(&unblocked_, sig);
        struct sigaction act {};
        act.sa_handler = note_signal;
        sigemptyset(&act.sa_mask);
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
            sigaction(kEndingSignals[i], nullptr, &previous_[i]);
            // A signal the caller had ignored stays ignored.
            if (previous_[i].sa_handler != SIG_IGN) sigaction(kEndingSignals[i], &act, nullptr);
        }
        guarded_ = true;
    }

    void unguard_signals() {
        if (!guarded_) return;
        guarded_ = false;
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
            sigaction(kEndingSignals[i], &previous_[i], nullptr);
        // A signal that came while the settings were put back is delivered
        // now, with the program's earlier handling.
        sigprocmask(SIG_SETMASK, &unblocked_, nullptr);
    }

    void restore() {
        if (saved_) {
            run_stty(*saved_, false);
            saved_.reset();
        }
        unguard_signals();
    }

    [[noreturn]] void end_by_signal(int sig) {
        restore();
        (void)!write(STDERR_FILENO, "\n", 1);
        signal(sig, SIG_DFL);
        raise(sig);
        _exit(128 + sig);
    }

    std::optional<std::string> saved_;
    bool guarded_ = false;
    sigset_t unblocked_{};
    struct sigaction previous_[std::size(kEndingSignals)]{};
};

// Reads up to and including the first "\n", or to the end of input.
bool read_line(admin::account::Secret& line, EchoOff* echo_off, int& error) {
    for (;;) {
        if (echo_off != nullptr && !echo_off->wait_readable()) {
            error = errno;
            return false;
        }
        char c = 0;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            error = errno;
            return false;
        }
        line.push_back(c);
        c = 0;
        if (line.view().back() == '\n') return true;
    }
}

}  // namespace

bool prompt_hidden(std::string_view prompt, admin::account::Secret& entry, PromptError& error) {
    entry.clear();
    const bool terminal = isatty(STDIN_FILENO) == 1;

    int read_error = 0;
    bool read_ok = false;
    {
        // Echo goes off before the prompt shows: what is typed (or pasted)
        // as soon as the prompt appears is not echoed either.
        std::optional<EchoOff> echo_off;
        if (terminal) {
            std::string why;
            echo_off.emplace();
            if (!echo_off->start(why)) {
                error = {PromptError::Kind::EchoOn,
                         "cannot switch off the terminal's echo (" + why + "); nothing changed"};
                return false;
            }
        }
        if (std::fwrite(prompt.data(), 1, prompt.size(), stderr) != prompt.size() || std::fflush(stderr) != 0) {
            error = {PromptError::Kind::Io, io_debug(errno)};
            return false;
        }
        read_ok = read_line(entry, echo_off ? &*echo_off : nullptr, read_error);
        // Leaving this block puts the saved settings back.
    }
    if (terminal) {
        std::fputs("\n", stderr);
        std::fflush(stderr);
    }
    if (!read_ok) {
        entry.clear();
        error = {PromptError::Kind::Io, io_debug(read_error)};
        return false;
    }
    while (!entry.empty() && (entry.view().back() == '\n' || entry.view().back() == '\r')) entry.pop_back();
    if (!text::is_valid_utf8(entry.view())) {
        entry.clear();
        error = {PromptError::Kind::Io, "Custom { kind: InvalidData, error: \"stream did not contain valid UTF-8\" }"};
        return false;
    }
    return true;
}

}  // namespace korvel::passwd
