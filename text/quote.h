// Debug quoting: how the suite shows a text or a character inside a message.
//
// A quoted text stands between double quotes; inside, a double quote and a
// backslash are preceded by a backslash, TAB, CR, LF and NUL are written as
// \t, \r, \n and \0, every other character that is not printable is written as
// \u{hex} (the code point in lower-case hexadecimal, no leading zeros), and
// every other character, non-ASCII ones included, stands as itself.
//
// A quoted character uses the same escapes between single quotes, except that
// the single quote is escaped and the double quote is not.
//
// Input that is not valid UTF-8 is first decoded lossily (each maximal invalid
// subpart becomes U+FFFD), so a quoted text is always valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace korvel::text {

// True for a character that stands as itself in a quoted text. Not printable:
// every character a report never writes raw (is_terminal_control: controls,
// format characters, line and paragraph separators, space separators other
// than U+0020, default-ignorable code points), and also private-use,
// surrogate and unassigned code points and combining (grapheme-extending)
// marks. The table comes from ICU.
bool is_printable(char32_t c);

// The text between double quotes, escaped as above.
std::string debug_quote(std::string_view utf8);

// The character between single quotes, escaped as above.
std::string debug_quote_char(char32_t c);

// Stored text as it stands in a one-line field of a report, so that no
// stored byte can break a line, move the cursor, reorder or hide what an
// operator reads, and no two different texts look the same:
//   * TAB, LF, CR and the backslash are written \t, \n, \r and \\;
//   * every other character a terminal acts on, does not show or shows as a
//     plain blank is written \u{hex} as above (see is_terminal_control);
//   * each byte that is not part of well-formed UTF-8 is written \xhh (two
//     lower-case hexadecimal digits);
//   * each blank (U+0020) of the run that begins the text and of the run
//     that ends it is written \u{20}: at either end of a field it would not
//     show, and "eu-1 " would look like "eu-1"; a blank between other
//     characters stands;
//   * every other character, non-ASCII ones included, stands as itself, so a
//     text without any of the above comes back unchanged.
std::string terminal_safe(std::string_view bytes);

// The same rendering appended to `out`; a text that needs no escape is
// appended in one piece.
void append_terminal_safe(std::string& out, std::string_view bytes);

// The same rendering without a copy for a text that needs no escape: `bytes`
// itself then, else the rendering, written into `storage`.
std::string_view terminal_safe(std::string_view bytes, std::string& storage);

// The first part of a longer text, shown cut short (a listing followed by
// "…"): as terminal_safe, except that the blanks before the cut stand, since
// the cut is not where the text ends.
std::string terminal_safe_head(std::string_view bytes);

// Stored text printed as lines (a script's source): as terminal_safe, except
// that LF stands as itself, so the text keeps its line breaks and nothing
// else reaches the terminal raw. Blanks stand wherever they are: a line's
// indentation is part of the text.
std::string terminal_safe_lines(std::string_view bytes);

// A message that shows what it names in its own quoting (an error's display,
// a parser's error, whose quoted texts are already escaped as above): as
// terminal_safe, except that the backslash stands as itself, so the
// message's own escapes print unchanged and a message without any character
// that is_terminal_control names prints as it is. Blanks stand: the values a
// message names stand in its own quotes.
std::string terminal_safe_message(std::string_view bytes);

// True for a character that a report never writes raw: the C0 controls, DEL,
// the C1 controls (U+0080..U+009F), format characters (general category Cf:
// the bidi embeddings, overrides and isolates U+202A..U+202E and
// U+2066..U+2069, the marks U+200E, U+200F and U+061C, the zero-width
// characters U+200B..U+200D, U+2060..U+2064 and U+FEFF, the soft hyphen, tag
// characters and the like), the line and paragraph separators U+2028 and
// U+2029, every space separator but U+0020 (U+00A0, U+1680, U+2000..U+200A,
// U+202F, U+205F, U+3000), and every other character that does not show
// (unicode.h, is_invisible: the default-ignorable code points, such as the
// combining grapheme joiner U+034F, the variation selectors U+FE00..U+FE0F,
// U+E0100..U+E01EF, U+180B..U+180D and U+180F, the Khmer inherent vowels
// U+17B4 and U+17B5, the Hangul fillers U+115F, U+1160, U+3164 and U+FFA0,
// and the code points reserved as such). Each of them acts on the terminal
// or shows as nothing or as a plain blank, so that two different texts would
// look the same. Every other character, U+0020 and printable non-ASCII ones
// included, stands as itself. The tables come from ICU.
bool is_terminal_control(char32_t c);

}  // namespace korvel::text
