// Reading a password from the operator's terminal with echo off.
//
// On a terminal, echo is switched off with the external `stty` (found
// through PATH) after the current settings were saved with `stty -g`, before
// the first prompt is shown, and it stays off until the last entry of the
// run was read: the saved settings come back only then, so keys that arrive
// between two entries (a repeat entry typed by a password manager right
// behind the first, a paste that comes in two writes) are never echoed.
// Putting them back leaves no moment in which a key is kept unseen: `stty`
// (which takes milliseconds) puts back every setting but echo, what was
// typed until then is discarded with echo still off, echo comes back from
// the program itself, and what is pending is discarded once more at once.
// A key typed before echo is back is never shown and never read by anyone;
// one typed after it shows and is the next reader's. The terminal offers no
// call that switches echo on and discards as one step, so a key the
// terminal takes in within the microseconds between those last two calls
// shows and is dropped all the same (never the other way round: nothing
// unseen is ever left for the shell).
// Whatever was typed before echo went off was shown by the terminal: it is
// discarded as echo goes off, before the prompt shows (what comes once the
// prompt shows is hidden and kept), so text that was on the screen never
// becomes part of a password.
// When the settings cannot be saved or echo does not go off (as the terminal
// itself reports), no prompt is shown and nothing is read: the password is
// never read with echo on. While echo is off, every signal that ends the
// program by default and can be caught (SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGUSR1, SIGALRM, SIGABRT, the real-time signals and the rest) puts the
// saved settings back before it ends the program, and a stop from the
// terminal (SIGTSTP) puts them back before the program stops; either way
// what was typed and not yet read is discarded. A signal the program
// ignores stays ignored and changes nothing at the prompt (korvel-passwd
// ignores SIGPIPE for its whole run: see tools/program.h). A fault of the
// program's own (a SIGSEGV it raises itself, say) ends it at once.
// In the terminal's background the program stops (as a read there would)
// until it is in the foreground: the settings there are the shell's. Once
// back, echo goes off again, what was typed meanwhile is discarded and the
// prompt shows once more before anything more is read; when echo cannot be
// switched off then, nothing more is read.
//
// From a pipe, lines are read as they come, and `stty` is not run; no line
// feed follows the prompt, and whatever the program writes next on standard
// error ends the prompt's line first (program::prompt_line_open).
//
// A line is at most kMaxLineBytes bytes before its line feed: what was read
// of a longer one is wiped and refused. From a pipe, reading stops at the
// first byte beyond, so an endless input (a pipe from /dev/zero, say) ends
// the program at once. At a terminal the rest of the line is read, unseen,
// and dropped, up to its line feed: a line pushed on part way with Ctrl-D
// can be longer than the bound, and its rest is not the next entry. A
// terminal passes at most kTerminalLineBytes bytes before the line feed and
// drops what is typed beyond: a line of that length may have been cut, and
// is refused the same way rather than taken as the password. At a terminal
// the refusal names the longest line taken there, kTerminalLineBytes - 1.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "admin/account.h"

namespace korvel::passwd {

inline constexpr std::size_t kMaxLineBytes = 4096;
// The longest line a terminal passes in canonical mode: its line holds 4096
// bytes, the line feed included.
inline constexpr std::size_t kTerminalLineBytes = 4095;

// Why an entry could not be read.
struct PromptError {
    enum class Kind {
        Io,       // reading or writing failed: `text` is the error's debug form
        EchoOn,   // echo could not be switched off: `text` is the refusal line
        TooLong,  // the line is too long (see above): `text` is the refusal line
        NotUtf8,  // the line is not UTF-8: `text` is the error's debug form
    };
    Kind kind;
    std::string text;

    // Whether the entry was read to its end and refused for what it holds:
    // reading may go on after it.
    bool entry_refused() const { return kind == Kind::TooLong || kind == Kind::NotUtf8; }
};

// Discards what was typed at the terminal and not yet read while echo is off
// there (nothing on a pipe, nor when the program is not in the terminal's
// foreground, nor while echo is on: what was typed then was shown, and is
// the next reader's). Called wherever the program ends or stops at its
// prompt: otherwise the shell reads those characters, part of a password
// perhaps, as its own command line. The prompt does so itself as it puts
// the settings back, when a signal ends or stops it too.
void discard_typed_input();

// The hidden entries of one run, read one after another. At a terminal, echo
// goes off as the first entry is asked for and stays off across every later
// entry until end(): whatever is typed behind an entry's line feed is the
// next entry, read unseen. end() (or the destructor) puts the saved settings
// back, discarding what is still pending at the terminal as echo comes back
// (see above), on every ending: after the last entry, a refusal or a
// failure. Not copied or moved.
class HiddenEntries {
public:
    HiddenEntries();
    ~HiddenEntries();
    HiddenEntries(const HiddenEntries&) = delete;
    HiddenEntries& operator=(const HiddenEntries&) = delete;

    // Prints `prompt` on standard error and reads one line from standard
    // input into `entry` (emptied first), without its trailing "\r" and "\n"
    // characters. On a terminal, echo is off while the line is typed (it
    // goes off here when it is not off yet) and a line feed follows on
    // standard error. A line that is too long or not UTF-8 is refused
    // (error.entry_refused()) and `entry` emptied; echo stays off after it,
    // so that an entry the operator types next (the repeat entry) can still
    // be read unseen before the run ends. After any other failure echo is
    // back (as after end()), and end() is all that is left to call.
    bool read(std::string_view prompt, admin::account::Secret& entry, PromptError& error);

    // Whether the last read met the end of the input before any byte of its
    // line (Ctrl-D on an empty line at a terminal): there is nothing more to
    // read, and `entry` was left empty.
    bool input_ended() const { return input_ended_; }

    // Puts the saved settings back and discards what was typed at the
    // terminal and not yet read as echo comes back (see above; nothing of
    // either on a pipe). Once is enough; a later read switches echo off
    // again.
    void end();

private:
    // read() up to its ending: false with `error` set on a failure, which
    // read() then ends (but for a refused entry).
    bool read_one(std::string_view prompt, admin::account::Secret& entry, PromptError& error);

    struct Span;
    std::unique_ptr<Span> span_;  // echo off, while it lives
    bool input_ended_ = false;
};

}  // namespace korvel::passwd
