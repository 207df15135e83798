#include "tools/reparent/console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "text/quote.h"
#include "tools/program.h"

namespace korvel::reparent {

namespace {

void write_all(std::FILE* stream, const char* name, std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) {
        program::fatal(std::string("failed printing to ") + name + ": " + std::strerror(errno));
    }
}

void flush(std::FILE* stream, const char* name) {
    if (std::fflush(stream) != 0 || std::ferror(stream)) {
        program::fatal(std::string("failed printing to ") + name + ": " + std::strerror(errno));
    }
}

}  // namespace

void StdConsole::out(std::string_view text) {
    write_all(stdout, "stdout", text);
}

void StdConsole::err(std::string_view text) {
    flush(stdout, "stdout");
    write_all(stderr, "stderr", text);
    flush(stderr, "stderr");
}

void StdConsole::finish() {
    flush(stdout, "stdout");
}

std::string count7(std::uint64_t n) {
    std::string digits = std::to_string(n);
    if (digits.size() < 7) digits.insert(0, 7 - digits.size(), ' ');
    return digits;
}

std::string shown(std::string_view stored) {
    return text::terminal_safe(stored);
}

}  // namespace korvel::reparent
