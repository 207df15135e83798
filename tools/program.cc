#include "tools/program.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/fdb.h"
#include "store/receipts.h"
#include "tools/log.h"

namespace korvel::program {

namespace {

// A prompt's line on standard error that nothing has ended yet.
std::atomic<bool> prompt_open{false};

// Ends that line, if there is one, before other text goes to standard error.
void end_prompt_line() {
    if (prompt_open.exchange(false)) std::fputc('\n', stderr);
}

// How the close of a database handle prints what the run's receipts left
// (store/receipts.h): after standard output, on a line of its own.
void write_left_line(std::string_view line) {
    std::fflush(stdout);
    end_prompt_line();
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void prompt_line_open() { prompt_open.store(true); }

void fatal(std::string_view message) {
    std::fflush(stdout);
    end_prompt_line();
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    exit_now(101);
}

void exit_now(int status) {
    fdb::Database::close_all();
    std::fflush(nullptr);
    std::_Exit(status);
}

namespace {

void write_all(std::FILE* stream, const char* name, std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) {
        fatal(std::string("failed printing to ") + name + ": " + std::strerror(errno));
    }
}

void flush(std::FILE* stream, const char* name) {
    if (std::fflush(stream) != 0 || std::ferror(stream)) {
        fatal(std::string("failed printing to ") + name + ": " + std::strerror(errno));
    }
}

// Output that cannot be written must end a run with an error, never silently
// or by a signal: a reader that went away gives EPIPE on write rather than
// SIGPIPE, and a standard stream the caller left closed is held by /dev/null,
// so no file or connection opened later can take its descriptor and receive
// the output (standard output is held read-only, so writing to it still
// fails).
void guard_standard_streams() {
    std::signal(SIGPIPE, SIG_IGN);
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int held = open("/dev/null", fd == 2 ? O_WRONLY : O_RDONLY);
        if (held != fd) fatal("cannot hold a closed standard stream");
    }
}

}  // namespace

void write_out(std::string_view text) {
    // Every complete line goes out at once, on a pipe as on a terminal, so a
    // report followed through `tee` or a log shows each line as it is
    // printed and keeps it if the run is killed; what follows the last line
    // feed waits for the rest of its line.
    const std::size_t last = text.rfind('\n');
    const std::size_t lines = last == std::string_view::npos ? 0 : last + 1;
    if (lines > 0) {
        write_all(stdout, "stdout", text.substr(0, lines));
        flush(stdout, "stdout");
    }
    write_all(stdout, "stdout", text.substr(lines));
}

void write_err(std::string_view text) {
    end_prompt_line();
    write_all(stderr, "stderr", text);
    flush(stderr, "stderr");
}

void flush_out() {
    flush(stdout, "stdout");
}

int run(int argc, char** argv, const Startup& startup, const Prepare& prepare) {
    guard_standard_streams();
    store::write_left_receipts_line_with(write_left_line);
    if (startup.install_logger && !log::install()) fatal("Unable to install global subscriber");

    text::Options args(std::vector<std::string>(argv + 1, argv + argc));
    auto prepared = prepare(args);
    if (const int* status = std::get_if<int>(&prepared)) return *status;

    fdb::Network network;
    if (auto started = network.start(); !started) {
        fatal("cannot start the FoundationDB client network: " + started.error().message());
    }

    Outcome outcome = std::get<MainTask>(prepared)();

    if (auto stopped = network.stop(); !stopped) {
        end_prompt_line();
        std::fprintf(stderr, "failed to stop network: %s\n", stopped.error().message().c_str());
        std::fflush(stderr);
        std::abort();
    }

    std::fflush(stdout);
    if (!outcome) {
        end_prompt_line();
        std::fprintf(stderr, "Error: %s\n%s", outcome.error().debug.c_str(), outcome.error().note.c_str());
        return 1;
    }
    return *outcome;
}

}  // namespace korvel::program
