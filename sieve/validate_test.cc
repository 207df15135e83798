#include "sieve/validate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace korvel::sieve {
namespace {

using Words = std::vector<std::string>;

// "" for success, else the message.
template <class T>
std::string message(const Result<T>& r) {
    return r ? "" : r.error();
}

TEST(FlagKeys, SplitsAtUnicodeWhiteSpaceAndDropsRepeats) {
    struct Case {
        Words in, out;
    };
    const std::vector<Case> cases = {
        {{"\\Seen  \\Flagged", "\\Seen"}, {"\\Seen", "\\Flagged"}},
        {{"   "}, {}},
        {{}, {}},
        {{" a\tb\nc\r\vd\fe "}, {"a", "b", "c", "d", "e"}},
        {{"a\u0085b\u00a0c\u3000d\u2028e"}, {"a", "b", "c", "d", "e"}},
        {{"\\Seen \\seen"}, {"\\Seen", "\\seen"}},
        {{"x", "y x", "z"}, {"x", "y", "z"}},
        {{"a\u200bb"}, {"a\u200bb"}},  // zero-width space is not white space
    };
    for (const Case& c : cases) EXPECT_EQ(split_flag_keys(c.in), c.out);

    // Beyond a handful of words the repeats are found another way: the
    // result must not change with the number of words.
    for (const std::size_t n : {15, 16, 17, 40}) {
        std::string text;
        Words want;
        for (std::size_t i = 0; i < n; ++i) {
            // Appended piece by piece: g++ 12 at -O3 takes "w" + a temporary
            // for an overlapping copy (-Wrestrict, GCC bug 105329).
            std::string word = "w";
            word += std::to_string(i);
            std::string half = "w";
            half += std::to_string(i / 2);
            text += word;
            text += ' ';
            text += half;
            text += ' ';
            if (std::find(want.begin(), want.end(), word) == want.end()) want.push_back(word);
        }
        EXPECT_EQ(split_flag_keys({text}), want) << n;
    }
}

TEST(FlagList, ChecksEachWordThenTheCount) {
    struct Case {
        Words in;
        std::string error;
    };
    auto many = [](int n, bool repeat) {
        std::string s;
        for (int i = 0; i < n; ++i) s += " w" + std::to_string(repeat && i == n - 1 ? 0 : i);
        return Words{s};
    };
    const std::vector<Case> cases = {
        {{"$Label"}, ""},
        {{"x]"}, ""},
        {{"\\Seen \u00e9t\u00e9"}, ""},
        {{"a%b"}, R"(flag "a%b" contains '%', which IMAP cannot carry in an atom)"},
        {{"a(b"}, R"(flag "a(b" contains '(', which IMAP cannot carry in an atom)"},
        {{"a)"}, R"x(flag "a)" contains ')', which IMAP cannot carry in an atom)x"},
        {{"*"}, R"(flag "*" contains '*', which IMAP cannot carry in an atom)"},
        {{"{x}"}, R"(flag "{x}" contains '{', which IMAP cannot carry in an atom)"},
        {{"x}"}, R"(flag "x}" contains '}', which IMAP cannot carry in an atom)"},
        {{"q\""}, R"(flag "q\"" contains '"', which IMAP cannot carry in an atom)"},
        {{"a\x7f"}, R"(flag "a\u{7f}" contains '\u{7f}', which IMAP cannot carry in an atom)"},
        {{"a\u009f"}, R"(flag "a\u{9f}" contains '\u{9f}', which IMAP cannot carry in an atom)"},
        {{std::string("a\0b", 3)}, R"(flag "a\0b" contains '\0', which IMAP cannot carry in an atom)"},
        {{"a\u0085b"}, ""},  // U+0085 is white space: two words
        {{"\\"}, "a lone backslash is not a flag"},
        {{"\\\\"}, ""},
        {{"ok \\ a%b"}, "a lone backslash is not a flag"},  // words are checked in order
        {many(64, false), ""},
        {many(65, true), ""},
        {many(65, false), "too many flags: 65 (max 64)"},
        {{many(65, false)[0] + " a%b"}, R"(flag "a%b" contains '%', which IMAP cannot carry in an atom)"},
    };
    for (const Case& c : cases) EXPECT_EQ(message(split_flag_list(c.in)), c.error) << c.in.at(0);
}

TEST(Mailbox, NonEmptyWithoutControls) {
    struct Case {
        std::string in, error;
    };
    const std::vector<Case> cases = {
        {"INBOX.Work", ""},
        {"\u00c4rger \u2014 \U0001F600", ""},
        {"a\u0085b", ""},
        {"", "fileinto needs a non-empty mailbox"},
        {"a\tb", "mailbox name contains a control character (0x09)"},
        {std::string("a\0", 2), "mailbox name contains a control character (0x00)"},
        {"\x1f", "mailbox name contains a control character (0x1f)"},
        {"a\x7f", "mailbox name contains a control character (0x7f)"},
    };
    for (const Case& c : cases) EXPECT_EQ(message(validate_mailbox(c.in)), c.error) << c.in;
}

TEST(ScriptName, LengthAndCharacters) {
    struct Case {
        std::string in, error;
    };
    const std::vector<Case> cases = {
        {"common", ""},
        {"..", ""},
        {std::string(128, 'a'), ""},
        {std::string(129, 'a'), "include script name too long"},
        {"", "include needs a non-empty script name"},
        {"a/b", "include script name contains '/', which cannot appear in a script name"},
        {"a\\b", R"(include script name contains '\\', which cannot appear in a script name)"},
        {"a\nb", R"(include script name contains '\n', which cannot appear in a script name)"},
        {"a\x7f", R"(include script name contains '\u{7f}', which cannot appear in a script name)"},
        {"\u00e9\u0085", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(message(validate_script_name(c.in)), c.error) << c.in;
}

TEST(RedirectAddress, Rules) {
    struct Case {
        std::string in, error;
    };
    const std::vector<Case> cases = {
        {"a@b", ""},
        {"a@b@c", ""},
        {"j\u00f6rg@b\u00fccher.example", ""},
        {std::string(160, 'a') + "@" + std::string(159, 'b'), ""},
        {std::string(160, 'a') + "@" + std::string(160, 'b'), "redirect address too long"},
        {"", "redirect needs a non-empty address"},
        {"a b@c", "redirect address contains a control character or space (0x20)"},
        {"<a b@c", "redirect address contains a control character or space (0x20)"},
        {"a\t@c", "redirect address contains a control character or space (0x09)"},
        {"a@c\x7f", "redirect address contains a control character or space (0x7f)"},
        {"a<b@c", "redirect address contains '<'"},
        {"a>b@c", "redirect address contains '>'"},
        {"a,b@c", "redirect address contains ','"},
        {"a;b@c", "redirect address contains ';'"},
        {"a\"b@c", "redirect address contains '\"'"},
        {"a\\b@c", R"(redirect address contains '\\')"},
        {"ab@", "redirect address is not local@domain"},
        {"@ab", "redirect address is not local@domain"},
        {"ab", "redirect address is not local@domain"},
        {"a@b@", "redirect address is not local@domain"},
        {"a\u0085@b", ""},  // C1 controls are not refused here
    };
    for (const Case& c : cases) EXPECT_EQ(message(validate_redirect_address(c.in)), c.error) << c.in;
}

TEST(ZoneOffset, ValuesAndMessages) {
    struct Case {
        std::string in;
        std::int64_t seconds;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"+0530", 5 * 3600 + 30 * 60, ""},
        {" -0800 ", -8 * 3600, ""},
        {"-0000", 0, ""},
        {"+2359", 23 * 3600 + 59 * 60, ""},
        {"\u00a0+0100\u3000", 3600, ""},
        {"0530", 0, R"("0530" has no sign; a time zone offset is +hhmm or -hhmm (RFC 5260 §4))"},
        {"   ", 0, R"("" has no sign; a time zone offset is +hhmm or -hhmm (RFC 5260 §4))"},
        {"+530", 0, R"("+530" is not a time zone offset; expected +hhmm or -hhmm (RFC 5260 §4))"},
        {"+05:30", 0, R"("+05:30" is not a time zone offset; expected +hhmm or -hhmm (RFC 5260 §4))"},
        {"+05a0", 0, R"("+05a0" is not a time zone offset; expected +hhmm or -hhmm (RFC 5260 §4))"},
        {"+\u0660\u0665", 0, "\"+\u0660\u0665\" is not a time zone offset; expected +hhmm or -hhmm (RFC 5260 §4)"},
        {"+2400", 0, R"("+2400" is not a valid time zone offset)"},
        {"+0060", 0, R"("+0060" is not a valid time zone offset)"},
        {"-9999", 0, R"("-9999" is not a valid time zone offset)"},
    };
    for (const Case& c : cases) {
        const auto r = parse_zone_offset(c.in);
        EXPECT_EQ(message(r), c.error) << c.in;
        if (r) {
            EXPECT_EQ(*r, c.seconds) << c.in;
        }
    }
}

}  // namespace
}  // namespace korvel::sieve
