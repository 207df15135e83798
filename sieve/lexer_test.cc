/*
 * Checks the lexer through lex, comparing each case's tokens both as rendered text and with Tok
 * equality; the rendered text gives a readable diff. The cases cover white space and comments,
 * escapes, tags, and number saturation at each suffix's limit. They also cover token equality and
 * rendering, changed payloads that fill their storage, moved lists, and ill-formed UTF-8.
 */
#include "sieve/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::sieve {
namespace {

// This is 2^64 - 1, the value every overflowing number saturates to.
constexpr std::uint64_t kMax = 18446744073709551615u;
using K = Tok::Kind;

// Renders each token followed by a space, so a failed comparison prints both lists legibly.
std::string show(const std::vector<Tok>& toks) {
    std::string out;
    for (const Tok& t : toks) out += render(t) + " ";
    return out;
}

TEST(Lexer, TokensAndPayloads) {
    struct Case {
        std::string source;
        std::vector<Tok> toks;
    };
    // With a suffix of shift s, any value of at least 2^(64 - s) saturates. 17179869183G is (2^34
    // - 1) << 30 = 2^64 - 2^30, which fits, while 2^34 << 30 would reach 2^64. A suffix letter is
    // consumed only once, so 1KK leaves ident k and 10kb leaves ident b.
    const std::vector<Case> cases = {
        {"", {}},
        {" \t\r\n# c\n/* c */", {}},
        {"keep;# no final LF", {Tok::ident("keep"), Tok::punct(K::Semi)}},
        {"/* x */keep;", {Tok::ident("keep"), Tok::punct(K::Semi)}},
        {"/**/KeEp_1;", {Tok::ident("keep_1"), Tok::punct(K::Semi)}},
        {"{}()[],;",
         {Tok::punct(K::LBrace), Tok::punct(K::RBrace), Tok::punct(K::LParen), Tok::punct(K::RParen),
          Tok::punct(K::LBracket), Tok::punct(K::RBracket), Tok::punct(K::Comma), Tok::punct(K::Semi)}},
        // Escapes: the backslash goes, the next character stays, whatever it is.
        {R"("a\"b")", {Tok::str("a\"b")}},
        {R"("\\")", {Tok::str("\\")}},
        {R"("\n\t")", {Tok::str("nt")}},
        {"\"line\nbreak\"", {Tok::str("line\nbreak")}},
        {"\"\\\u00e9 \u2014\"", {Tok::str("\u00e9 \u2014")}},
        {R"("Case Kept")", {Tok::str("Case Kept")}},
        {R"("")", {Tok::str("")}},
        // Tags: letters, digits, underscore and hyphen, any start; the end char starts the next token.
        {":IS", {Tok::tag("is")}},
        {":x-y_1", {Tok::tag("x-y_1")}},
        {":-1a", {Tok::tag("-1a")}},
        {":over\"x\"", {Tok::tag("over"), Tok::str("x")}},
        {":a:b", {Tok::tag("a"), Tok::tag("b")}},
        // Numbers: saturation and one size suffix.
        {"0", {Tok::number(0)}},
        {"18446744073709551615", {Tok::number(kMax)}},
        {"18446744073709551616", {Tok::number(kMax)}},
        {"99999999999999999999999999999999", {Tok::number(kMax)}},
        {"17179869183G", {Tok::number(17179869183u << 30)}},              // 2^34 - 1
        {"17179869184G", {Tok::number(kMax)}},                            // 2^34
        {"18014398509481983K", {Tok::number(18014398509481983u << 10)}},  // 2^54 - 1
        {"18014398509481984K", {Tok::number(kMax)}},                      // 2^54
        {"17592186044415M", {Tok::number(17592186044415u << 20)}},        // 2^44 - 1
        {"17592186044416m", {Tok::number(kMax)}},                         // 2^44
        {"1k 1K 2M 1g", {Tok::number(1024), Tok::number(1024), Tok::number(2u << 20), Tok::number(1u << 30)}},
        {"10kb", {Tok::number(10240), Tok::ident("b")}},
        {"5x", {Tok::number(5), Tok::ident("x")}},
        {"1KK", {Tok::number(1024), Tok::ident("k")}},
        {"2addflag addflag2", {Tok::number(2), Tok::ident("addflag"), Tok::ident("addflag2")}},
        {"007", {Tok::number(7)}},
    };
    for (const Case& c : cases) {
        auto got = lex(c.source);
        ASSERT_TRUE(got) << c.source << " -> " << got.error();
        EXPECT_EQ(show(*got), show(c.toks)) << c.source;
        // The rendered comparison gives a readable message; this line checks Tok equality itself.
        EXPECT_EQ(*got, c.toks) << c.source;
    }
}

// Punctuation compares by kind alone, so the text and number given to the Semi token are ignored.
TEST(Lexer, TokenEqualityComparesPayloadsOfItsKindOnly) {
    EXPECT_EQ(Tok::ident("a"), Tok::ident("a"));
    EXPECT_NE(Tok::ident("a"), Tok::tag("a"));
    EXPECT_NE(Tok::str("a"), Tok::str("A"));
    EXPECT_NE(Tok::number(1), Tok::number(2));
    EXPECT_EQ(Tok::punct(K::Semi), (Tok{K::Semi, "ignored", 5}));
}

TEST(Lexer, Renderings) {
    struct Case {
        Tok tok;
        std::string text;
    };
    const std::vector<Case> cases = {
        {Tok::ident("keep"), R"(Ident("keep"))"},
        {Tok::tag("is"), R"(Tag("is"))"},
        {Tok::str("a\"b\\c\n\x01\u00a0\u00e9"), R"(Str("a\"b\\c\n\u{1}\u{a0}é"))"},
        {Tok::number(10240), "Num(10240)"},
        {Tok::number(kMax), "Num(18446744073709551615)"},
        {Tok::punct(K::LBrace), "LBrace"},
        {Tok::punct(K::RBrace), "RBrace"},
        {Tok::punct(K::LParen), "LParen"},
        {Tok::punct(K::RParen), "RParen"},
        {Tok::punct(K::LBracket), "LBracket"},
        {Tok::punct(K::RBracket), "RBracket"},
        {Tok::punct(K::Comma), "Comma"},
        {Tok::punct(K::Semi), "Semi"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(render(c.tok), c.text);
        // render_taken wraps a present token in Some(...) and renders a null pointer as None.
        EXPECT_EQ(render_taken(&c.tok), "Some(" + c.text + ")");
    }
    EXPECT_EQ(render_taken(nullptr), "None");
}

// Payloads the lexer changes (escapes resolved, capitals lowered) are kept
// apart from the source, in storage that must not move while it fills; a
// script made mostly of them, every payload read whole.
TEST(Lexer, ChangedPayloadsStayWholeWhenTheyFillTheirStorage) {
    // Each string resolves two escapes, each name is lowered.
    std::vector<std::string> texts;
    // Each expected text is backslash, A, quote, then the counter. The source spells it as
    // `"\\A\"` plus the counter, with two escapes, so every string payload goes to storage, as
    // does the lowered KEEP, while "plain" stays a view of the source.
    for (int i = 0; i < 200; ++i) texts.push_back("\\A\"" + std::to_string(i));
    std::string source;
    std::vector<Tok> expected;
    for (const std::string& text : texts) {
        // substr(3) drops the three-byte prefix, leaving only the counter digits.
        source += "\"\\\\A\\\"" + text.substr(3) + "\" KEEP:IS\"plain\"";
        expected.push_back(Tok::str(text));
        expected.push_back(Tok::ident("keep"));
        expected.push_back(Tok::tag("is"));
        expected.push_back(Tok::str("plain"));
    }
    auto got = lex(source);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, expected);
    // The list is moved, not copied: its payloads move with it.
    TokenList moved = std::move(*got);
    EXPECT_EQ(moved, expected);
}

TEST(Lexer, InvalidUtf8NeverCrashes) {
    // The library is given UTF-8; other bytes still get a verdict.
    EXPECT_EQ(lex("keep;\xff").error(), "unexpected character '\ufffd'");
    // Inside a string, bytes are copied unchecked, so the lone lead byte is kept as it is.
    EXPECT_EQ(lex("\"\xc3\"")->at(0).text, "\xc3");
    // A truncated three-byte sequence outside a string is reported as U+FFFD.
    EXPECT_EQ(lex("\xe2\x82").error(), "unexpected character '\ufffd'");
}

}  // namespace
}  // namespace korvel::sieve
