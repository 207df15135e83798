// The tokens of a Sieve script and how messages show them.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace korvel::sieve {

// Every fallible step of the library returns a value or one message text.
template <class T>
using Result = std::expected<T, std::string>;

// One token. `text` is the payload of Ident, Tag (without the colon) and Str;
// `num` that of Num. The other kinds carry nothing. The payload is a view:
// into the script's source where it stands there as it is, otherwise into
// storage the lexer's caller provides (see lexer.h); a token lives no longer
// than both.
struct Tok {
    enum class Kind : std::uint8_t {
        Ident,  // identifier, ASCII-lowercased
        Tag,    // tagged argument, ASCII-lowercased, colon dropped
        Str,    // quoted string, escapes resolved, case kept
        Num,    // number, size suffix applied, saturated at 2^64 - 1
        LBrace,
        RBrace,
        LParen,
        RParen,
        LBracket,
        RBracket,
        Comma,
        Semi,
    };

    Kind kind = Kind::Semi;
    std::string_view text;
    std::uint64_t num = 0;

    static Tok ident(std::string_view t) { return {Kind::Ident, t, 0}; }
    static Tok tag(std::string_view t) { return {Kind::Tag, t, 0}; }
    static Tok str(std::string_view t) { return {Kind::Str, t, 0}; }
    static Tok number(std::uint64_t n) { return {Kind::Num, {}, n}; }
    static Tok punct(Kind k) { return {k, {}, 0}; }

    bool is(Kind k) const { return kind == k; }
    bool is_tag(std::string_view name) const { return kind == Kind::Tag && text == name; }
    bool is_ident(std::string_view name) const { return kind == Kind::Ident && text == name; }
};

// The number of Str tokens in a string list's tokens (one string, or
// brackets around strings separated by commas).
inline std::size_t string_count(std::span<const Tok> list) {
    return list.size() == 1 ? 1 : list.size() / 2;
}

// Same kind and, for the kinds with a payload, the same payload.
bool operator==(const Tok& a, const Tok& b);

// A token inside a message: the kind name, with the payload in parentheses
// for Ident, Tag and Str (debug-quoted) and for Num (decimal): Ident("keep").
std::string render(const Tok& t);

// What the parser took, which may lie past the end of the tokens: "None", or
// "Some(" + render(*t) + ")".
std::string render_taken(const Tok* t);

}  // namespace korvel::sieve
