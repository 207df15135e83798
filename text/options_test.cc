#include "text/options.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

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

// The dry-run reading, class by class: each row of `asks` asks for a dry run
// and each row of `ignored` does not, so that a command that writes and has
// none never takes a request for an ignored argument, while the options and
// values it does take stay its own.
TEST(Options, WhatAsksForADryRun) {
    struct Class {
        std::string_view name;
        std::vector<std::string> asks;
        std::vector<std::string> ignored;
    };
    const Class classes[] = {
        {"the word, with any dashes and \"_\", letter case and value",
         {"--dry-run", "--dry-run=1", "--dry-run=true", "--dry-run=", "--dry-run=a=b", "--dryrun", "--dry_run",
          "-dry-run", "---dry-run", "--DRY-RUN", "--Dry_Run=no", "--d-r-y_r-u_n", "--dry-run-", "--_dryrun",
          "--dry-run=\x1b[2J\xff",  // the value is never looked at
          "--dry-run= x"},
         {"dry-run", "dryrun", "x--dry-run", "\xff--dry-run", "--dryrunx", "--dry-runs", "--no-dry-run", "--=dryrun",
          "--", "-", "", " ", "--dry.run", "--dry\xffrun", "~dry-run", "+dry-run", "/dry-run", "__dry_run",
          "--verbose", "--note=dry"}},
        {"\"n\" after the dashes, or in a group of one-letter options behind one dash",
         {"-n", "-N", "--n", "--N", "-n=1", "--n=", "-n_", "-nv", "-vn", "-nn", "-n1", "-1n", "-vNx", "-nv=1", "-vn=",
          "-n1=x",
          "-north"},  // another option's value written so asks too: "--note -north"
         {"n", "N", "nv", "-=n", "-x", "-v", "-vx1", "-5", "--nv", "--vn", "---nv", "-n-v", "-n_v", "-n.v", "-n\xff",
          "-nv\xff", "--north", "-north.example",
          "-m"}},  // "m" reads "rn" by its skeleton, never "n"
        {"characters that do not show, wherever they stand",
         {"--dry\u200brun", "--dry\u200d-run", "\u2060--dry-run", "\ufeff--dry-run", "--dry\u00adrun",
          "-\u200b-dry-run", "--dry-run\u200c", "-\u200bn", "-n\u200bv",
          "--dry-run\ufe0f",  // a variation selector, as an emoji keyboard leaves one
          "--dry-run\u034f", "\u115f--dry-run", "--dry\u3164run", "--dry-run\uffa0", "-\u17b4n", "--dry\u180b-run"},
         {"\u200b", "\ufe0f-", "dry\u200b-run"}},
        {"compatibility forms, as NFKC with case folding reads them",
         {"\uff0d\uff0d\uff44\uff52\uff59\uff0d\uff52\uff55\uff4e", "\uff0d\uff4e", "-\uff4e", "--\uff44ryrun",
          "--\uff24\uff32\uff39-RUN", "\u207b\u207bdry\u207brun", "\u208b\u208bdry\u208brun", "--dry\u207brun",
          "\ufe63n", "--dry-run\uff1d1", "--\u1d48ry-run"},
         {"\uff44ry-run", "\uff5e\uff5edry\uff5erun", "\uff0d\uff0d\uff56", "--\uff44ry\uff57all"}},
        {"a dash: any character Unicode's confusables take for a dash or the minus sign",
         {"\u2014dry-run", "\u2013dry-run", "\u2212dry-run", "-\u2013dry-run", "--dry\u2013run",
          "\u2212\u2212dry\u2212run",  // a page typeset with minus signs
          "\u2010\u2010dry\u2010run", "\u2011\u2011dry\u2011run=1", "\u2014dry\u2014run", "\u2014n", "\u2212n",
          "\u2010\u2010n", "\u2013nv",
          "\u2796\u2796dry-run", "\u02d7\u02d7dry\u02d7run", "\u2043\u2043dry-run", "--dry\u2043run",
          "\u2500\u2500dry-run",            // box drawing
          "\u30fc\u30fcdry\u30fcrun",       // the long-vowel mark an input method types for "-"
          "\u30a0dry-run", "\u4e00\u4e00n"},  // a double hyphen; CJK "one" reads as the long-vowel mark
         {"\u2014", "\u2014\u2014", "\u30fc", "dry\u2014run", "\u2022dry-run", "\u00b7\u00b7dry-run", "|n",
          "\u2e3a\u2e3avn"}},
        {"letters read by their skeleton",
         {"-\u0578",          // Armenian "ո" for "n"
          "-v\u0578",         //
          "--dr\u0443-run",   // Cyrillic "у"
          "--\u0455imulate",  // Cyrillic "ѕ"
          "--simu1ate"},
         {"-\xc3\xb1", "--dry-r\u00fan", "--\u0578v", "-\u043c"}},  // n with tilde; "ú"; Cyrillic "м"
        {"quotation marks and brackets around it, sentence punctuation behind it",
         {"\u201c--dry-run\u201d", "\"--dry-run\"", "'-n'", "`--dry-run`", "(--dry-run)", "--dry-run.",
          "--dry-run,", "--dry-run;", "--dry-run:", "(--dry-run).", "\u00ab--dry-run\u00bb", "[-n]",
          "\"--dry-run=1\"", "\u201c--dry-run", "--dry-run\u2019", "\u300c-n\u300d", "( --dry-run ),"},
         {"\"dry-run\"", "(n)", "'-'", "(--)", "--dry-run!", "--dry-run?", "-n.v", "\"--verbose\"", "--dry\"run"}},
        {"white space at the ends, and inside the long forms",
         {" --dry-run", "--dry-run ", "\t--dry-run\t", "\u00a0--dry-run", "--dry-run\u202f", "\u3000--dry-run\u2003",
          " \u200b --dry-run \u200b ", "\u00a0-n", "-n ", " -nv", "--dry run", "--dry\u00a0run", "-- dry-run",
          "--dry-run =1", "- - dry run", "--no act", "-- what if"},
         {"- n", "-- n", "-n v", "- new hires", "-  nv", "dry run", "\u00a0", "--drywall "}},
        {"abbreviations of --dry-run from --dry on",
         {"--dry", "--dry-", "--dry-r", "--dry-ru", "--DRY_R", "-dry", "--dry=run", "\u2014dry", "--dr\u0443"},
         {"--d", "--dr", "--dy", "--drywall", "--dry-rum", "--dryrn", "--dry-run-x"}},
        {"the words other tools use for a dry run",
         {"--simulate", "--no-act", "--just-print", "--recon", "--check", "--noop", "-WhatIf", "--what-if",
          "--CHECK", "--no_act=1", "-simulate", "\u2014noop", "'--check'"},
         {"simulate", "check", "--checksum", "--simulated", "--checks", "--what", "--recons", "--no", "--just",
          "--print", "--act", "-whatifs"}},
    };
    for (const Class& c : classes) {
        for (const std::string& arg : c.asks) {
            EXPECT_TRUE(asks_for_dry_run(arg)) << c.name << ": " << ::testing::PrintToString(arg);
        }
        for (const std::string& arg : c.ignored) {
            EXPECT_FALSE(asks_for_dry_run(arg)) << c.name << ": " << ::testing::PrintToString(arg);
        }
    }
}

// Each dash a pasted command line may carry in place of "-" counts as one,
// leading or inside the name: the dash punctuation characters, whatever the
// script, and the minus sign; what Unicode's confusables take for one of
// them; and the compatibility forms of any of these.
TEST(Options, EveryDashCounts) {
    const std::string_view dashes[] = {
        // Dash punctuation and the minus sign.
        "-", "\u058a", "\u05be", "\u1400", "\u1806", "\u2010", "\u2011", "\u2012", "\u2013", "\u2014", "\u2015",
        "\u2e17", "\u2e1a", "\u2e3a", "\u2e3b", "\u2e40", "\u2e5d", "\u301c", "\u3030", "\u30a0", "\ufe31", "\ufe32",
        "\ufe58", "\ufe63", "\uff0d", "\u2212", "\U00010ead",
        // Their look-alikes: modifier letter minus, Arabic full stop, hyphen
        // bullet, box drawing, heavy minus sign, Coptic letter, the
        // long-vowel mark and the ideographs and Hangul vowels that look like
        // it, the double hyphens' look-alike.
        "\u02d7", "\u06d4", "\u2043", "\u2500", "\u2501", "\u2796", "\u2cba", "\u30fc", "\u4e00", "\u2f00",
        "\u31d0", "\u3161", "\u1173", "\ua4ff",
        // Compatibility forms: superscript and subscript minus, small and
        // halfwidth forms.
        "\u207b", "\u208b", "\ufe63", "\uffda"};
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
// them, a negative number among them. The words other tools use for a dry
// run ask for one only because no program takes an option of that name:
// this is every program's every option.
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
    EXPECT_EQ(refusal({"sub", "--x", "--drywall"}), std::nullopt);
    EXPECT_EQ(refusal({"sub", "--note", "--DRY_RUN=1", "-n"}),
              "prog sub has no dry run: --DRY_RUN=1 is refused and nothing was written.\n");
    EXPECT_EQ(refusal({"sub", "\u2014dry-run"}),
              "prog sub has no dry run: \u2014dry-run is refused and nothing was written.\n");
    // What does not show is shown escaped, so that the operator sees why.
    EXPECT_EQ(refusal({"sub", "--yes", "\u200b--dry-run\u00a0"}),
              "prog sub has no dry run: \\u{200b}--dry-run\\u{a0} is refused and nothing was written.\n");
    EXPECT_EQ(refusal({"sub", "--x", "-vn"}), "prog sub has no dry run: -vn is refused and nothing was written.\n");
    // A program without subcommands is named alone.
    EXPECT_EQ(dry_run_refusal(Options({"a@b.example", "-n"}), "prog"),
              "prog has no dry run: -n is refused and nothing was written.\n");
    // Bytes a terminal would act on are escaped as every report escapes them.
    EXPECT_EQ(refusal({"sub", "--dry-run=\x1b[2J\tx\xff"}),
              "prog sub has no dry run: --dry-run=\\u{1b}[2J\\tx\\xff is refused and nothing was written.\n");
    EXPECT_EQ(dry_run_asked(Options({"a", "-n", "--dry-run"})), "-n");
    EXPECT_EQ(dry_run_asked(Options({"a", "--drywall"})), std::nullopt);
    EXPECT_EQ(dry_run_asked(Options({"a", "--drywall", "\u201c--dry\u201d", "-n"})), "\u201c--dry\u201d");
}

// A writing command takes its subcommand, its program's options and the
// argument right after one that takes a value, each judged where it stands.
TEST(Options, AWritersCommandLineReadsOneWay) {
    constexpr std::string_view with_value[] = {"--cell", "--note"};
    constexpr std::string_view alone[] = {"--yes"};
    const OptionNames options{with_value, alone};
    using K = LineFault::Kind;
    struct Case {
        std::vector<std::string> args;
        bool has_subcommand;
        std::optional<LineFault> fault;
    };
    const Case cases[] = {
        {{"put"}, true, std::nullopt},
        {{"put", "--cell", "eu-1", "--yes", "--note", "- new hires"}, true, std::nullopt},
        {{"put", "--note", "--capcity", "--cell", "eu-1"}, true, std::nullopt},  // no option: a value
        {{"put", "--note", "put"}, true, std::nullopt},                           // the subcommand's word
        {{"put", "--note", "", "--cell", "-n1"}, true, std::nullopt},
        {{"put", "--yes", "--cell", "eu-1", "--yes"}, true, std::nullopt},  // a lone option may repeat
        {{"--cell", "eu-1", "--yes"}, false, std::nullopt},
        // An argument that is neither the subcommand, an option nor a value.
        {{"put", "--cell", "eu-1", "--capcity", "3"}, true, LineFault{K::NotTaken, "--capcity"}},
        {{"put", "--yes", "eu-1"}, true, LineFault{K::NotTaken, "eu-1"}},  // --yes takes no value
        {{"put", "put"}, true, LineFault{K::NotTaken, "put"}},
        {{"put", ""}, true, LineFault{K::NotTaken, ""}},
        {{"put", "--cell=eu-1"}, true, LineFault{K::NotTaken, "--cell=eu-1"}},
        {{"put", "--YES"}, true, LineFault{K::NotTaken, "--YES"}},
        {{"put", "--yes --cell"}, true, LineFault{K::NotTaken, "--yes --cell"}},
        {{"put", "a", "b"}, true, LineFault{K::NotTaken, "a"}},
        {{"put", "--cell", "eu-1"}, false, LineFault{K::NotTaken, "put"}},  // no subcommand: judged too
        // An option that takes a value, given last.
        {{"put", "--cell"}, true, LineFault{K::NoValue, "--cell"}},
        {{"put", "--cell", "eu-1", "--yes", "--note"}, true, LineFault{K::NoValue, "--note"}},
        {{"--note"}, false, LineFault{K::NoValue, "--note"}},
        // A value that is an option of the program.
        {{"put", "--cell", "--note", "x"}, true, LineFault{K::ValueIsOption, "--note", "--cell"}},
        {{"put", "--note", "--yes"}, true, LineFault{K::ValueIsOption, "--yes", "--note"}},
        {{"put", "--note", "--cell", "--cell", "eu-1"}, true, LineFault{K::ValueIsOption, "--cell", "--note"}},
        {{"put", "--cell", "--cell"}, true, LineFault{K::ValueIsOption, "--cell", "--cell"}},
        // An option with a value given twice, whatever the values.
        {{"put", "--cell", "eu-1", "--cell", "eu-2"}, true, LineFault{K::GivenTwice, "--cell"}},
        {{"put", "--cell", "eu-1", "--yes", "--cell", "eu-1"}, true, LineFault{K::GivenTwice, "--cell"}},
        {{"put", "--cell", "eu-1", "--cell"}, true, LineFault{K::GivenTwice, "--cell"}},
        // The first fault front to back is the one named.
        {{"put", "stray", "--cell"}, true, LineFault{K::NotTaken, "stray"}},
        {{"put", "--cell", "--yes", "stray"}, true, LineFault{K::ValueIsOption, "--yes", "--cell"}},
    };
    for (const Case& c : cases) {
        const Options args(c.args);
        EXPECT_EQ(writer_line_fault(args, c.has_subcommand, options), c.fault) << ::testing::PrintToString(c.args);
    }

    // Each refusal names the argument quoted as values are, so that an empty
    // argument, one holding a space or a control character shows.
    const std::pair<std::vector<std::string>, std::string> refusals[] = {
        {{"put", "--cell", "a", "--dry-run --verbose"},
         "prog put does not take \"--dry-run --verbose\"; nothing was written.\n"},
        {{"put", "x\x1b[2J"}, "prog put does not take \"x\\u{1b}[2J\"; nothing was written.\n"},
        {{"put", "--cell", "a", "--note"}, "prog put needs a value after \"--note\"; nothing was written.\n"},
        {{"put", "--cell", "--yes"},
         "prog put needs a value after \"--cell\", not the option \"--yes\"; nothing was written.\n"},
        {{"put", "--note", "a", "--note", "b"}, "prog put takes \"--note\" once; nothing was written.\n"},
    };
    for (const auto& [args, line] : refusals) {
        EXPECT_EQ(writer_line_refusal(Options(args), "prog put", true, options), line);
    }
    EXPECT_EQ(writer_line_refusal(Options({"", "x"}), "prog --apply", false, options),
              "prog --apply does not take \"\"; nothing was written.\n");
    EXPECT_EQ(writer_line_refusal(Options({"put", "--yes", "--yes"}), "prog put", true, options), std::nullopt);
}

// Once a writer's command line reads one way, the scanner's look-ups give
// what that reading gives, over every line of a few words.
TEST(Options, AWritersLookUpsAreItsReading) {
    constexpr std::string_view with_value[] = {"--cell", "--note"};
    constexpr std::string_view alone[] = {"--yes"};
    const OptionNames options{with_value, alone};
    const std::vector<std::string> words = {"--cell", "--note", "--yes", "eu-1", "-x"};
    std::size_t lines_read = 0;
    for (std::size_t length = 0; length <= 5; ++length) {
        std::vector<std::size_t> pick(length, 0);
        for (bool more = true; more;) {
            std::vector<std::string> args = {"put"};
            for (const std::size_t w : pick) args.push_back(words[w]);
            const Options line(args);
            if (!writer_line_fault(line, true, options)) {
                ++lines_read;
                // Read front to back, as getopt does.
                std::map<std::string, std::string> values;
                bool yes = false;
                for (std::size_t i = 1; i < args.size(); ++i) {
                    if (args[i] == "--yes") {
                        yes = true;
                    } else {
                        values[args[i]] = args[i + 1];
                        ++i;
                    }
                }
                for (const std::string_view name : with_value) {
                    const auto found = values.find(std::string(name));
                    const std::optional<std::string> expected =
                        found == values.end() ? std::nullopt : std::optional(found->second);
                    EXPECT_EQ(line.value(name), expected) << ::testing::PrintToString(args);
                }
                EXPECT_EQ(line.flag("--yes"), yes) << ::testing::PrintToString(args);
            }
            more = false;
            for (std::size_t i = 0; i < length && !more; ++i) {
                more = ++pick[i] < words.size();
                if (!more) pick[i] = 0;
            }
        }
    }
    EXPECT_GT(lines_read, 0u);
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
