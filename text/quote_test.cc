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
        {U8(u8"\u3164\u034f"), R"("\u{3164}\u{34f}")"},                 // default-ignorable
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
        // Blanks other than U+0020, and characters that show as nothing: a
        // look-alike of a clean text is told apart from it.
        {U8(u8"carol\u034f@acme.example"), R"(carol\u{34f}@acme.example)"},
        {U8(u8"no\u00a0break thin\u2009ideo\u3000ogham\u1680"),
         R"(no\u{a0}break thin\u{2009}ideo\u{3000}ogham\u{1680})"},
        {U8(u8"\u2000\u200a\u202f\u205f"), R"(\u{2000}\u{200a}\u{202f}\u{205f})"},
        {U8(u8"vs\ufe00\ufe0f\U000E0100\U000E01EF"), R"(vs\u{fe00}\u{fe0f}\u{e0100}\u{e01ef})"},
        {U8(u8"mn\u180b\u180d\u180f km\u17b4\u17b5"), R"(mn\u{180b}\u{180d}\u{180f} km\u{17b4}\u{17b5})"},
        {U8(u8"hangul\u115f\u1160\u3164\uffa0"), R"(hangul\u{115f}\u{1160}\u{3164}\u{ffa0})"},
        // Printable non-ASCII stands as itself, even where debug quoting escapes it.
        {U8(u8"\u00e9t\u00e9 \u03a3 \u4e2d \U0001F600 \u2014 e\u0301 \ue000 \ufffd"),
         U8(u8"\u00e9t\u00e9 \u03a3 \u4e2d \U0001F600 \u2014 e\u0301 \ue000 \ufffd")},
        // Ill-formed UTF-8: every byte of it shown, never a raw byte, never
        // confused with a stored U+FFFD.
        {"bad \xff byte", R"(bad \xff byte)"},
        {"cut \xe2\x82", R"(cut \xe2\x82)"},
        {"\xc2\x85\xc2", R"(\u{85}\xc2)"},
        {"\xed\xa0\x80", R"(\xed\xa0\x80)"},  // an encoded surrogate
        {U8(u8"a\rb\nc\td\u202ee\\n\u0085f\u200bg"), R"(a\rb\nc\td\u{202e}e\\n\u{85}f\u{200b}g)"},
        // Blanks at either end of a field: "eu-1 " does not pass for "eu-1".
        // Blanks between other characters stand.
        {"eu-1 ", R"(eu-1\u{20})"},
        {" eu-1", R"(\u{20}eu-1)"},
        {"  a  b  ", R"(\u{20}\u{20}a  b\u{20}\u{20})"},
        {" ", R"(\u{20})"},
        {"   ", R"(\u{20}\u{20}\u{20})"},
        {" \t x \n", R"(\u{20}\t x \n)"},
        {U8(u8"a\u00a0 "), R"(a\u{a0}\u{20})"},
        {"\xff ", R"(\xff\u{20})"},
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
        const bool control = is_terminal_control(c) || c == '\\';
        const bool escaped = control || c == ' ';  // alone, a blank is at both ends
        ASSERT_EQ(out != in, escaped) << static_cast<std::uint32_t>(c);
        ASSERT_EQ(terminal_safe_lines(in) != in, control && c != '\n') << static_cast<std::uint32_t>(c);
        ASSERT_EQ(terminal_safe_message(in) != in, control && c != '\\') << static_cast<std::uint32_t>(c);
        ASSERT_EQ(terminal_safe("a" + in + "b") != "a" + in + "b", control) << static_cast<std::uint32_t>(c);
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

TEST(TerminalSafe, EachInvisibleRangeEndsWhereItsNeighboursStandRaw) {
    // Each character at the edge of an escaped range, and its neighbour just
    // outside it: escaped in a one-line field or standing as itself, and
    // likewise in a quoted text (which also escapes combining marks and
    // unassigned code points).
    struct Case {
        char32_t c;
        bool field_escaped, quote_escaped;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {0x0020, false, false},  // the one space that stands (between other characters)
        {0x009F, true, true},   {0x00A0, true, true},    {0x00A1, false, false},  // no-break space
        {0x034E, false, true},  {0x034F, true, true},    {0x0350, false, true},   // combining grapheme joiner
        {0x115E, false, false}, {0x115F, true, true},    {0x1160, true, true},    {0x1161, false, false},  // fillers
        {0x167F, false, false}, {0x1680, true, true},    {0x1681, false, false},  // ogham space mark
        {0x17B3, false, false}, {0x17B4, true, true},    {0x17B5, true, true},    {0x17B6, false, false},  // Khmer
        {0x180A, false, false}, {0x180B, true, true},    {0x180F, true, true},    {0x1810, false, false},  // Mongolian
        // U+200B..U+200F and U+2060 are format characters.
        {0x1FFF, false, true},  {0x2000, true, true},    {0x200A, true, true},    {0x2010, false, false},  // spaces
        {0x202F, true, true},   {0x2030, false, false},  {0x205E, false, false},  {0x205F, true, true},
        {0x2FFB, false, false}, {0x3000, true, true},    {0x3001, false, false},  // ideographic space
        {0x3163, false, false}, {0x3164, true, true},    {0x3165, false, false},  // Hangul filler
        {0xFDFF, false, false}, {0xFE00, true, true},    {0xFE0F, true, true},    {0xFE10, false, false},  // selectors
        {0xFF9F, false, true},  {0xFFA0, true, true},    {0xFFA1, false, false},  // halfwidth Hangul filler
        // The supplementary variation selectors lie in a block whose reserved
        // code points are default-ignorable too: the escaped run is the block.
        {0xDFFFF, false, true}, {0xE0000, true, true},   {0xE00FF, true, true},   {0xE0100, true, true},
        {0xE01EF, true, true},  {0xE01F0, true, true},   {0xE0FFF, true, true},   {0xE1000, false, true},
    };
    // clang-format on
    static constexpr char kHex[] = "0123456789abcdef";
    for (const Case& c : cases) {
        std::string raw;
        append_utf8(raw, c.c);
        std::string hex;
        for (char32_t v = c.c; v != 0; v >>= 4) hex.insert(hex.begin(), kHex[v & 0xF]);
        const std::string escape = "\\u{" + hex + "}";
        const std::string shown = c.field_escaped ? escape : raw;
        EXPECT_EQ(terminal_safe("a" + raw + "b"), "a" + shown + "b") << hex;
        EXPECT_EQ(debug_quote(raw), "\"" + (c.quote_escaped ? escape : raw) + "\"") << hex;
    }
}

// Reads a one-line field back: the stored bytes it shows.
std::string unescape_field(std::string_view shown) {
    std::string out;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '\\') {
            out.push_back(shown[i]);
            continue;
        }
        const char kind = shown.at(++i);
        if (kind == 't') out.push_back('\t');
        if (kind == 'n') out.push_back('\n');
        if (kind == 'r') out.push_back('\r');
        if (kind == '\\') out.push_back('\\');
        if (kind == 'x') {
            out.push_back(static_cast<char>(std::stoi(std::string(shown.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        }
        if (kind == 'u') {
            const std::size_t close = shown.find('}', i);
            append_utf8(out, static_cast<char32_t>(std::stoul(std::string(shown.substr(i + 2, close - i - 2)), nullptr, 16)));
            i = close;
        }
    }
    return out;
}

TEST(TerminalSafe, NoTwoTextsLookTheSame) {
    // Every text of up to five pieces from an alphabet of blanks, escapes'
    // own characters, a tab, a look-alike blank and a stray byte: its field
    // reads back as the text (so no two texts share one), never begins or
    // ends with a blank, and differs from the text only at its ends where
    // blanks stand there; a head cut short leaves the blanks at the cut.
    const std::vector<std::string> alphabet = {" ", "a", "\\", "u", "{", "2", "0", "}", "\t", U8(u8"\u00a0"), "\xff"};
    std::vector<std::string> texts = {""};
    for (std::size_t from = 0, length = 0; length < 5; ++length) {
        const std::size_t to = texts.size();
        for (std::size_t i = from; i < to; ++i) {
            for (const std::string& piece : alphabet) texts.push_back(texts[i] + piece);
        }
        from = to;
    }
    for (const std::string& text : texts) {
        const std::string shown = terminal_safe(text);
        ASSERT_EQ(unescape_field(shown), text) << shown;
        if (!shown.empty()) {
            ASSERT_NE(shown.front(), ' ') << shown;
            ASSERT_NE(shown.back(), ' ') << shown;
        }
        const std::string inner = terminal_safe("a" + text + "a");
        const bool blank_end = !text.empty() && (text.front() == ' ' || text.back() == ' ');
        if (!blank_end) {
            ASSERT_EQ(shown, inner.substr(1, inner.size() - 2)) << shown;
        }
        const std::string head = terminal_safe_head(text);
        ASSERT_EQ(unescape_field(head), text) << head;
        if (!text.empty() && text.front() != ' ') {
            ASSERT_EQ(head, inner.substr(1, inner.size() - 2)) << head;
        }
    }
    EXPECT_EQ(terminal_safe_head(" cut "), R"(\u{20}cut )");
    EXPECT_EQ(terminal_safe_head("  "), R"(\u{20}\u{20})");
}

TEST(DebugQuote, EscapesEverythingAOneLineFieldEscapes) {
    // One rule: a quoted text is never laxer than a report's field.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        if (is_terminal_control(c)) {
            ASSERT_FALSE(is_printable(c)) << static_cast<std::uint32_t>(c);
        }
    }
}

TEST(DebugQuote, PrintableAsciiIsExactlySpaceThroughTilde) {
    for (char32_t c = 0; c < 0x80; ++c) {
        EXPECT_EQ(is_printable(c), c >= 0x20 && c <= 0x7E) << static_cast<int>(c);
    }
}

}  // namespace
}  // namespace korvel::text
