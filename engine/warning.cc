#include "engine/warning.h"

#include <stdio.h>

#include "text/quote.h"
#include "text/unicode.h"

namespace korvel::engine {

namespace {

// The debug quoting of a valid UTF-8 run, without its double quotes.
void append_quoted_run(std::string& out, std::string_view run) {
    const std::string q = text::debug_quote(run);
    out.append(q, 1, q.size() - 2);
}

}  // namespace

std::string quote_text(std::string_view value) {
    if (text::is_valid_utf8(value)) return text::debug_quote(value);
    std::string out = "\"";
    std::size_t run = 0;  // where the current valid run starts
    std::size_t pos = 0;
    while (pos < value.size()) {
        const std::size_t at = pos;
        if (text::next_scalar_checked(value, pos)) continue;
        append_quoted_run(out, value.substr(run, at - run));
        // An invalid subpart alone: the reports' escaping writes each of its bytes \xhh.
        out += text::terminal_safe(value.substr(at, pos - at));
        run = pos;
    }
    append_quoted_run(out, value.substr(run));
    out.push_back('"');
    return out;
}

void warn_malformed(std::string_view what, std::string_view value) {
    const std::string line = "korvel engine: ignoring malformed " + std::string(what) + " " + quote_text(value) + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace korvel::engine
