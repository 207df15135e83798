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
// controls, format characters, private-use, surrogate and unassigned code
// points, line and paragraph separators, space separators other than U+0020,
// and combining (grapheme-extending) marks. The table comes from ICU.
bool is_printable(char32_t c);

// The text between double quotes, escaped as above.
std::string debug_quote(std::string_view utf8);

// The character between single quotes, escaped as above.
std::string debug_quote_char(char32_t c);

// Stored text as it may reach an operator's terminal: LF, CR and TAB stand as
// they are, every other control character (U+0000..U+001F, U+007F..U+009F) is
// written as \u{hex} as above, and everything else is unchanged, so a text
// without control characters comes back as it was. Input that is not valid
// UTF-8 is first decoded lossily.
std::string terminal_safe(std::string_view utf8);

}  // namespace korvel::text
