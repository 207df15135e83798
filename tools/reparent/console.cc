/*
 * Sends texts to the process streams, flushing standard output before each error text, and formats
 * counts and stored text for reports.
 */
#include "tools/reparent/console.h"

#include "text/quote.h"
#include "tools/program.h"

namespace korvel::reparent {

void StdConsole::out(std::string_view text) {
    program::write_out(text);
}

void StdConsole::err(std::string_view text) {
    program::flush_out();
    program::write_err(text);
}

void StdConsole::finish() {
    program::flush_out();
}

// For example, 42 becomes five spaces then 42; a count of more than seven digits is kept whole.
std::string count7(std::uint64_t n) {
    std::string digits = std::to_string(n);
    if (digits.size() < 7) digits.insert(0, 7 - digits.size(), ' ');
    return digits;
}

std::string shown(std::string_view stored) {
    return text::terminal_safe(stored);
}

}  // namespace korvel::reparent
