#include <string>

#include "text/quote.h"
#include "text/unicode.h"
#include "tools/cellops/commands.h"

namespace korvel::cellops {

namespace {

// `value` followed by blanks up to `width` characters.
std::string padded(std::string value, std::size_t width) {
    const std::size_t count = text::scalar_count(value);
    if (count < width) value.append(width - count, ' ');
    return value;
}

std::string endpoint(const std::string& value) {
    return value.empty() ? "-" : shown(value);
}

}  // namespace

std::string shown(std::string_view stored) {
    return text::terminal_safe(stored);
}

std::string describe(const admin::CellRecord& cell) {
    constexpr std::size_t kEndpointWidth = 22;
    std::string line = padded(shown(cell.id), 10);
    line += ' ';
    line += padded(std::string(json::name_of(cell.status)), 9);
    line += " smtp=" + padded(endpoint(cell.smtp), kEndpointWidth);
    line += " imap=" + padded(endpoint(cell.imap), kEndpointWidth);
    line += " pop3=" + padded(endpoint(cell.pop3), kEndpointWidth);
    line += " sieve=" + padded(endpoint(cell.sieve), kEndpointWidth);
    line += " dl=" + padded(endpoint(cell.download), kEndpointWidth);
    line += " https=" + endpoint(cell.https);
    line += " mailboxes=" + std::to_string(cell.mailboxes);
    line += " capacity=" + std::to_string(cell.capacity);
    return line;
}

std::uint64_t seconds_left(std::uint64_t until_ms, std::uint64_t now_ms) {
    return admin::cells::minus_floor(until_ms, now_ms) / 1000;
}

}  // namespace korvel::cellops
