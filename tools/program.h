// The start-up and shutdown that every program of the suite shares.
//
// A program supplies its command-line step and its main task; run() does the
// rest, in this order:
//   0. ignore SIGPIPE (a failed write is an error the program reports) and
//      hold closed standard streams with /dev/null;
//   1. install the log formatter, for the programs that log;
//   2. the program's command-line step (usage errors end the run here, before
//      anything is opened; a master key file is loaded in this step too);
//   3. select client API version 730 and start the client network thread,
//      waiting until it runs;
//   4. the main task, on the main thread (it opens the database itself, and
//      lets the handle go before it returns: the close may still commit, to
//      clear the run's receipts, store/receipts.h);
//   5. stop the client network and join its thread;
//   6. an error that reached the top is printed as "Error: " and its debug
//      form on standard error, then its note, with status 1; otherwise the
//      task's status.
// A fatal failure ends the process with status 101 (fatal), after the
// database handles still open did their close work.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "text/options.h"

namespace korvel::program {

// An error that ends a main task, carried as its debug form, and what the
// program says after it (empty, or whole lines already made terminal-safe).
struct TopError {
    std::string debug;
    std::string note = {};
};

// A main task's outcome: the exit status, or an error that reached the top.
using Outcome = std::expected<int, TopError>;

using MainTask = std::function<Outcome()>;

// The command-line step: an exit status (when the run ends here, the step has
// printed its own message) or the main task to run.
using Prepare = std::function<std::variant<int, MainTask>(const text::Options& args)>;

struct Startup {
    bool install_logger = false;
};

// Runs a program; returns the process exit status.
int run(int argc, char** argv, const Startup& startup, const Prepare& prepare);

// Program output. A write (or flush) that fails ends the process at once with
// status 101 ("failed printing to stdout: {}"): output that cannot be written
// is never lost silently. Standard output is written through line by line:
// each complete line reaches the stream when write_out returns, whether it is
// a terminal, a pipe or a file; the bytes are the same as written.
void write_out(std::string_view text);
void write_err(std::string_view text);  // flushed at once
void flush_out();

// A prompt was written on standard error without a line feed, and its answer
// comes from a pipe, which echoes none: whatever is written on standard
// error next (a refusal, an error, the fatal message, the line a database
// handle's close prints about the run's receipts) first ends the prompt's
// line, so that it begins on a line of its own. Nothing more is written when
// nothing follows; standard output is not touched.
void prompt_line_open();

// Ends the process at once with status 101 after printing `message` and a line
// feed on standard error (exit_now): the unrecoverable failures (output that
// cannot be written, the log formatter or the client network cannot start,
// and the like). What the run wrote before stands.
[[noreturn]] void fatal(std::string_view message);

// Ends the process at once with `status`, without the rest of the shutdown
// of a normal end, once every database handle still open has done its
// close work (fdb::Database::close_all: the clear of the run's receipts) and
// the standard streams are flushed. Every ending but one by a signal goes through
// here or through run()'s own end.
[[noreturn]] void exit_now(int status);

}  // namespace korvel::program
