#include "text/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::text {
namespace {

std::string U8(const char8_t* s) {
    return std::string(reinterpret_cast<const char*>(s));
}

TEST(DebugQuote, EscapesExactlyTheUnprintable) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"", R"("")"},
        {"keep", R"("keep")"},
        {"a\"b\\c'd", R"("a\"b\\c'd")"},
        {std::string("\t\r\n\0", 4), R"("\t\r\n\0")"},
        {"\v\f\x01\x1f\x7f", R"("\u{b}\u{c}\u{1}\u{1f}\u{7f}")"},
        {U8(u8"\u0085"), R"("\u{85}")"},                                // C1 control
        {U8(u8"a\u00a0b"), R"("a\u{a0}b")"},                            // no-break space
        {U8(u8"\u3000\u2007"), R"("\u{3000}\u{2007}")"},                // other space separators
        {U8(u8"\u2028\u2029"), R"("\u{2028}\u{2029}")"},                // line, paragraph separators
        {U8(u8"\u200b\u200d\ufeff"), R"("\u{200b}\u{200d}\u{feff}")"},  // format characters
        {U8(u8"\ue000\U000F0000"), R"("\u{e000}\u{f0000}")"},           // private use
        {U8(u8"\u0378\U0010FFFF"), R"("\u{378}\u{10ffff}")"},           // unassigned
        {U8(u8"e\u0301"), R"("e\u{301}")"},                             // combining mark
        {U8(u8"\u2014"), U8(u8"\"\u2014\"")},                           // em dash stays
        {U8(u8"\u00e9t\u00e9 \u03a3 \u4e2d \U0001F600"), U8(u8"\"\u00e9t\u00e9 \u03a3 \u4e2d \U0001F600\"")},
        {U8(u8"\ufffd"), U8(u8"\"\ufffd\"")},
        // Invalid UTF-8 is decoded lossily first, so the result is always valid.
        {"a\xFF"
         "b\xE2\x82",
         U8(u8"\"a\ufffdb\ufffd\"")},
    };
    for (const Case& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.out;
}

TEST(DebugQuote, CharacterFormSwapsWhichQuoteIsEscaped) {
    struct Case {
        char32_t in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {U'a', "'a'"},
        {U'\'', R"('\'')"},
        {U'"', R"('"')"},
        {U'\\', R"('\\')"},
        {U'\0', R"('\0')"},
        {U'\n', R"('\n')"},
        {0x01, R"('\u{1}')"},
        {0x0B, R"('\u{b}')"},
        {0x0C, R"('\u{c}')"},
        {0xA0, R"('\u{a0}')"},
        {U'-', "'-'"},
        {U'$', "'$'"},
        {0x2014, U8(u8"'\u2014'")},
        {0x00FC, U8(u8"'\u00fc'")},
        {0x0301, R"('\u{301}')"},
    };
    for (const Case& c : cases) EXPECT_EQ(debug_quote_char(c.in), c.out) << c.out;
}

TEST(TerminalSafe, OnlyControlCharactersOtherThanLineBreaksAndTabChange) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"plain \"text\" with \\ and '", "plain \"text\" with \\ and '"},
        {"line\nbreak\r\n\ttab", "line\nbreak\r\n\ttab"},
        {"\x1b[31mred", R"(\u{1b}[31mred)"},
        {std::string("nul\0", 4), R"(nul\u{0})"},
        {"\x01\x07\x08\v\f\x1f\x7f", R"(\u{1}\u{7}\u{8}\u{b}\u{c}\u{1f}\u{7f})"},
        {U8(u8"c1 \u0085 \u009b"), R"(c1 \u{85} \u{9b})"},
        // Not control characters: left alone, even where debug quoting escapes them.
        {U8(u8"\u00a0\u2028\u200b\u0301\u00e9\U0001F600"), U8(u8"\u00a0\u2028\u200b\u0301\u00e9\U0001F600")},
        {"bad \xff byte", U8(u8"bad \ufffd byte")},
    };
    for (const Case& c : cases) EXPECT_EQ(terminal_safe(c.in), c.out) << c.out;
}

TEST(DebugQuote, PrintableAsciiIsExactlySpaceThroughTilde) {
    for (char32_t c = 0; c < 0x80; ++c) {
        EXPECT_EQ(is_printable(c), c >= 0x20 && c <= 0x7E) << static_cast<int>(c);
    }
}

}  // namespace
}  // namespace korvel::text
