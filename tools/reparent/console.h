// Where the program's texts go: results on standard output, refusals and
// errors on standard error. The move and the audit write through a Console so
// that a test can hold both streams in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::reparent {

class Console {
public:
    virtual ~Console() = default;
    virtual void out(std::string_view text) = 0;
    virtual void err(std::string_view text) = 0;
};

// The process's standard output and standard error. Standard output is
// flushed before anything goes to standard error, so a terminal shows both in
// the order they were written. A text that cannot be written ends the process
// (status 101).
class StdConsole final : public Console {
public:
    void out(std::string_view text) override;
    void err(std::string_view text) override;
    // Flushes standard output; a failure ends the process as above.
    void finish();
};

// Both streams kept as text.
class CapturedConsole final : public Console {
public:
    void out(std::string_view text) override { out_text += text; }
    void err(std::string_view text) override { err_text += text; }

    std::string out_text;
    std::string err_text;
};

// A count right-aligned in a field of 7 characters, as the plan prints them.
std::string count7(std::uint64_t n);

// Stored text, or an operator's argument, as it stands in one line of a
// report: every character a report never shows raw (controls, format
// characters, blanks other than U+0020, invisible ones) and the backslash
// shown escaped (text::terminal_safe).
std::string shown(std::string_view stored);

}  // namespace korvel::reparent
