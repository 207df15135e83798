#include "text/quote.h"

#include <unicode/uchar.h>

#include <optional>

#include "text/unicode.h"

namespace korvel::text {

namespace {

// `bytes` when they are valid UTF-8, else their lossy decoding, kept in `storage`.
std::string_view as_utf8(std::string_view bytes, std::string& storage) {
    if (is_valid_utf8(bytes)) return bytes;
    storage = lossy_utf8(bytes);
    return storage;
}

// Appends \u{hex}: the code point in lower-case hexadecimal, no leading zeros.
void append_hex_escape(std::string& out, char32_t c) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u{";
    int shift = 28;
    while (shift > 0 && ((c >> shift) & 0xF) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
    out.push_back('}');
}

// Appends c as it stands inside a quoted text (quote = '"') or a quoted
// character (quote = '\'').
void append_escaped(std::string& out, char32_t c, char quote) {
    switch (c) {
        case '\t':
            out += "\\t";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\0':
            out += "\\0";
            return;
        case '\\':
            out += "\\\\";
            return;
        default:
            break;
    }
    if (c == static_cast<char32_t>(quote)) {
        out.push_back('\\');
        out.push_back(quote);
        return;
    }
    if (is_printable(c)) {
        append_utf8(out, c);
        return;
    }
    append_hex_escape(out, c);
}

}  // namespace

bool is_printable(char32_t c) {
    if (c >= 0x20 && c < 0x7F) return true;
    if (is_terminal_control(c)) return false;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_SURROGATE:
            return false;
        default:
            return !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
    }
}

std::string debug_quote(std::string_view utf8) {
    std::string lossy;
    utf8 = as_utf8(utf8, lossy);
    std::string out;
    out.reserve(utf8.size() + 2);
    out.push_back('"');
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const unsigned char b = static_cast<unsigned char>(utf8[pos]);
        if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
            out.push_back(static_cast<char>(b));
            ++pos;
            continue;
        }
        append_escaped(out, next_scalar(utf8, pos), '"');
    }
    out.push_back('"');
    return out;
}

std::string debug_quote_char(char32_t c) {
    std::string out = "'";
    append_escaped(out, c, '\'');
    out.push_back('\'');
    return out;
}

bool is_terminal_control(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    if (c < 0xA0) return false;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:  // U+0020 is handled above
            return true;
        default:
            return is_invisible(c);
    }
}

namespace {

// The renderings: a one-line field, the head of one cut short (the cut end
// is not the text's end), lines (LF stands), a message (the backslash stands).
enum class Form { Line, Head, Lines, Message };

// The blanks a rendering writes \u{20}: those of the run that begins the
// text and of the run that ends it, in the forms that show a single value.
// A blank at either end of a field would look like the space around it, and
// "eu-1 " like "eu-1"; between other characters a blank shows.
struct EndBlanks {
    std::size_t lead = 0;   // the blanks before this offset
    std::size_t trail = 0;  // and those from this offset on
    bool at(std::size_t pos) const { return pos < lead || pos >= trail; }
};

EndBlanks end_blanks(std::string_view bytes, Form form) {
    if (form != Form::Line && form != Form::Head) return {0, bytes.size()};
    const std::size_t first = bytes.find_first_not_of(' ');
    if (first == std::string_view::npos) return {bytes.size(), form == Form::Line ? 0 : bytes.size()};
    const std::size_t trail = form == Form::Line ? bytes.find_last_not_of(' ') + 1 : bytes.size();
    return {first, trail};
}

// Where the rendering first differs from the bytes: the offset of the first
// byte that needs an escape, or the length when none does.
std::size_t first_unsafe(std::string_view bytes, Form form, EndBlanks blanks) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[pos]);
        if (b == ' ' && blanks.at(pos)) return pos;
        if (b >= 0x20 && b < 0x7F && (b != '\\' || form == Form::Message)) {
            ++pos;
            continue;
        }
        if (b == '\n' && form == Form::Lines) {
            ++pos;
            continue;
        }
        if (b < 0x80) return pos;
        std::size_t next = pos;
        const std::optional<char32_t> c = next_scalar_checked(bytes, next);
        if (!c || is_terminal_control(*c)) return pos;
        pos = next;
    }
    return pos;
}

// Appends the rendering of `bytes` from offset `pos` on, character by character.
void append_escaped_from(std::string& out, std::string_view bytes, std::size_t pos, Form form, EndBlanks blanks) {
    static constexpr char kHex[] = "0123456789abcdef";
    while (pos < bytes.size()) {
        const std::size_t start = pos;
        const std::optional<char32_t> c = next_scalar_checked(bytes, pos);
        if (!c) {
            for (std::size_t i = start; i < pos; ++i) {
                const auto b = static_cast<unsigned char>(bytes[i]);
                out += "\\x";
                out.push_back(kHex[b >> 4]);
                out.push_back(kHex[b & 0xF]);
            }
            continue;
        }
        switch (*c) {
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += form == Form::Lines ? "\n" : "\\n";
                continue;
            case '\\':
                out += form == Form::Message ? "\\" : "\\\\";
                continue;
            default:
                break;
        }
        if (is_terminal_control(*c) || (*c == ' ' && blanks.at(start))) {
            append_hex_escape(out, *c);
        } else {
            out.append(bytes.substr(start, pos - start));
        }
    }
}

void append_rendering(std::string& out, std::string_view bytes, Form form) {
    const EndBlanks blanks = end_blanks(bytes, form);
    const std::size_t clean = first_unsafe(bytes, form, blanks);
    out.append(bytes.substr(0, clean));
    if (clean < bytes.size()) append_escaped_from(out, bytes, clean, form, blanks);
}

std::string rendering(std::string_view bytes, Form form) {
    std::string out;
    out.reserve(bytes.size());
    append_rendering(out, bytes, form);
    return out;
}

}  // namespace

std::string terminal_safe(std::string_view bytes) {
    return rendering(bytes, Form::Line);
}

void append_terminal_safe(std::string& out, std::string_view bytes) {
    append_rendering(out, bytes, Form::Line);
}

std::string_view terminal_safe(std::string_view bytes, std::string& storage) {
    const EndBlanks blanks = end_blanks(bytes, Form::Line);
    const std::size_t clean = first_unsafe(bytes, Form::Line, blanks);
    if (clean == bytes.size()) return bytes;
    storage.assign(bytes.substr(0, clean));
    append_escaped_from(storage, bytes, clean, Form::Line, blanks);
    return storage;
}

std::string terminal_safe_head(std::string_view bytes) {
    return rendering(bytes, Form::Head);
}

std::string terminal_safe_lines(std::string_view bytes) {
    return rendering(bytes, Form::Lines);
}

std::string terminal_safe_message(std::string_view bytes) {
    return rendering(bytes, Form::Message);
}

}  // namespace korvel::text
