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

// Every spelling of a dry run counts, so that a command that writes and has
// none never takes one for an ignored argument; names that only begin or end
// like it, and "n" in any other form, do not.
TEST(Options, WhatAsksForADryRun) {
    struct Case {
        std::string arg;
        bool asks;
    };
    const Case cases[] = {
        {"--dry-run", true},
        {"-n", true},
        {"--dry-run=1", true},
        {"--dry-run=true", true},
        {"--dry-run=", true},
        {"--dry-run=a=b", true},
        {"--dryrun", true},
        {"--dry_run", true},
        {"-dry-run", true},
        {"---dry-run", true},
        {"--DRY-RUN", true},
        {"--Dry_Run=no", true},
        {"--d-r-y_r-u_n", true},
        {"--dry-run-", true},
        {"--_dryrun", true},
        {"\u2014dry-run", true},   // em dash
        {"\u2013dry-run", true},   // en dash
        {"\u2212dry-run", true},   // minus sign
        {"-\u2013dry-run", true},  // mixed dashes
        {"--dry-run=\x1b[2J\xff", true},
        {"dry-run", false},  // no leading dash: a value, not an option
        {"dryrun", false},
        {"--dry", false},
        {"--dryrunx", false},
        {"--dry-runs", false},
        {"--no-dry-run", false},
        {"--dry=run", false},
        {"--=dryrun", false},
        {"--", false},
        {"-", false},
        {"", false},
        {" --dry-run", false},
        {"--dry-run ", false},
        {"--dry\u2013run", false},  // only "-" and "_" are dropped inside the name
        {"--dry.run", false},
        {"--\xef\xbd\x84ryrun", false},  // FULLWIDTH LATIN SMALL LETTER D
        {"-x", false},
        {"-N", false},
        {"--n", false},
        {"-n1", false},
        {"-n=1", false},
        {"\u2014n", false},
    };
    for (const Case& c : cases) EXPECT_EQ(asks_for_dry_run(c.arg), c.asks) << ::testing::PrintToString(c.arg);
}

TEST(Options, DryRunRefusalNamesTheFirstAskingArgumentAsShown) {
    const auto refusal = [](std::vector<std::string> args) { return dry_run_refusal(Options(args), "prog", "sub"); };
    EXPECT_EQ(refusal({"sub", "--x", "--dry"}), std::nullopt);
    EXPECT_EQ(refusal({"sub", "--note", "--DRY_RUN=1", "-n"}),
              "prog sub has no dry run: --DRY_RUN=1 is refused and nothing was written.\n");
    EXPECT_EQ(refusal({"sub", "\u2014dry-run"}),
              "prog sub has no dry run: \u2014dry-run is refused and nothing was written.\n");
    // Bytes a terminal would act on are escaped as every report escapes them.
    EXPECT_EQ(refusal({"sub", "--dry-run=\x1b[2J\tx\xff"}),
              "prog sub has no dry run: --dry-run=\\u{1b}[2J\\tx\\xff is refused and nothing was written.\n");
    EXPECT_EQ(dry_run_asked(Options({"a", "-n", "--dry-run"})), "-n");
    EXPECT_EQ(dry_run_asked(Options({"a", "--dry"})), std::nullopt);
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
