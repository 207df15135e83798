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
// like it, and "n" where it is no option of its own, do not.
TEST(Options, WhatAsksForADryRun) {
    struct Case {
        std::string arg;
        bool asks;
    };
    const Case cases[] = {
        {"--dry-run", true},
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
        {"--dry-run=\x1b[2J\xff", true},  // the value is never looked at
        {"--dry-run= x", true},
        // Typographic dashes, leading or inside, mixed or not.
        {"\u2014dry-run", true},             // em dash
        {"\u2013dry-run", true},             // en dash
        {"\u2212dry-run", true},             // minus sign
        {"-\u2013dry-run", true},            // mixed dashes
        {"--dry\u2013run", true},            // inside the name
        {"\u2212\u2212dry\u2212run", true},  // a page typeset with minus signs
        {"\u2010\u2010dry\u2010run", true},  // ... or with hyphens
        {"\u2011\u2011dry\u2011run=1", true},
        {"\uff0d\uff0ddry\uff0drun", true},  // fullwidth
        {"\u2014dry\u2014run", true},
        // Characters that do not show, wherever they stand, and white space
        // at the ends.
        {"--dry\u200brun", true},  // zero width space
        {"--dry\u200d-run", true},
        {"\u2060--dry-run", true},  // word joiner
        {"\ufeff--dry-run", true},  // byte order mark
        {"--dry\u00adrun", true},   // soft hyphen
        {"-\u200b-dry-run", true},
        {"--dry-run\u200c", true},
        {" --dry-run", true},
        {"--dry-run ", true},
        {"\t--dry-run\t", true},
        {"\u00a0--dry-run", true},  // no-break space
        {"--dry-run\u202f", true},  // narrow no-break space
        {"\u3000--dry-run\u2003", true},
        {" \u200b --dry-run \u200b ", true},
        {"\u00a0-n", true},
        {"-n ", true},
        {" -nv", true},
        // "n" after the leading dashes.
        {"-n", true},
        {"-N", true},
        {"--n", true},
        {"--N", true},
        {"\u2014n", true},
        {"\u2212n", true},
        {"\u2010\u2010n", true},
        {"-n=1", true},
        {"--n=", true},
        {"-n_", true},
        {"-\u200bn", true},
        // A single dash and a group of letters and digits holding "n". A
        // value of another option written so asks too: "--note -north".
        {"-nv", true},
        {"-vn", true},
        {"-nn", true},
        {"-n1", true},
        {"-1n", true},
        {"-vNx", true},
        {"-nv=1", true},
        {"-vn=", true},
        {"-n1=x", true},
        {"\u2013nv", true},
        {"-n\u200bv", true},
        {"-north", true},
        // No dash: a value, not an option.
        {"dry-run", false},
        {"dryrun", false},
        {"n", false},
        {"N", false},
        {"nv", false},
        {"x--dry-run", false},
        {"\xff--dry-run", false},
        // Names that only look like it.
        {"--dry", false},
        {"--dryrunx", false},
        {"--dry-runs", false},
        {"--no-dry-run", false},
        {"--dry=run", false},
        {"--=dryrun", false},
        {"--", false},
        {"-", false},
        {"\u2014", false},
        {"-=n", false},
        {"", false},
        {" ", false},
        {"\u200b", false},
        {"--dry.run", false},
        {"--dry run", false},     // white space inside is no dash
        {"--dry-run =1", false},  // nor before the "="
        {"-- dry-run", false},
        {"--dry\xffrun", false},
        {"--\xef\xbd\x84ryrun", false},  // FULLWIDTH LATIN SMALL LETTER D
        {"--dry\u2043run", false},       // HYPHEN BULLET is no dash
        {"--dry\u207brun", false},       // nor SUPERSCRIPT MINUS
        {"~dry-run", false},
        {"+dry-run", false},
        {"/dry-run", false},
        {"--dry-run\u034f", false},  // a default-ignorable, but no format character
        // "n" that is no option of its own, and groups without one.
        {"-x", false},
        {"-v", false},
        {"-vx1", false},
        {"-5", false},
        {"--nv", false},
        {"--vn", false},
        {"---nv", false},
        {"\u2212\u2212nv", false},
        {"-n-v", false},
        {"-n_v", false},
        {"-n.v", false},
        {"-n v", false},
        {"-n\xff", false},
        {"-\xef\xbd\x8e", false},  // FULLWIDTH LATIN SMALL LETTER N
        {"-\xc3\xb1", false},      // n with tilde
        {"-nv\xff", false},
        {"--north", false},
        {"-north.example", false},
    };
    for (const Case& c : cases) EXPECT_EQ(asks_for_dry_run(c.arg), c.asks) << ::testing::PrintToString(c.arg);
}

// Each dash a pasted command line may carry in place of "-" counts as one,
// leading or inside the name: the dash punctuation characters, whatever the
// script, and the minus sign.
TEST(Options, EveryDashCounts) {
    const std::string_view dashes[] = {
        "-",      "\u058a", "\u05be", "\u1400", "\u1806", "\u2010", "\u2011", "\u2012", "\u2013",
        "\u2014", "\u2015", "\u2e17", "\u2e1a", "\u2e3a", "\u2e3b", "\u2e40", "\u2e5d", "\u301c",
        "\u3030", "\u30a0", "\ufe31", "\ufe32", "\ufe58", "\ufe63", "\uff0d", "\u2212", "\U00010ead",
    };
    for (std::string_view d : dashes) {
        const std::string dash(d);
        EXPECT_TRUE(asks_for_dry_run(dash + dash + "dry" + dash + "run")) << dash;
        EXPECT_TRUE(asks_for_dry_run(dash + "dry_run=1")) << dash;
        EXPECT_TRUE(asks_for_dry_run(dash + "n")) << dash;
        EXPECT_TRUE(asks_for_dry_run(dash + "vn")) << dash;
        EXPECT_FALSE(asks_for_dry_run(dash + dash + "vn")) << dash;
        EXPECT_FALSE(asks_for_dry_run("dry" + dash + "run")) << dash;
    }
}

// No option and no subcommand of any program of the suite asks for a dry
// run, wherever it is given; nor do values such as the manual pages give
// them, a negative number among them.
TEST(Options, NoOptionOfTheSuiteAsksForADryRun) {
    struct Program {
        std::string_view name;
        std::vector<std::string_view> args;
    };
    const Program programs[] = {
        {"korvel-domain-reparent",
         {"--domain", "--to-tenant", "--apply", "--confirm", "--skip-accounts", "audit", "--json", "--max"}},
        {"korvel-cell-ops",
         {"list",    "show",       "put",        "bind",     "unbind",   "route",     "audit",  "pauses",
          "pause",   "resume",     "--cell",     "--status", "--smtp",   "--https",   "--imap", "--pop3",
          "--sieve", "--download", "--capacity", "--yes",    "--domain", "--domains", "--secs", "--reason"}},
        {"korvel-dkim-rotate", {"show", "tick", "--domain", "--master-key-file", "--lifetime-secs", "--hold-secs"}},
        {"korvel-invite",
         {"new", "list", "show", "revoke", "reserved", "--domain", "--uses", "--days", "--quota-mb", "--note",
          "--tenant", "--code", "--id", "--yes"}},
        {"korvel-passwd", {"--password", "--password=secret"}},
        {"korvel-sieve-scan", {"--verbose", "-v"}},
        {"scripts/check-man-pages", {"--help"}},
        {"values",
         {"acme.example", "eu-1", "draining", "h:25", "https://mail.eu-1.example/", "t-other",
          "abcdefgh-jkmnpqrs-tuvwxyz2-3456789a", "300", "-5", "cutover", "/etc/foundationdb/korvel.key"}},
    };
    for (const Program& p : programs) {
        for (std::string_view arg : p.args) EXPECT_FALSE(asks_for_dry_run(arg)) << p.name << " " << arg;
    }
}

TEST(Options, DryRunRefusalNamesTheFirstAskingArgumentAsShown) {
    const auto refusal = [](std::vector<std::string> args) { return dry_run_refusal(Options(args), "prog", "sub"); };
    EXPECT_EQ(refusal({"sub", "--x", "--dry"}), std::nullopt);
    EXPECT_EQ(refusal({"sub", "--note", "--DRY_RUN=1", "-n"}),
              "prog sub has no dry run: --DRY_RUN=1 is refused and nothing was written.\n");
    EXPECT_EQ(refusal({"sub", "\u2014dry-run"}),
              "prog sub has no dry run: \u2014dry-run is refused and nothing was written.\n");
    // What does not show is shown escaped, so that the operator sees why.
    EXPECT_EQ(refusal({"sub", "--yes", "\u200b--dry-run\u00a0"}),
              "prog sub has no dry run: \\u{200b}--dry-run\\u{a0} is refused and nothing was written.\n");
    EXPECT_EQ(refusal({"sub", "--x", "-vn"}), "prog sub has no dry run: -vn is refused and nothing was written.\n");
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
