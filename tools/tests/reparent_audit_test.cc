// korvel-domain-reparent audit, end to end: both report forms and the exit
// status a script acts on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demo/deployment.h"
#include "testing/store_fixture.h"
#include "tools/reparent/test_support.h"

namespace korvel::reparent {
namespace {

demo::Seed accounts(bool with_finding) {
    demo::Seed seed;
    seed.tenant("t1", "one");
    seed.tenant("t2", "two");
    seed.domain(demo::domain("a.example", "t1", "id-a"));
    seed.account(demo::account("t1", "ann@a.example", "id-a"));
    seed.account(demo::account(with_finding ? "t2" : "t1", "bob@a.example", with_finding ? "" : "id-a"));
    return seed;
}

TEST(ReparentAudit, ReportsAndStatuses) {
    const std::string clean_text =
        "scanned 2 account(s) across 1 domain(s)\n"
        "no account references a domain that does not exist, and no account is in\n"
        "a different tenant from its domain.\n";
    const std::string finding_text =
        "scanned 2 account(s) across 1 domain(s)\n"
        "\n"
        "1 account(s) are in a different tenant from their domain:\n"
        "  bob@a.example is in tenant t2 but a.example belongs to tenant t1\n"
        "\n"
        "Mail still flows: delivery is keyed by (tenant, canonical address) and the\n"
        "domain uuid appears in no storage key. What is wrong is every tenant-scoped\n"
        "admin view of these accounts.\n"
        "Repair with:  korvel-domain-reparent --domain <name> --to-tenant <tenant>\n";
    const std::string truncated_text =
        "scanned 1 account(s) across 1 domain(s)\n"
        "INCOMPLETE — the walk stopped at a bound. What follows covers only what was\n"
        "read; raise --max to see the rest. Do not read this as all-clear.\n";
    struct Case {
        const char* name;
        bool finding;
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    const Case cases[] = {
        {"clean", false, {"audit"}, clean_text, 0},
        {"clean, exactly at the bound", false, {"audit", "--max", "2"}, clean_text, 0},
        {"clean, JSON",
         false,
         {"audit", "--json"},
         R"({"accountsSeen":2,"domainsSeen":1,"truncated":false,"undecodable":0,"danglingCount":0,)"
         R"("crossTenantCount":0,"danglingSample":[],"crossTenantSample":[]})"
         "\n",
         0},
        {"a finding", true, {"audit"}, finding_text, 1},
        {"a finding, JSON",
         true,
         {"audit", "--json", "--domain", "ignored"},
         R"({"accountsSeen":2,"domainsSeen":1,"truncated":false,"undecodable":0,"danglingCount":0,)"
         R"("crossTenantCount":1,"danglingSample":[],)"
         R"("crossTenantSample":["bob@a.example is in tenant t2 but a.example belongs to tenant t1"]})"
         "\n",
         1},
        {"truncated", false, {"audit", "--max", "+1"}, truncated_text, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FreshStore store;
        ASSERT_TRUE(accounts(c.finding).write(*store.db()));
        const auto before = store.dump();
        auto result = test::run(c.args);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(store.dump(), before);
    }
}

TEST(ReparentAudit, AFailedReadPrintsNoReport) {
    testing::FreshStore store;
    ASSERT_TRUE(accounts(true).write(*store.db()));
    auto result = test::run({"audit", "--json"}, {{"KORVEL_ENGINE_FAULTS", "too_old=1"}});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "audit failed: fdb: FdbError { error_code: 1007 }\n");
    EXPECT_EQ(result.status, 1);
}

}  // namespace
}  // namespace korvel::reparent
