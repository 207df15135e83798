// korvel-cell-ops's command line, end to end: every check runs, in its order,
// before the store is touched, and a refused run writes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/cellops/test_support.h"

namespace korvel::cellops {
namespace {

// Compared byte for byte with standard error whenever the subcommand is missing, unknown, miscased
// or not first, or a required option is absent, so any change to the program's usage text must be
// copied here too.
const std::string kUsageText =
    "usage:\n"
    "  korvel-cell-ops list\n"
    "  korvel-cell-ops show  --cell <id>\n"
    "  korvel-cell-ops put   --cell <id> [--status active|draining|down]\n"
    "                        [--smtp h:25] [--https URL] [--imap h:143] [--pop3 h:110]\n"
    "                        [--sieve h:4190] [--download h:8081] [--capacity N] [--yes]\n"
    "  korvel-cell-ops bind  --domain <name> --cell <id> --yes\n"
    "  korvel-cell-ops unbind --domain <name> --yes\n"
    "  korvel-cell-ops route --domain <name>\n"
    "  korvel-cell-ops audit --domains acme.example,globex.example\n"
    "  korvel-cell-ops pauses\n"
    "  korvel-cell-ops pause  --domain <name> --secs N --reason <why> --yes\n"
    "  korvel-cell-ops resume --domain <name>\n"
    "\n"
    "pause holds a domain's WRITES still on this cell (reads keep working)\n"
    "for a bounded window. It is the cutover step of a tenant move, and it\n"
    "LIFTS ITSELF when the window ends even if nothing lifts it.\n"
    "\n"
    "bind MOVES a domain's mail: the named cell begins serving it and the\n"
    "previous owner stops. Reversible, but not invisible.\n";

// The argument is the value as the program quotes it, quotes and escapes included: "--secs 5s"
// expects (got "5s"), and a tab inside the value appears as the two characters \t.
std::string secs_message(const std::string& quoted) {
    return "--secs must be a positive number of seconds (got " + quoted + ")\n";
}
std::string status_message(const std::string& quoted) {
    return "--status must be one of: active, draining, down (got " + quoted + ")\n";
}
std::string capacity_message(const std::string& quoted) {
    return "--capacity must be a whole number of mailboxes (got " + quoted + ")\n";
}
// The notice pause prints with status 1 when --yes is missing. The seconds shown are the parsed
// window: 60 when --secs is omitted, and 300 for "+300".
std::string pause_notice(const std::string& domain, const std::string& secs) {
    return "pause REFUSES WRITES for " + domain + " on this cell for " + secs +
           "s.\n\nReads keep working; senders get a temporary failure and retry, so no mail is lost. It lifts "
           "itself when the window ends.\n\nRe-run with --yes.\n";
}
std::string bind_notice(const std::string& domain, const std::string& cell) {
    return "About to bind " + domain + " to cell " + cell +
           ".\nFrom the moment this commits, that cell serves the domain's mail and\n"
           "the previous owner FENCES it — it stops serving mailboxes whose data\n"
           "it still holds. Nothing is deleted and binding it back reverses it.\n"
           "Re-run with --yes to proceed.\n";
}
std::string unbind_notice(const std::string& domain) {
    return "About to UNBIND " + domain +
           ".\nThe domain will then belong to no cell, and on a cell with peers an\n"
           "unbound domain is REFUSED by every protocol surface — this is for a\n"
           "domain leaving the platform, not for moving one. To MOVE a domain,\n"
           "`bind` it to the new cell instead: that is one atomic change with no\n"
           "window in which nobody owns it.\n"
           "Re-run with --yes to proceed.\n";
}
// Expected when KORVEL_CELL_ID is unset, set to an empty string, or set to bytes that are not
// valid UTF-8 such as "eu-\xff".
const std::string kCellIdMessage =
    "KORVEL_CELL_ID is not set. Run this on a cell, with its environment:\n"
    "  set -a; . /etc/vostrane/zidarud.env; set +a; korvel-cell-ops ...\n";
// Printed only when --reason is absent. An empty --reason passes this check and gets as far as the
// confirmation notice.
const std::string kReasonMessage =
    "pause needs --reason. It is the only explanation anyone finds in a log at three in the morning, and it "
    "reaches the operator who has to decide whether to lift it.\n";

// Each case must print nothing on standard output, print its expected refusal and exit with its
// status. The case order also shows which check wins. Usage comes before the cell-id check:
// "bogus" with no id gives usage. --secs comes before --status. The confirmation notice comes
// before the cell-id check: bind without --yes and with no id still gets bind_notice. For bind a
// bad --status beats the notice, but for pause the notice wins.
TEST(CellOpsCommandLine, RefusalsComeInOrderAndWriteNothing) {
    // env maps a variable to a value, or to nullopt for an unset variable. status 2 marks a
    // command-line refusal and 1 marks a confirmation notice.
    struct Case {
        std::vector<std::string> args;
        test::Env env;
        std::string err;
        int status;
    };
    // A value at the very end, as in "show --cell", counts as absent and gives usage. An option of
    // the wrong name, such as --domains for route, counts as absent too. "100000000000000000000"
    // overflows 64 bits and is refused as --secs.
    const Case cases[] = {
        // The subcommand.
        {{}, {}, kUsageText, 2},
        {{"LIST"}, {}, kUsageText, 2},
        {{"Route", "--domain", "a.example"}, {}, kUsageText, 2},
        {{"help"}, {}, kUsageText, 2},
        {{"--cell", "c", "show"}, {}, kUsageText, 2},
        {{"--dry-run", "put", "--cell", "c"}, {}, kUsageText, 2},
        {{"-n"}, {}, kUsageText, 2},
        {{"list"}, {{"KORVEL_CELL_ID", std::nullopt}}, kCellIdMessage, 2},
        {{"bogus"}, {{"KORVEL_CELL_ID", std::nullopt}}, kUsageText, 2},
        // Required options, a value given last counting as absent.
        {{"show"}, {}, kUsageText, 2},
        {{"show", "--cell"}, {}, kUsageText, 2},
        {{"put", "--domain", "c"}, {}, kUsageText, 2},
        {{"bind", "--cell", "c", "--yes"}, {}, kUsageText, 2},
        {{"bind", "--domain", "a.example", "--yes"}, {}, kUsageText, 2},
        {{"unbind", "--yes"}, {}, kUsageText, 2},
        {{"route"}, {}, kUsageText, 2},
        {{"route", "--domains", "a.example"}, {}, kUsageText, 2},
        {{"pause", "--reason", "r", "--yes"}, {}, kUsageText, 2},
        {{"resume", "--cell", "a.example"}, {}, kUsageText, 2},
        {{"audit", "--domain", "a.example"}, {}, kUsageText, 2},
        {{"audit", "--domains"}, {}, kUsageText, 2},
        {{"show", "--secs", "0"}, {}, kUsageText, 2},
        // --secs, for every subcommand.
        {{"list", "--secs", "0"}, {}, secs_message("\"0\""), 2},
        {{"list", "--secs", "-5"}, {}, secs_message("\"-5\""), 2},
        {{"list", "--secs", " 5"}, {}, secs_message("\" 5\""), 2},
        {{"list", "--secs", "5s"}, {}, secs_message("\"5s\""), 2},
        {{"list", "--secs", ""}, {}, secs_message("\"\""), 2},
        {{"list", "--secs", "+"}, {}, secs_message("\"+\""), 2},
        {{"list", "--secs", "\"\t\\"}, {}, secs_message("\"\\\"\\t\\\\\""), 2},
        {{"list", "--secs", "100000000000000000000"}, {}, secs_message("\"100000000000000000000\""), 2},
        {{"list", "--secs", "0", "--status", "x"}, {}, secs_message("\"0\""), 2},
        // pause: ceiling, reason, confirmation.
        {{"pause", "--domain", "a.example", "--secs", "301", "--reason", "r", "--yes"},
         {},
         "--secs 301 exceeds the 300s maximum a write-pause may be set for. That ceiling is the bound the gate asks "
         "for; it is not a default to raise.\n",
         2},
        {{"pause", "--domain", "a.example", "--secs", "0", "--reason", "r"}, {}, secs_message("\"0\""), 2},
        {{"pause", "--domain", "a.example", "--secs", "300"}, {}, kReasonMessage, 2},
        {{"pause", "--domain", "a.example", "--yes", "--reason"}, {},
         "korvel-cell-ops pause needs a value after \"--reason\"; nothing was written.\n" + kUsageText, 2},
        {{"pause", "--domain", "a.example", "--reason", "r"}, {}, pause_notice("a.example", "60"), 1},
        {{"pause", "--domain", " A.Example", "--secs", "+300", "--reason", ""}, {}, pause_notice("\\u{20}A.Example", "300"), 1},
        {{"pause", "--domain", "a.example", "--reason", "r", "--status", "x"}, {}, pause_notice("a.example", "60"), 1},
        {{"pause", "--domain", "a.example", "--reason", "r"}, {{"KORVEL_CELL_ID", ""}}, pause_notice("a.example", "60"), 1},
        // --status and --capacity, for every subcommand.
        {{"list", "--status", "Active"}, {}, status_message("\"Active\""), 2},
        {{"list", "--status", "active "}, {}, status_message("\"active \""), 2},
        {{"list", "--status", ""}, {}, status_message("\"\""), 2},
        {{"route", "--domain", "a.example", "--status", "up", "--capacity", "x"}, {}, status_message("\"up\""), 2},
        {{"list", "--capacity", "-1"}, {}, capacity_message("\"-1\""), 2},
        {{"list", "--capacity", "1.5"}, {}, capacity_message("\"1.5\""), 2},
        {{"list", "--capacity", ""}, {}, capacity_message("\"\""), 2},
        {{"list", "--capacity", "18446744073709551616"}, {}, capacity_message("\"18446744073709551616\""), 2},
        // bind and unbind without --yes; the status check comes first.
        {{"bind", "--domain", "a.example", "--cell", "eu-2", "--status", "bogus"}, {}, status_message("\"bogus\""), 2},
        {{"bind", "--domain", "A.example", "--cell", " eu-2"}, {}, bind_notice("A.example", "\\u{20}eu-2"), 1},
        {{"bind", "--domain", "a.example", "--cell", "eu-2"}, {{"KORVEL_CELL_ID", std::nullopt}},
         bind_notice("a.example", "eu-2"), 1},
        {{"unbind", "--domain", "a.example"}, {}, unbind_notice("a.example"), 1},
        // KORVEL_CELL_ID.
        {{"list"}, {{"KORVEL_CELL_ID", ""}}, kCellIdMessage, 2},
        {{"route", "--domain", "a.example"}, {{"KORVEL_CELL_ID", "eu-\xff"}}, kCellIdMessage, 2},
        {{"bind", "--domain", "a.example", "--cell", "eu-2", "--yes"}, {{"KORVEL_CELL_ID", std::nullopt}},
         kCellIdMessage, 2},
        // Arguments that are not text.
        {{"list", "\xff"}, {}, "korvel-cell-ops: every argument must be valid UTF-8\n", 2},
        {{"bind", "--domain", "a\xc3", "--cell", "eu-2", "--yes"}, {}, "korvel-cell-ops: every argument must be valid UTF-8\n", 2},
    };
    // One store serves every case, so the single emptiness check at the end covers all of them. A
    // write by any case would show up there.
    testing::FreshStore store;
    for (const Case& c : cases) {
        const auto run = test::run(c.args, c.env);
        // Printed with each failed expectation so the failing case can be told apart from the
        // rest.
        const std::string trace = ::testing::PrintToString(c.args);
        EXPECT_EQ(run.err, c.err) << trace;
        EXPECT_EQ(run.out, "") << trace;
        EXPECT_EQ(run.status, c.status) << trace;
    }
    // The "writes nothing" half of the test: after every refusal above, the store holds no keys at
    // all.
    EXPECT_TRUE(store.dump().empty());
}

// Options the chosen subcommand does not use are only syntax-checked. list accepts --secs 301,
// because the 300 s ceiling is checked for pause alone. It also ignores --bogus and a stray
// positional "list". Values keep their 64-bit range: --secs 18446744073709551615 (2^64 - 1)
// passes, while 18446744073709551616 is refused for --capacity.
TEST(CellOpsCommandLine, AcceptedForms) {
    struct Case {
        std::vector<std::string> args;
        test::Env env;
        std::string out;
        int status;
    };
    // What list prints on a store with no cell records, which is how each FreshStore starts.
    const std::string single = "no cells registered (single-cell deployment; every route is local)\n";
    // "--cell --domain x" makes "--domain" the cell id, and of two --cell options the first is
    // used. An unparsable or overflowing KORVEL_CELL_SERVING_STALENESS_SECS leaves the route
    // answer unchanged. In audit, "" and "," both yield zero names checked.
    const Case cases[] = {
        // Checks that hold for pause only, and options nobody reads.
        {{"list", "--secs", "301", "--capacity", "0", "--status", "down", "--bogus"}, {}, single, 0},
        {{"list", "--secs", "+5", "--capacity", "+007", "list"}, {}, single, 0},
        {{"list", "--secs", "18446744073709551615"}, {}, single, 0},
        // An option's value is the next argument, whatever it is.
        {{"show", "--cell", "--domain", "x"}, {}, "no such cell: --domain\n", 1},
        {{"show", "--cell", "a", "--cell", "b"}, {}, "no such cell: a\n", 1},
        // A blank cell id is accepted and used as set.
        {{"pauses"}, {{"KORVEL_CELL_ID", " "}}, "no write-pause is in force on \\u{20}\n", 0},
        {{"route", "--domain", "a.example"}, {{"KORVEL_CELL_ID", "ü cell"}}, "a.example: LOCAL (ü cell)\n", 0},
        // A bad staleness value silently gives the default.
        {{"route", "--domain", "a.example"}, {{"KORVEL_CELL_SERVING_STALENESS_SECS", "six hours"}},
         "a.example: LOCAL (eu-1)\n", 0},
        {{"route", "--domain", "a.example"}, {{"KORVEL_CELL_SERVING_STALENESS_SECS", "99999999999999999999"}},
         "a.example: LOCAL (eu-1)\n", 0},
        {{"audit", "--domains", ""}, {}, "checked=0 peers=0 map_age=- never_synced=false\n"
                                         "no fenced domains: every name checked is still ours to serve\n", 0},
        {{"audit", "--domains", ","}, {}, "checked=0 peers=0 map_age=- never_synced=false\n"
                                          "no fenced domains: every name checked is still ours to serve\n", 0},
    };
    testing::FreshStore store;
    for (const Case& c : cases) {
        const auto run = test::run(c.args, c.env);
        const std::string trace = ::testing::PrintToString(c.args);
        EXPECT_EQ(run.out, c.out) << trace;
        EXPECT_EQ(run.err, "") << trace;
        EXPECT_EQ(run.status, c.status) << trace;
    }
    // Accepted runs here only read: list, show, pauses, route and audit leave the store empty.
    EXPECT_TRUE(store.dump().empty());
}

// --yes is honoured after an option this subcommand never reads. "-" is taken as the value of
// --reason rather than as a flag, so --yes is not swallowed.
TEST(CellOpsCommandLine, YesCountsWhereverItStands) {
    testing::FreshStore store;
    const auto run = test::run({"unbind", "--domain", "x.example", "--reason", "-", "--yes"});
    // Unbinding a domain that was never bound still commits a deleted binding at epoch 1. This
    // keeps a peer's older live copy from restoring the name.
    EXPECT_EQ(run.out,
              "x.example: was not bound here; wrote a tombstone at epoch 1 anyway, so a peer's copy cannot bring it "
              "back\n");
    EXPECT_EQ(run.status, 0) << run.err;
    // The tombstone is a stored binding with deleted set and an empty cell, not an absent key.
    auto tombstone = test::binding(store, "x.example");
    ASSERT_TRUE(tombstone);
    EXPECT_TRUE(tombstone->deleted);
    EXPECT_EQ(tombstone->cell, "");
}

TEST(CellOpsCommandLine, AClusterThatCannotBeOpenedIsAnError) {
    testing::FreshStore store;
    // The cluster file path names a directory that does not exist, so the database cannot be
    // opened.
    const auto run = test::run({"list"}, {{"FDB_CLUSTER_FILE", store.dir() + "/absent/fdb.cluster"}});
    EXPECT_EQ(run.out, "");
    // The database error is passed through as the program formats it, with exit status 1 rather
    // than a command-line refusal's 2.
    EXPECT_EQ(run.err, "Error: Fdb(\"FdbError { error_code: 1515 }\")\n");
    EXPECT_EQ(run.status, 1);
}

}  // namespace
}  // namespace korvel::cellops
