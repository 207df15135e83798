#include "sieve/vars.h"

#include "text/unicode.h"

namespace korvel::sieve {

namespace {

bool is_name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_name_char(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// What lies between `${` and `}`, read as a reference.
std::optional<vars::Part> reference(std::string_view inner) {
    if (inner.empty()) return std::nullopt;
    bool all_digits = true;
    for (const char c : inner) {
        if (!is_digit(c)) {
            all_digits = false;
            break;
        }
    }
    if (all_digits) {
        if (inner.size() != 1) return std::nullopt;
        // Built in place: g++ 12 with the sanitizers at -O2 warns, wrongly,
        // that moving a temporary Part reads an uninitialised string.
        std::optional<vars::Part> match(std::in_place);
        match->v.emplace<vars::Part::Match>(vars::Part::Match{static_cast<std::uint8_t>(inner[0] - '0')});
        return match;
    }
    if (!vars_name_ok(inner)) return std::nullopt;
    return vars::Part{vars::Part::Var{text::lower_ascii(inner)}};
}

}  // namespace

bool vars_name_ok(std::string_view text) {
    bool piece_start = true;
    for (const char c : text) {
        if (c == '.') {
            if (piece_start) return false;  // empty piece
            piece_start = true;
        } else if (piece_start) {
            if (!is_name_start(c)) return false;
            piece_start = false;
        } else if (!is_name_char(c)) {
            return false;
        }
    }
    return !piece_start;  // not empty, no trailing dot
}

namespace vars {

Template Template::make_literal(std::string text) {
    Template t;
    t.parts.emplace_back(Part{Part::Literal{text}});
    t.literal = std::move(text);
    return t;
}

Template Template::parse(std::string_view text) {
    if (text.find("${") == std::string_view::npos) return make_literal(std::string(text));

    // The delimiters are ASCII, so walking bytes is walking characters: other
    // characters only ever go to the pending literal.
    Template t;
    t.parts.reserve(4);  // a text and a reference or two: allocated once
    std::string pending;
    const auto flush = [&] {
        if (!pending.empty()) t.parts.push_back(Part{Part::Literal{std::move(pending)}});
        pending.clear();
    };
    // The first `}` at or after some position; kept across attempts so that a
    // text full of unclosed `${` is still read in one pass.
    std::size_t close = 0;
    bool have_close = false;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
            if (!have_close || close < i + 2) {
                close = text.find('}', i + 2);
                have_close = true;
            }
            if (close != std::string_view::npos) {
                if (auto part = reference(text.substr(i + 2, close - (i + 2)))) {
                    flush();
                    t.parts.push_back(std::move(*part));
                    i = close + 1;
                    continue;
                }
            }
        }
        pending.push_back(text[i]);
        ++i;
    }
    flush();
    if (t.parts.size() == 1 && std::holds_alternative<Part::Literal>(t.parts[0].v)) {
        return make_literal(std::get<Part::Literal>(std::move(t.parts[0].v)).text);
    }
    return t;
}

bool Template::uses_match_var() const {
    for (const Part& p : parts) {
        if (std::holds_alternative<Part::Match>(p.v)) return true;
    }
    return false;
}

}  // namespace vars
}  // namespace korvel::sieve
