// korvel-domain-reparent's command line, end to end: every check happens
// before the cluster is touched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demo/deployment.h"
#include "testing/store_fixture.h"
#include "tools/reparent/command_line.h"
#include "tools/reparent/test_support.h"

namespace korvel::reparent {
namespace {

const std::string kUsageTail =
    "\n"
    "  --domain <name>       the domain to move\n"
    "  --to-tenant <id|name> the tenant to move it TO\n"
    "  --apply               perform the move (default is a dry run)\n"
    "  --confirm <name>      must equal --domain; required with --apply\n"
    "  --skip-accounts       move the domain but leave account domainIds\n"
    "                        alone (they will still point at nothing)\n"
    "\n"
    "  audit [--json] [--max N]\n"
    "                        read-only: accounts whose domainId names no\n"
    "                        domain, and accounts in a different tenant\n"
    "                        from the domain they belong to\n"
    "\n"
    "Carries the domain's custom DNS records, SOA serial, audit trail and\n"
    "key material. Key material is SEALED to its tenant and is RE-SEALED\n"
    "here, so a domain that has keys needs KORVEL_DNS_MASTER_KEY_FILE.\n"
    "Mailboxes are never moved — see korvel-tenantmove for that.\n";

std::string usage(const std::string& message) {
    return "korvel-domain-reparent: " + message + "\n" + kUsageTail;
}

TEST(ReparentCommandLine, UsageErrorsStopBeforeTheClusterIsOpened) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string max = usage("--max must be a positive number of accounts");
    const std::string no_domain = usage("--domain is required (or run `audit`)");
    const std::string bad_domain = usage("--domain must be a domain name");
    const std::string no_tenant = usage("--to-tenant is required: the tenant id (or name) to move it to");
    const std::string empty_tenant = usage("--to-tenant must not be empty");
    const std::string move = "--domain a.com --to-tenant t1";
    const Case cases[] = {
        {{}, no_domain},
        {{"audit", "--max", "0"}, max},
        {{"audit", "--max", "-5"}, max},
        {{"audit", "--max", "1x"}, max},
        {{"audit", "--max", "++7"}, max},
        {{"audit", "--max", " 7"}, max},
        {{"audit", "--max", "+"}, max},
        {{"audit", "--max", "18446744073709551616"}, max},
        {{"--domain", "a.com", "--to-tenant", "t1", "--max", "0"}, max},
        {{"--to-tenant", "t1"}, no_domain},
        {{"--to-tenant", "t1", "--domain"}, no_domain},
        {{"--domain", "example", "--to-tenant", "t1"}, bad_domain},
        {{"--domain", " \t ", "--to-tenant", "t1"}, bad_domain},
        {{"--domain", "a.com"}, no_tenant},
        {{"--domain", "a.com", "--to-tenant"}, no_tenant},
        {{"--domain", "a.com", "--to-tenant", "\u3000 "}, empty_tenant},
        {{"--domain", "--to-tenant", "t1"}, bad_domain},  // the domain is "--to-tenant"
        {{"--json", "audit"}, no_domain},
    };
    // A cluster file that does not exist: any attempt to open it would show.
    testing::FreshStore store;
    const std::string absent = store.dir() + "/absent.cluster";
    for (const Case& c : cases) {
        auto run = test::run(c.args, {{"FDB_CLUSTER_FILE", absent}});
        EXPECT_EQ(run.err, c.err) << ::testing::PrintToString(c.args);
        EXPECT_EQ(run.out, "") << ::testing::PrintToString(c.args);
        EXPECT_EQ(run.status, 2) << ::testing::PrintToString(c.args);
    }
}

TEST(ReparentCommandLine, MaxAcceptsAPlusAndLeadingZeros) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {{"+7", 7},
                          {"007", 7},
                          {"18446744073709551615", 18446744073709551615u},
                          {"0", std::nullopt},
                          {"", std::nullopt},
                          {"7 ", std::nullopt},
                          {"0x10", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(parse_max(c.text), c.value) << c.text;
}

TEST(ReparentCommandLine, ConfirmationIsCheckedOnlyWithApply) {
    testing::FreshStore store;
    struct Case {
        std::vector<std::string> args;
        std::string err;
        int status;
    };
    const std::string apply_needs =
        "--apply needs --confirm example.com.\n\n"
        "A reparent moves a domain's DNS zone, its key material and its\n"
        "audit trail between tenants. It is reversible by moving it back,\n"
        "but it is not invisible: between the survey and the flip, custom\n"
        "records and signing keys change hands.\n";
    const std::string not_registered = "no domain \"example.com\" is registered on this cell.\n";
    const Case cases[] = {
        {{"--domain", " Example.COM ", "--to-tenant", "t1", "--apply"}, apply_needs, 2},
        {{"--domain", "example.com", "--to-tenant", "t1", "--apply", "--confirm"},
         "korvel-domain-reparent --apply needs a value after \"--confirm\"; nothing was written.\n" + kUsageTail, 2},
        {{"--domain", "example.com", "--to-tenant", "t1", "--apply", "--confirm", " Other.com "},
         "--confirm does not match --domain.\n  expected: example.com\n  given:    Other.com\nNothing was changed.\n",
         2},
        // Accepted: the run goes on to the (empty) store.
        {{"--domain", " Example.COM ", "--to-tenant", "t1", "--apply", "--confirm", "EXAMPLE.com"}, not_registered, 1},
        {{"--domain", "example.com", "--to-tenant", "t1", "--confirm", "other.com"}, not_registered, 1},
        {{"--domain", "example.com", "--to-tenant", "t1", "audit", "--json", "--max", "3"}, not_registered, 1},
    };
    for (const Case& c : cases) {
        auto run = test::run(c.args);
        EXPECT_EQ(run.err, c.err) << ::testing::PrintToString(c.args);
        EXPECT_EQ(run.out, "") << ::testing::PrintToString(c.args);
        EXPECT_EQ(run.status, c.status) << ::testing::PrintToString(c.args);
    }
    EXPECT_TRUE(store.dump().empty());
}

// A move given --apply and a dry run does neither, wherever the dry run
// stands: it is refused before the store is opened. Without --apply the
// same arguments are the dry run a move is by default.
TEST(ReparentCommandLine, ADryRunBesideApplyIsRefusedAndNothingMoves) {
    testing::FreshStore store;
    demo::Seed seed;
    seed.tenant("t-src", "source");
    seed.tenant("t-dst", "dest");
    seed.domain(demo::domain("a.example", "t-src", "id-1"));
    ASSERT_TRUE(seed.write(*store.db()));
    const auto before = store.dump();

    const std::vector<std::string> move = {"--domain", "a.example", "--to-tenant", "dest"};
    const std::vector<std::string> apply = {"--apply", "--confirm", "a.example"};
    auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    struct Case {
        std::vector<std::string> args;
        std::string flag;  // the one named
    };
    const Case cases[] = {
        {with({"--dry-run"}, with(move, apply)), "--dry-run"},
        {with(move, with(apply, {"-n"})), "-n"},
        {with({"--domain", "a.example", "-n", "--to-tenant", "dest"}, apply), "-n"},
        {with(move, {"--apply", "--dry-run", "--confirm", "a.example"}), "--dry-run"},
        {with(move, with(apply, {"-n", "--dry-run"})), "-n"},
    };
    for (const Case& c : cases) {
        const auto run = test::run(c.args);
        EXPECT_EQ(run.err,
                  "korvel-domain-reparent: --apply and " + c.flag + " contradict each other; nothing was written.\n")
            << ::testing::PrintToString(c.args);
        EXPECT_EQ(run.out, "") << ::testing::PrintToString(c.args);
        EXPECT_EQ(run.status, 2) << ::testing::PrintToString(c.args);
        EXPECT_TRUE(store.dump() == before) << ::testing::PrintToString(c.args) << ": the store changed";
    }

    for (const char* flag : {"--dry-run", "-n"}) {
        const auto dry = test::run(with(move, {flag}));
        EXPECT_EQ(dry.status, 0) << flag << ": " << dry.err;
        EXPECT_TRUE(dry.out.ends_with("\nDRY RUN — nothing was changed.\nTo proceed: --apply --confirm a.example\n"))
            << dry.out;
    }
    EXPECT_TRUE(store.dump() == before);

    // The same move without the dry run moves the domain.
    const auto done = test::run(with(move, apply));
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_FALSE(store.dump() == before);
}

TEST(ReparentCommandLine, AMasterKeyFileThatDoesNotLoadStopsBothModes) {
    testing::FreshStore store;
    const std::string missing = store.dir() + "/missing.key";
    const std::string short_key = test::write_master_key(store, "abcd");
    const std::string tail = "\nFix the file (or unset the variable if this host holds no keys).\n";
    struct Case {
        std::vector<std::string> args;
        std::string path;
        std::string err;
    };
    const Case cases[] = {
        {{"audit"},
         missing,
         "KORVEL_DNS_MASTER_KEY_FILE=" + missing + " could not be loaded: master key unavailable: " + missing +
             ": No such file or directory" + tail},
        {{"--domain", "a.com", "--to-tenant", "t1"},
         short_key,
         "KORVEL_DNS_MASTER_KEY_FILE=" + short_key + " could not be loaded: master key unavailable: " + short_key +
             ": need 32 bytes (64 hex chars), got 2" + tail},
    };
    for (const Case& c : cases) {
        auto run = test::run(c.args, {{"KORVEL_DNS_MASTER_KEY_FILE", c.path}});
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.status, 2);
    }
    // An empty variable means no master key.
    auto run = test::run({"audit"}, {{"KORVEL_DNS_MASTER_KEY_FILE", ""}});
    EXPECT_EQ(run.status, 0) << run.err;
}

TEST(ReparentCommandLine, AStoreThatCannotBeReachedFailsTheFirstStep) {
    // The client reports a missing cluster file at the first transaction.
    testing::FreshStore store;
    const std::string absent = store.dir() + "/absent.cluster";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"audit"}, "audit failed: fdb: FdbError { error_code: 1515 }\n"},
        {{"--domain", "a.com", "--to-tenant", "t1"},
         "cannot read the domain index: fdb: FdbError { error_code: 1515 }\n"},
    };
    for (const Case& c : cases) {
        auto run = test::run(c.args, {{"FDB_CLUSTER_FILE", absent}});
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.status, 1);
    }
}

}  // namespace
}  // namespace korvel::reparent
