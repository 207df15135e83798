// korvel-invite's command line, end to end: usage errors and refusals happen
// before the store is touched, and `reserved` never touches it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/scoped_env.h"
#include "tools/tests/invite_support.h"

namespace korvel::invite_test {
namespace {

TEST(InviteCommandLine, UsageTextIsExact) {
    EXPECT_EQ(kUsage.size(), 465u);
}

TEST(InviteCommandLine, RefusalsStopBeforeTheStoreIsTouched) {
    // No cluster file: a run that reached the store would end in "Error: ".
    testing::ScopedEnv cluster("FDB_CLUSTER_FILE", "/nonexistent/korvel-invite-test.cluster");
    struct Case {
        std::vector<std::string> args;
        std::string err;
        int status;
    };
    const std::string new_usage = "new requires --domain\n" + kUsage;
    const std::string show_usage = "show requires --code\n" + kUsage;
    const std::string revoke_usage = "revoke requires --code or --id\n" + kUsage;
    const std::string no_yes = "revoke would permanently delete this invite; re-run with --yes\n";
    auto number = [](const std::string& option, const std::string& quoted) {
        return option + " must be a number, got " + quoted + "\n";
    };
    auto not_taken = [](const std::string& subcommand, const std::string& quoted) {
        return "korvel-invite " + subcommand + " does not take " + quoted + "; nothing was written.\n" + kUsage;
    };
    auto no_value = [](const std::string& subcommand, const std::string& what) {
        return "korvel-invite " + subcommand + " needs a value after " + what + "; nothing was written.\n" + kUsage;
    };
    const std::vector<std::string> mk = {"new", "--domain", "a.example"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> all = mk;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const Case cases[] = {
        // The subcommand: exactly one of the five words, first.
        {{}, kUsage, 2},
        {{"NEW", "--domain", "a.example"}, kUsage, 2},
        {{"List"}, kUsage, 2},
        {{"--domain", "a.example", "new"}, kUsage, 2},
        {{"-n", "new", "--domain", "a.example"}, kUsage, 2},
        {{"--dry-run", "revoke", "--code", "a", "--yes"}, kUsage, 2},
        {{"help"}, kUsage, 2},
        {{"lists"}, kUsage, 2},
        {{""}, kUsage, 2},
        // new
        {{"new"}, new_usage, 2},
        {{"new", "--domain"}, no_value("new", "\"--domain\""), 2},
        {{"new", "--uses", "3", "--domain"}, no_value("new", "\"--domain\""), 2},
        // An option misspelt is refused as an argument `new` does not take.
        {{"new", "--Domain", "a.example"}, not_taken("new", "\"--Domain\""), 2},
        // A domain of nothing but white space is no domain.
        {{"new", "--domain", ""}, new_usage, 2},
        {{"new", "--domain", " \t\n\u00a0\u3000"}, new_usage, 2},
        {with({"--uses", "0"}), "--uses must be at least 1\n", 2},
        {with({"--uses", "+0", "--days", "x"}), "--uses must be at least 1\n", 2},
        {with({"--uses", "-1"}), number("--uses", "\"-1\""), 2},
        {with({"--uses", "1.5"}), number("--uses", "\"1.5\""), 2},
        {with({"--uses", ""}), number("--uses", "\"\""), 2},
        {with({"--uses", "+"}), number("--uses", "\"+\""), 2},
        {with({"--uses", "-"}), number("--uses", "\"-\""), 2},
        {with({"--uses", "++1"}), number("--uses", "\"++1\""), 2},
        {with({"--uses", " 1"}), number("--uses", "\" 1\""), 2},
        {with({"--uses", "1e3"}), number("--uses", "\"1e3\""), 2},
        {with({"--uses", "\u0663"}), number("--uses", "\"\u0663\""), 2},
        {with({"--uses", "18446744073709551616"}), number("--uses", "\"18446744073709551616\""), 2},
        // The count is kept in 32 bits: a larger one is refused, not cut.
        {with({"--uses", "4294967296"}), number("--uses", "\"4294967296\""), 2},
        {with({"--uses", "18446744073709551615"}), number("--uses", "\"18446744073709551615\""), 2},
        {with({"--uses", "2", "--uses", "2"}),
         "korvel-invite new takes \"--uses\" once; nothing was written.\n" + kUsage, 2},
        {with({"--days", "x\t\"y\""}), number("--days", "\"x\\t\\\"y\\\"\""), 2},
        {with({"--days", "-0"}), number("--days", "\"-0\""), 2},
        // An expiry beyond a signed 64-bit count of seconds is refused.
        {with({"--days", "106751991167300"}), number("--days", "\"106751991167300\""), 2},
        {with({"--days", "18446744073709551615"}), number("--days", "\"18446744073709551615\""), 2},
        {with({"--days", "1", "--quota-mb", "1MB"}), number("--quota-mb", "\"1MB\""), 2},
        {with({"--days", "bad", "--quota-mb", "bad"}), number("--days", "\"bad\""), 2},
        {with({"--uses", "bad", "--days", "bad"}), number("--uses", "\"bad\""), 2},
        // show
        {{"show"}, show_usage, 2},
        {{"show", "--code"}, show_usage, 2},
        {{"show", "--id", "abcdef"}, show_usage, 2},
        // revoke, in the order of its checks
        {{"revoke"}, revoke_usage, 2},
        {{"revoke", "--yes"}, revoke_usage, 2},
        {{"revoke", "--code"}, no_value("revoke", "\"--code\""), 2},
        {{"revoke", "--id", "abcdef", "--yes", "--code"}, no_value("revoke", "\"--code\""), 2},
        {{"revoke", "--code", "--id", "abcdef", "--yes"}, no_value("revoke", "\"--code\", not the option \"--id\""), 2},
        {{"revoke", "--code", "a", "--id", "b"}, "give --code or --id, not both\n", 2},
        {{"revoke", "--code", "a", "--id", "b", "--yes"}, "give --code or --id, not both\n", 2},
        {{"revoke", "--code", "a"}, no_yes, 1},
        {{"revoke", "--id", "abcdef"}, no_yes, 1},
        {{"revoke", "--id", "abcdef", "--YES"}, not_taken("revoke", "\"--YES\""), 2},
        {{"revoke", "--id", "abcdef", "yes"}, not_taken("revoke", "\"yes\""), 2},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += "[" + a + "]";
        auto run = invite(c.args);
        if (c.status < 0) {
            // Went on to the store, which is not there.
            EXPECT_EQ(run.err.rfind("Error: ", 0), 0u) << shown << run.err;
            EXPECT_EQ(run.status, 1) << shown;
            continue;
        }
        EXPECT_EQ(run.out, "") << shown;
        EXPECT_EQ(run.err, c.err) << shown;
        EXPECT_EQ(run.status, c.status) << shown;
    }
}

TEST(InviteCommandLine, ReservedNeedsNoStore) {
    testing::ScopedEnv cluster("FDB_CLUSTER_FILE", "/nonexistent/korvel-invite-test.cluster");
    const std::string list =
        "local parts a signup can never claim:\n"
        "  postmaster\n  hostmaster\n  webmaster\n  abuse\n  noc\n  security\n  usenet\n  news\n"
        "  uucp\n  ftp\n  www\n  info\n  marketing\n  sales\n  support\n  admin\n  administrator\n"
        "  root\n  dmarc\n  dkim\n  spf\n  tls-report\n  mailer-daemon\n  mailerdaemon\n  daemon\n"
        "  noreply\n  no-reply\n  donotreply\n  do-not-reply\n  bounces\n  bounce\n  null\n  nobody\n"
        "  system\n  help\n  billing\n  legal\n  privacy\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"reserved"}, {"reserved", "--code"}, {"reserved", "extra", "--yes"}}) {
        auto run = invite(args);
        EXPECT_EQ(run.out, list);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 0);
    }
}

TEST(InviteCommandLine, StoreFailuresEndWithTheErrorsDebugForm) {
    testing::ScopedEnv cluster("FDB_CLUSTER_FILE", "/nonexistent/korvel-invite-test.cluster");
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"list"}, ""},
        {{"show", "--code", "x"}, ""},
        {{"revoke", "--code", "x", "--yes"}, ""},
        {{"revoke", "--id", "x", "--yes"}, ""},
        {{"new", "--domain", "a.example", "--tenant", "t"}, ""},
    };
    for (const Case& c : cases) {
        auto run = invite(c.args);
        EXPECT_EQ(run.out, c.out) << c.args[0];
        EXPECT_EQ(run.err, "Error: Fdb(\"FdbError { error_code: 1515 }\")\n") << c.args[0];
        EXPECT_EQ(run.status, 1) << c.args[0];
    }
}

TEST(InviteCommandLine, ArgumentsThatAreNotUtf8AreFatal) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list", "\xff"}, {"\xc3"}, {"reserved", "\xed\xa0\x80"}}) {
        auto run = invite(args);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.status, 101);
    }
}

}  // namespace
}  // namespace korvel::invite_test
