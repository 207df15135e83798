#include "text/options.h"

#include <gtest/gtest.h>

namespace korvel::text {
namespace {

struct ValueCase {
    std::vector<std::string> args;
    std::optional<std::string> domain;
};

TEST(Options, ValueFollowsTheFirstExactOccurrence) {
    const ValueCase cases[] = {
        {{"--domain", "a.b"}, "a.b"},
        {{"move", "--domain", "a.b", "--domain", "c.d"}, "a.b"},  // first occurrence wins
        {{"--domain", "--to-tenant", "t"}, "--to-tenant"},         // the next argument, whatever it is
        {{"x", "--domain"}, std::nullopt},                          // last argument counts as absent
        {{"--dom", "a.b"}, std::nullopt},                           // no abbreviations
        {{"--domain=a.b"}, std::nullopt},                           // no inline values
        {{"--DOMAIN", "a.b"}, std::nullopt},                        // case-sensitive
        {{"--", "--domain", "a.b"}, "a.b"},                         // "--" is an ordinary argument
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Options(c.args).value("--domain"), c.domain) << ::testing::PrintToString(c.args);
    }
}

TEST(Options, FlagsAndFirstArgument) {
    Options o({"audit", "--json", "--apply"});
    EXPECT_TRUE(o.flag("--json"));
    EXPECT_TRUE(o.flag("--apply"));
    EXPECT_FALSE(o.flag("--yes"));
    EXPECT_EQ(o.first(), "audit");
    EXPECT_EQ(Options({}).first(), std::nullopt);
}

TEST(Options, OnlyTheGivenFlags) {
    struct Case {
        std::vector<std::string> args;
        bool only;
    };
    const Case cases[] = {
        {{}, true},
        {{"--dry-run"}, true},
        {{"--dry-run", "-v", "--dry-run"}, true},
        {{"--dry-run", "x"}, false},
        {{"--dry-run=yes"}, false},
        {{"--DRY-RUN"}, false},
        {{"--dry"}, false},
        {{""}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Options(c.args).only({"--dry-run", "-v"}), c.only) << ::testing::PrintToString(c.args);
    }
    EXPECT_FALSE(Options({"x"}).only({}));
}

TEST(Options, Utf8Check) {
    EXPECT_TRUE(Options({"caf\xc3\xa9", "--x"}).all_utf8());
    EXPECT_FALSE(Options({"ok", "bad\xff"}).all_utf8());
}

TEST(Options, WholeNumberSyntax) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {
        {"0", 0},
        {"+5", 5},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", std::nullopt},
        {"100000000000000000000", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++5", std::nullopt},
        {"-5", std::nullopt},
        {"-0", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5s", std::nullopt},
        {"1_000", std::nullopt},
        {"\xd9\xa5", std::nullopt},  // ARABIC-INDIC DIGIT FIVE
    };
    for (const Case& c : cases) EXPECT_EQ(parse_whole_number(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace korvel::text
