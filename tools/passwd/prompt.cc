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
#include <vector>

#include "text/quote.h"
#include "text/unicode.h"
#include "tools/program.h"

extern char** environ;

namespace korvel::passwd {

namespace {

// The signals that end the program by default, but for SIGKILL, which
// cannot be caught: while echo is off, each puts the terminal's settings back
// and discards what was typed before it ends the program. So do the
// real-time signals (SIGRTMIN to SIGRTMAX), whose default also ends it.
constexpr int kEndingSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV,
    SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

// The signals that stop the program and continue it again. While echo is
// off, a stop from the terminal (SIGTSTP) puts the saved settings back before
// the program stops, so the shell the operator returns to echoes; once
// continued, echo goes off again before anything more is read.
constexpr int kStopSignals[] = {SIGTSTP, SIGCONT};

volatile std::sig_atomic_t g_caught = 0;
volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_continued = 0;

void note_signal(int sig) {
    g_caught = sig;
}

void note_stop(int) {
    g_stop = 1;
}

void note_continue(int) {
    g_continued = 1;
}

// Every signal that ends the program by default and can be caught: those
// above and the real-time ones.
const std::vector<int>& ending_signals() {
    static const std::vector<int> all = [] {
        std::vector<int> sigs(std::begin(kEndingSignals), std::end(kEndingSignals));
        for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigs.push_back(sig);
        return sigs;
    }();
    return all;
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

// Runs "stty <args>" from PATH on this process's terminal, with default signal
// handling and only SIGTSTP blocked: a stop from the terminal while it runs
// is this program's to act on (it is pending here too), and a stty stopped
// by it would leave this program waiting for it for good. With `capture`,
// its standard output is collected and its standard error discarded;
// otherwise all three streams are this process's.
SttyRun run_stty(std::vector<std::string> args, bool capture) {
    SttyRun run;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t blocked, defaults;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTSTP);
    sigemptyset(&defaults);
    for (int sig : ending_signals()) sigaddset(&defaults, sig);
    for (int sig : kStopSignals) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &blocked);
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
    std::vector<char*> argv = {name.data()};
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "stty", &actions, &attr, argv.data(), environ);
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

// Whether this process's group has standard input's terminal in the
// foreground (or the terminal runs no job control for it). In the background
// the terminal's settings are those of the foreground's, not this program's.
bool in_foreground() {
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground < 0 || foreground == getpgrp();
}

// Stops the program by `sig` with that signal's default action (as the
// terminal stops it); true once it was stopped and is continued, false when
// the stop did not take (the system drops a stop for a process group that no
// shell of the session looks after). Needs SIGCONT blocked and caught.
bool stop_by(int sig) {
    struct sigaction stop_now {}, before{};
    stop_now.sa_handler = SIG_DFL;
    sigemptyset(&stop_now.sa_mask);
    sigaction(sig, &stop_now, &before);
    sigset_t one, mask;
    sigemptyset(&one);
    sigaddset(&one, sig);
    sigprocmask(SIG_BLOCK, &one, &mask);
    raise(sig);
    // The pending stop takes effect as it is unblocked.
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    sigaction(sig, &before, nullptr);
    // Being continued left SIGCONT pending; it is taken here.
    sigset_t cont;
    sigemptyset(&cont);
    sigaddset(&cont, SIGCONT);
    const timespec now{};
    return sigtimedwait(&cont, nullptr, &now) == SIGCONT;
}

// Whether echo is off on standard input, as the terminal itself reports.
bool echo_is_off() {
    termios now{};
    return tcgetattr(STDIN_FILENO, &now) == 0 && (now.c_lflag & ECHO) == 0;
}

// Whether echo is on, as the terminal itself reports (a terminal that cannot
// be asked any more, hung up say, fails the read that follows).
bool echo_is_on() {
    termios now{};
    return tcgetattr(STDIN_FILENO, &now) == 0 && (now.c_lflag & ECHO) != 0;
}

// Discards what was typed at the terminal and not yet read, whether the
// terminal has taken it in yet or not: only in the foreground, since a
// background process would be stopped for trying, and the input is then the
// shell's anyway. Nothing on a pipe.
void discard_pending() {
    if (isatty(STDIN_FILENO) == 1 && in_foreground()) tcflush(STDIN_FILENO, TCIFLUSH);
}

// Switches echo on from this process, in one call to the terminal: no
// program has to start for it, so what the caller does next follows at once.
void switch_echo_on() {
    termios now{};
    if (tcgetattr(STDIN_FILENO, &now) != 0) return;
    now.c_lflag |= ECHO;
    tcsetattr(STDIN_FILENO, TCSANOW, &now);
}

// How waiting for input ended.
enum class Wait {
    Ready,   // standard input can be read
    Failed,  // polling failed: errno says why
    EchoOn,  // echo could not be switched off again: `why` says why
};

// Echo off for as long as it lives; the saved settings come back when it
// goes, before an ending signal ends the program, and while the program is
// stopped.
class EchoOff {
public:
    // Saves the settings and switches echo off, once the program is in the
    // terminal's foreground (until then it is stopped); false, with the
    // reason, when that cannot be done (echo is then as it was).
    bool start(std::string& why) {
        guard_signals();
        if (!to_foreground(why) || !save(why) || !switch_off(why)) {
            restore();
            return false;
        }
        // Typed ahead of the prompt, with echo on: it was shown.
        discard_pending();
        return true;
    }

    ~EchoOff() { restore(); }

    // Waits until standard input can be read, in the foreground with echo
    // off. An ending signal that arrives meanwhile puts the settings back and
    // then ends the program by that signal. A stop puts them back and stops
    // the program. Whenever the program finds itself in the background (once
    // continued by `bg`, say), it stops again until it is in the foreground,
    // as a read there would; whenever echo is on there (the shell put its
    // own settings back), echo goes off again. Either way what was typed
    // meanwhile is discarded (echo was on, or may have been, while it was
    // typed: the screen may show it) and `prompt` shows once more (the
    // terminal drops a line half typed when it stops the program, too).
    // When echo cannot be switched off, nothing more is read (EchoOn, with
    // the reason in `why`).
    Wait wait_readable(std::string_view prompt, std::string& why) {
        for (;;) {
            if (g_caught != 0) end_by_signal(g_caught);
            bool ask_again = false;
            if (g_stop != 0) {
                g_stop = 0;
                stop();
                ask_again = true;
            }
            g_continued = 0;
            if (!in_foreground()) {
                if (!to_foreground(why)) {
                    restore();
                    return Wait::EchoOn;
                }
                ask_again = true;
            }
            if (echo_is_on()) {
                // Whoever had the terminal meanwhile set it as the operator
                // wants it: those settings come back at the end.
                if (!save(why) || !switch_off(why)) {
                    restore();
                    return Wait::EchoOn;
                }
                ask_again = true;
            }
            if (ask_again) {
                discard_pending();
                if (!show(prompt)) return Wait::Failed;
            }
            pollfd in{STDIN_FILENO, POLLIN, 0};
            const int n = ppoll(&in, 1, nullptr, &unblocked_);
            // Read only once that still holds: a signal may have come and
            // gone while the line was typed.
            if (n > 0 && g_stop == 0 && g_caught == 0 && in_foreground() && !echo_is_on()) return Wait::Ready;
            if (n < 0 && errno != EINTR) return Wait::Failed;
        }
    }

private:
    // Saves the current settings with `stty -g`.
    bool save(std::string& why) {
        SttyRun saved = run_stty({"-g"}, true);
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
        // Whether the saved settings echo: put_back() switches echo on
        // itself. A terminal that cannot be asked counts as echoing, the way
        // a terminal is normally left.
        termios now{};
        saved_echo_ = tcgetattr(STDIN_FILENO, &now) != 0 || (now.c_lflag & ECHO) != 0;
        return true;
    }

    // Runs `stty -echo` and asks the terminal whether echo went off.
    static bool switch_off(std::string& why) {
        SttyRun off = run_stty({"-echo"}, false);
        if (!exited_cleanly(off) || !echo_is_off()) {
            why = off.started ? "`stty -echo` did not switch echo off"
                              : "cannot run stty: " + std::string(std::strerror(off.error));
            return false;
        }
        return true;
    }

    static bool show(std::string_view prompt) {
        return std::fwrite(prompt.data(), 1, prompt.size(), stderr) == prompt.size() && std::fflush(stderr) == 0;
    }

    // Puts the saved settings back and stops the program as SIGTSTP does by
    // default; returns once the program is continued.
    void stop() {
        put_back();
        (void)!write(STDERR_FILENO, "\n", 1);
        stop_by(SIGTSTP);
    }

    // Stops the program until it is continued in the foreground; false, with
    // the reason, when it cannot be stopped.
    static bool to_foreground(std::string& why) {
        while (!in_foreground()) {
            if (!stop_by(SIGTTIN)) {
                why = "the program is not in the terminal's foreground";
                return false;
            }
        }
        return true;
    }

    void guard_signals() {
        g_stop = 0;
        g_continued = 0;
        const std::vector<Guarded>& guarded_list = guarded_signals();
        sigset_t guarded;
        sigemptyset(&guarded);
        for (const Guarded& g : guarded_list) sigaddset(&guarded, g.sig);
        sigprocmask(SIG_BLOCK, &guarded, &unblocked_);
        for (const Guarded& g : guarded_list) sigdelset(&unblocked_, g.sig);
        previous_.assign(guarded_list.size(), {});
        for (std::size_t i = 0; i < guarded_list.size(); ++i) {
            struct sigaction act {};
            act.sa_handler = guarded_list[i].handler;
            sigemptyset(&act.sa_mask);
            sigaction(guarded_list[i].sig, nullptr, &previous_[i]);
            // A signal the caller had ignored stays ignored; SIGCONT, which
            // ends no stop by being ignored, is always noted.
            if (previous_[i].sa_handler != SIG_IGN || guarded_list[i].sig == SIGCONT)
                sigaction(guarded_list[i].sig, &act, nullptr);
        }
        guarded_ = true;
    }

    void unguard_signals() {
        if (!guarded_) return;
        guarded_ = false;
        const std::vector<Guarded>& guarded_list = guarded_signals();
        for (std::size_t i = 0; i < guarded_list.size(); ++i) sigaction(guarded_list[i].sig, &previous_[i], nullptr);
        // A signal that came while the settings were put back is delivered
        // now, with the program's earlier handling.
        sigprocmask(SIG_SETMASK, &unblocked_, nullptr);
    }

    // Puts the saved settings back (see put_back()) and ends the guard of
    // the signals.
    void restore() {
        if (saved_) {
            put_back();
            saved_.reset();
        }
        unguard_signals();
    }

    // Puts the saved settings back, unless the terminal is another's now
    // (its settings are then that one's own), and discards what was typed
    // and not yet read. A key typed meanwhile must never be left unseen for
    // the next reader of the terminal (the shell, which would take it as
    // its command line), and should not be shown and then dropped. The
    // terminal offers no single call that does both: with TCSAFLUSH the
    // kernel discards the line discipline's buffer and switches afterwards,
    // so a key taken in between is kept unseen (and one still queued behind
    // the line discipline is not discarded at all). So `stty`, which takes
    // milliseconds, puts back every setting but echo; what was typed until
    // then is discarded with echo still off (queued or taken in, it was
    // never shown); echo comes back from this process; and what came in
    // between, unseen, is discarded at once. Only a key the terminal takes
    // in within the microseconds between those last two calls shows and is
    // dropped; every later one shows and is kept.
    void put_back() {
        const bool ours = saved_ && in_foreground();
        if (ours) run_stty({*saved_, "-echo"}, false);
        discard_pending();
        if (ours && saved_echo_) {
            switch_echo_on();
            discard_pending();
        }
    }

    [[noreturn]] void end_by_signal(int sig) {
        // Putting the settings back discards what was typed; once echo is
        // back, what is typed shows and is the shell's.
        restore();
        (void)!write(STDERR_FILENO, "\n", 1);
        signal(sig, SIG_DFL);
        raise(sig);
        _exit(128 + sig);
    }

    struct Guarded {
        int sig;
        void (*handler)(int);
    };
    // Every ending signal, the stop from the terminal and the continue.
    static const std::vector<Guarded>& guarded_signals() {
        static const std::vector<Guarded> all = [] {
            std::vector<Guarded> list;
            for (int sig : ending_signals()) list.push_back({sig, note_signal});
            list.push_back({SIGTSTP, note_stop});
            list.push_back({SIGCONT, note_continue});
            return list;
        }();
        return all;
    }

    std::optional<std::string> saved_;
    bool saved_echo_ = true;  // whether `saved_` has echo on
    bool guarded_ = false;
    sigset_t unblocked_{};
    std::vector<struct sigaction> previous_;  // in the order of guarded_signals()
};

// How reading a line ended.
enum class ReadLine {
    Done,     // a line, up to its line feed or to the end of input
    Ended,    // the end of input before any byte of a line
    Failed,   // reading failed
    EchoOn,   // echo could not be kept off
    TooLong,  // more than kMaxLineBytes before the line feed
};

// Reads up to and including the first "\n", or to the end of input; on a
// failure `error` holds errno, when echo stays on `why` holds the reason.
// A line with more than kMaxLineBytes bytes before its line feed is
// TooLong, and `line` is wiped. From a pipe, reading stops at the first byte
// beyond: nothing more of the input is read. At a terminal (`echo_off` is
// given), the rest of the line is read, unseen, and dropped, up to its line
// feed or the end of input: it was typed as part of this entry (pushed on
// part way with Ctrl-D, a terminal line can be longer than the bound), and
// left unread it would be taken as the next entry, or by the shell.
ReadLine read_line(admin::account::Secret& line, EchoOff* echo_off, std::string_view prompt, int& error,
                   std::string& why) {
    bool too_long = false;
    for (;;) {
        if (echo_off != nullptr) {
            const Wait wait = echo_off->wait_readable(prompt, why);
            if (wait == Wait::EchoOn) return ReadLine::EchoOn;
            if (wait == Wait::Failed) {
                error = errno;
                return ReadLine::Failed;
            }
        }
        char c = 0;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n == 0) {
            if (too_long) return ReadLine::TooLong;
            return line.empty() ? ReadLine::Ended : ReadLine::Done;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            error = errno;
            return ReadLine::Failed;
        }
        if (too_long) {
            const bool line_feed = c == '\n';
            c = 0;
            if (line_feed) return ReadLine::TooLong;
            continue;
        }
        line.push_back(c);
        c = 0;
        if (line.view().back() == '\n') return ReadLine::Done;
        if (line.size() > kMaxLineBytes) {
            line.clear();
            if (echo_off == nullptr) return ReadLine::TooLong;
            too_long = true;
        }
    }
}

// Whether a line read at a terminal is as long as the terminal lets a line
// be: what was typed beyond was dropped, and the line is not what was typed.
bool cut_by_terminal(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    return line.size() >= kTerminalLineBytes;
}

std::string echo_refusal(const std::string& why) {
    return "cannot switch off the terminal's echo (" + why + "); nothing changed";
}

}  // namespace

void discard_typed_input() {
    // With echo on, what is pending was shown as it was typed: it is the
    // next reader's, like any key typed once echo is back.
    if (echo_is_off()) discard_pending();
}

// Echo off across the entries of one run.
struct HiddenEntries::Span {
    EchoOff echo_off;
};

HiddenEntries::HiddenEntries() = default;

HiddenEntries::~HiddenEntries() {
    end();
}

void HiddenEntries::end() {
    // What is still pending was typed (or pasted) behind the last entry read,
    // or while the settings were put back: the span discards it, unseen, as
    // echo comes back, so the shell reads none of it. A span whose settings
    // were put back before (echo could not go off again after a stop) did so
    // then; what was typed since was shown, and is left alone.
    span_.reset();
}

bool HiddenEntries::read(std::string_view prompt, admin::account::Secret& entry, PromptError& error) {
    input_ended_ = false;
    if (read_one(prompt, entry, error)) return true;
    entry.clear();
    // A refused entry was read to its end, and the operator goes on to type
    // the next one: echo stays off for it. Every other failure ends the span:
    // nothing more is read, and echo comes back before the error is shown.
    if (!error.entry_refused()) end();
    return false;
}

bool HiddenEntries::read_one(std::string_view prompt, admin::account::Secret& entry, PromptError& error) {
    entry.clear();
    const bool terminal = isatty(STDIN_FILENO) == 1;

    std::string why;
    if (terminal && !span_) {
        // Echo goes off before the first prompt shows: what is typed (or
        // pasted) as soon as the prompt appears is not echoed either. It
        // stays off until end(), between the entries too.
        span_ = std::make_unique<Span>();
        if (!span_->echo_off.start(why)) {
            span_.reset();
            error = {PromptError::Kind::EchoOn, echo_refusal(why)};
            return false;
        }
    }
    if (std::fwrite(prompt.data(), 1, prompt.size(), stderr) != prompt.size() || std::fflush(stderr) != 0) {
        error = {PromptError::Kind::Io, io_debug(errno)};
        return false;
    }
    // A pipe echoes no line feed: the prompt's line stays open until
    // something more is written on standard error, which ends it first.
    if (!terminal) program::prompt_line_open();
    int read_error = 0;
    const ReadLine read = read_line(entry, terminal ? &span_->echo_off : nullptr, prompt, read_error, why);
    if (read == ReadLine::EchoOn) {
        // Continued after a stop with echo on: the line half typed stays
        // unread, and the shell left the cursor on a line of its own.
        error = {PromptError::Kind::EchoOn, echo_refusal(why)};
        return false;
    }
    if (terminal) {
        std::fputs("\n", stderr);
        std::fflush(stderr);
    }
    if (read == ReadLine::Failed) {
        error = {PromptError::Kind::Io, io_debug(read_error)};
        return false;
    }
    if (read == ReadLine::TooLong || (terminal && cut_by_terminal(entry.view()))) {
        // At a terminal, the longest line taken is one byte shorter than the
        // longest it passes.
        const std::size_t limit = terminal ? kTerminalLineBytes - 1 : kMaxLineBytes;
        error = {PromptError::Kind::TooLong,
                 "password must be at most " + std::to_string(limit) + " bytes; nothing changed"};
        return false;
    }
    input_ended_ = read == ReadLine::Ended;
    while (!entry.empty() && (entry.view().back() == '\n' || entry.view().back() == '\r')) entry.pop_back();
    if (!text::is_valid_utf8(entry.view())) {
        error = {PromptError::Kind::NotUtf8,
                 "Custom { kind: InvalidData, error: \"stream did not contain valid UTF-8\" }"};
        return false;
    }
    return true;
}

}  // namespace korvel::passwd
