// Reading a password from the operator's terminal with echo off.
//
// On a terminal, echo is switched off with the external `stty` (found
// through PATH) after the current settings were saved with `stty -g`, before
// the prompt is shown, and the saved settings are put back after the line
// was read. When the settings cannot be saved or echo does not go off (as
// the terminal itself reports), no prompt is shown and nothing is read: the
// password is never read with echo on. While echo is off, every signal that
// ends the program by default and can be caught (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGUSR1, SIGALRM, SIGABRT, the real-time signals and the rest)
// puts the saved settings back before it ends the program, and a stop from
// the terminal (SIGTSTP) puts them back before the program stops; either way
// what was typed and not yet read is discarded. A fault of the program's own
// (a SIGSEGV it raises itself, say) ends it at once.
// In the terminal's background the program stops (as a read there would)
// until it is in the foreground: the settings there are the shell's. Once
// back, echo goes off again and the prompt shows once more before anything
// more is read; when echo cannot be switched off then, nothing more is read.
//
// From a pipe, the line is read as it comes, and `stty` is not run.
//
// A line is at most kMaxLineBytes bytes before its line feed: reading stops
// at the first byte beyond, and what was read is wiped and refused, so an
// endless input (a pipe from /dev/zero, say) ends the program at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "admin/account.h"

namespace korvel::passwd {

inline constexpr std::size_t kMaxLineBytes = 4096;

// Why an entry could not be read.
struct PromptError {
    enum class Kind {
        Io,       // reading or writing failed: `text` is the error's debug form
        EchoOn,   // echo could not be switched off: `text` is the refusal line
        TooLong,  // the line is longer than kMaxLineBytes: `text` is the refusal line
    };
    Kind kind;
    std::string text;
};

// Discards what was typed at the terminal and not yet read (nothing on a
// pipe, nor when the program is not in the terminal's foreground). Called
// wherever the program ends or stops at its prompt: otherwise the shell reads
// those characters, part of a password perhaps, as its own command line.
// The prompt does so itself when a signal ends or stops it.
void discard_typed_input();

// What becomes of what was typed behind the entry's line and not yet read.
enum class TypedAhead {
    Keep,     // left for the next entry: a repeat entry pasted with the first
    Discard,  // the last entry: discarded before echo comes back
};

// Prints `prompt` on standard error and reads one line from standard input
// into `entry` (emptied first), without its trailing "\r" and "\n"
// characters. On a terminal, echo is off while the line is typed and a line
// feed follows on standard error. A line that is not UTF-8 is an Io error.
// With TypedAhead::Discard, whatever is still pending at the terminal once
// the line was read (or reading ended) is discarded before the settings come
// back, as discard_typed_input does.
bool prompt_hidden(std::string_view prompt, admin::account::Secret& entry, PromptError& error,
                   TypedAhead after = TypedAhead::Keep);

}  // namespace korvel::passwd
