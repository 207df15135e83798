#include "text/quote.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "text/unicode.h"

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

TEST(TerminalSafe, OneLineFieldShowsEveryControlFormatCharacterAndBackslashEscaped) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"plain \"text\" with ' and ~", "plain \"text\" with ' and ~"},
        // Line breaks and tabs cannot split or shift a line, and a stored
        // backslash cannot pass for an escape.
        {"a\rb\nc\td", R"(a\rb\nc\td)"},
        {"a\\nb", R"(a\\nb)"},
        {"\\", R"(\\)"},
        {"\x1b[31mred", R"(\u{1b}[31mred)"},
        {std::string("nul\0", 4), R"(nul\u{0})"},
        {"\x01\x07\x08\v\f\x1f\x7f", R"(\u{1}\u{7}\u{8}\u{b}\u{c}\u{1f}\u{7f})"},
        {U8(u8"c1 \u0080 \u0085 \u009b \u009f"), R"(c1 \u{80} \u{85} \u{9b} \u{9f})"},
        // Bidi embeddings, overrides, isolates and marks.
        {U8(u8"\u202a\u202b\u202c\u202d\u202e"), R"(\u{202a}\u{202b}\u{202c}\u{202d}\u{202e})"},
        {U8(u8"\u2066\u2067\u2068\u2069\u200e\u200f\u061c"),
         R"(\u{2066}\u{2067}\u{2068}\u{2069}\u{200e}\u{200f}\u{61c})"},
        // Zero-width and other format characters, line and paragraph separators.
        {U8(u8"\u200b\u200c\u200d\u2060\u2064\ufeff\u00ad"),
         R"(\u{200b}\u{200c}\u{200d}\u{2060}\u{2064}\u{feff}\u{ad})"},
        {U8(u8"tag\U000E0041"), R"(tag\u{e0041})"},
        {U8(u8"\u2028\u2029"), R"(\u{2028}\u{2029})"},
        // Printable non-ASCII stands as itself, even where debug quoting escapes it.
        {U8(u8"\u00e9t\u00e9 \u03a3 \u4e2d \U0001F600 \u2014 \u00a0 e\u0301 \ue000 \ufffd"),
         U8(u8"\u00e9t\u00e9 \u03a3 \u4e2d \U0001F600 \u2014 \u00a0 e\u0301 \ue000 \ufffd")},
        // Ill-formed UTF-8: every byte of it shown, never a raw byte, never
        // confused with a stored U+FFFD.
        {"bad \xff byte", R"(bad \xff byte)"},
        {"cut \xe2\x82", R"(cut \xe2\x82)"},
        {"\xc2\x85\xc2", R"(\u{85}\xc2)"},
        {"\xed\xa0\x80", R"(\xed\xa0\x80)"},  // an encoded surrogate
        {U8(u8"a\rb\nc\td\u202ee\\n\u0085f\u200bg"), R"(a\rb\nc\td\u{202e}e\\n\u{85}f\u{200b}g)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(terminal_safe(c.in), c.out) << c.out;
        std::string appended = "> ";
        append_terminal_safe(appended, c.in);
        EXPECT_EQ(appended, "> " + c.out);
        std::string storage;
        const std::string_view view = terminal_safe(c.in, storage);
        EXPECT_EQ(view, c.out);
        // No copy for a text that needs no escape.
        if (c.in == c.out) {
            EXPECT_EQ(view.data(), c.in.data()) << c.out;
        }
    }
}

TEST(TerminalSafe, LinesKeepTheirLineFeedsAndNothingElse) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"if true {\n  keep;\n}\n", "if true {\n  keep;\n}\n"},
        {"a\r\nb\tc\\d", "a\\r\nb\\tc\\\\d"},
        {U8(u8"x\u202ey\u0085\n\x1b[2J"), "x\\u{202e}y\\u{85}\n\\u{1b}[2J"},
        {U8(u8"\u2028"), R"(\u{2028})"},
        {"\xff\n", "\\xff\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(terminal_safe_lines(c.in), c.out) << c.out;
}

TEST(TerminalSafe, MessagesKeepTheirOwnEscapes) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {R"(domain "a\"b" already belongs to tenant "t\\2")", R"(domain "a\"b" already belongs to tenant "t\\2")"},
        {R"(unsupported capability: a\u{7}b)", R"(unsupported capability: a\u{7}b)"},
        {U8(u8"unsupported capability: ab\r\n\t\u202e\u0085\u200b\u2014\\"),
         U8(u8"unsupported capability: ab\\r\\n\\t\\u{202e}\\u{85}\\u{200b}\u2014\\")},
        {"\xff", R"(\xff)"},
    };
    for (const Case& c : cases) EXPECT_EQ(terminal_safe_message(c.in), c.out) << c.out;
}

TEST(TerminalSafe, NoRenderingHoldsARawTerminalControl) {
    // Every scalar value (and every lone byte) through the one-line rule:
    // nothing the rule names survives, and only the named characters change.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string in;
        append_utf8(in, c);
        const std::string out = terminal_safe(in);
        const bool escaped = is_terminal_control(c) || c == '\\';
        ASSERT_EQ(out != in, escaped) << static_cast<std::uint32_t>(c);
        ASSERT_EQ(terminal_safe_lines(in) != in, escaped && c != '\n') << static_cast<std::uint32_t>(c);
        ASSERT_EQ(terminal_safe_message(in) != in, escaped && c != '\\') << static_cast<std::uint32_t>(c);
        if (escaped) {
            ASSERT_EQ(out[0], '\\') << static_cast<std::uint32_t>(c);
            for (char b : out) ASSERT_TRUE(b >= 0x20 && b < 0x7F) << static_cast<std::uint32_t>(c);
        }
    }
    for (int b = 0x80; b <= 0xFF; ++b) {
        const std::string out = terminal_safe(std::string(1, static_cast<char>(b)));
        EXPECT_EQ(out.substr(0, 2), "\\x") << b;
    }
}

TEST(DebugQuote, PrintableAsciiIsExactlySpaceThroughTilde) {
    for (char32_t c = 0; c < 0x80; ++c) {
        EXPECT_EQ(is_printable(c), c >= 0x20 && c <= 0x7E) << static_cast<int>(c);
    }
}

}  // namespace
}  // namespace korvel::text
