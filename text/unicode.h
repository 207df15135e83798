// Unicode helpers shared by the whole suite. All texts are UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::text {

// The 25 Unicode white-space code points: U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_space(char32_t c);

// True for a character that does not show: a format character (general
// category Cf: zero width space, joiners, word joiner, byte order mark, soft
// hyphen, the bidi controls, tag characters...) or any other
// default-ignorable code point (the combining grapheme joiner U+034F, the
// variation selectors, the Mongolian free variation selectors U+180B..U+180D
// and U+180F, the Khmer inherent vowels U+17B4 and U+17B5, the Hangul fillers
// U+115F, U+1160, U+3164 and U+FFA0, and the code points reserved as such).
// The suite's one definition, from ICU's tables: reports escape these
// (quote.h, is_terminal_control) and the dry-run reading drops them
// (options.h). No white space and no control is among them.
bool is_invisible(char32_t c);

// The text without leading and trailing Unicode white space. Valid UTF-8 in.
std::string_view trim(std::string_view utf8);

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or
// code points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes decoded as UTF-8, each maximal invalid subpart replaced by one
// U+FFFD (the Unicode standard's substitution of maximal subparts).
std::string lossy_utf8(std::string_view bytes);

// Number of Unicode scalar values in valid UTF-8.
std::size_t scalar_count(std::string_view utf8);

// Byte offset at which the n-th scalar value (0-based) starts; the text's
// length when it holds n or fewer scalars. Valid UTF-8 in.
std::size_t scalar_offset(std::string_view utf8, std::size_t n);

// Full Unicode default lower-casing of a whole string (final sigma included),
// through ICU. Valid UTF-8 in.
std::string lower_full(std::string_view utf8);

// Lower-cases ASCII letters only; every other byte is kept.
std::string lower_ascii(std::string_view bytes);

namespace detail {
// next_scalar past its ASCII case.
char32_t next_scalar_multibyte(std::string_view utf8, std::size_t& pos);
}  // namespace detail

// Decodes one scalar value at `pos` of valid UTF-8 and advances `pos`.
inline char32_t next_scalar(std::string_view utf8, std::size_t& pos) {
    const auto b = static_cast<unsigned char>(utf8[pos]);
    if (b < 0x80) {
        ++pos;
        return b;
    }
    return detail::next_scalar_multibyte(utf8, pos);
}

// Decodes one scalar value at `pos` of bytes that may be ill-formed UTF-8 and
// advances `pos`: the value, or nothing where the bytes are ill-formed, `pos`
// then moving past their maximal invalid subpart (at least one byte, as
// lossy_utf8 replaces it).
std::optional<char32_t> next_scalar_checked(std::string_view bytes, std::size_t& pos);

// Appends the UTF-8 encoding of a scalar value.
void append_utf8(std::string& out, char32_t c);

}  // namespace korvel::text
