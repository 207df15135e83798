// korvel-domain-reparent audit, end to end: both report forms and the exit
// status a script acts on.
#include <gtest/gtest.h>

#include <cstdio>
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

// 205 tenants (two pages of them): t000 with 401 accounts of its own domain
// (three pages), t001 .. t203 with one account each of t100's domain, t204
// with 200 accounts (one page exactly) of t000's domain, three of them naming
// a domainId that does not exist.
demo::Seed many_pages() {
    demo::Seed seed;
    char id[8];
    for (int t = 0; t <= 204; ++t) {
        std::snprintf(id, sizeof id, "t%03d", t);
        seed.tenant(id, std::string("name ") + id);
    }
    seed.domain(demo::domain("a.example", "t000", "id-a"));
    seed.domain(demo::domain("b.example", "t100", "id-b"));
    char local[8];
    for (int i = 0; i <= 400; ++i) {
        std::snprintf(local, sizeof local, "u%03d", i);
        seed.account(demo::account("t000", std::string(local) + "@a.example", "id-a"));
    }
    for (int t = 1; t <= 203; ++t) {
        std::snprintf(id, sizeof id, "t%03d", t);
        seed.account(demo::account(id, "p@b.example", "id-b"));
    }
    for (int i = 0; i < 200; ++i) {
        std::snprintf(local, sizeof local, "v%03d", i);
        seed.account(demo::account("t204", std::string(local) + "@a.example", i < 3 ? "id-gone" : "id-a"));
    }
    return seed;
}

TEST(ReparentAudit, TheWalkCrossesPagesAndTenantsInOrderUnderFaults) {
    testing::FreshStore store;
    ASSERT_TRUE(many_pages().write(*store.db()));
    std::string cross_sample;
    for (int t = 1; t <= 5; ++t) {
        cross_sample += std::string(t > 1 ? "," : "") + "\"p@b.example is in tenant t00" + std::to_string(t) +
                        " but b.example belongs to tenant t100\"";
    }
    const std::string head =
        R"({"accountsSeen":804,"domainsSeen":2,"truncated":false,"undecodable":0,"danglingCount":3,)"
        R"("crossTenantCount":402,"danglingSample":[)";
    const std::string tail = R"(],"crossTenantSample":[)" + cross_sample + "]}\n";

    auto clean = test::run({"audit", "--json"});
    EXPECT_EQ(clean.err, "");
    EXPECT_EQ(clean.status, 1);
    ASSERT_TRUE(clean.out.starts_with(head)) << clean.out;
    ASSERT_TRUE(clean.out.ends_with(tail)) << clean.out;
    for (const char* dangling : {"v000", "v001", "v002"}) {
        EXPECT_NE(clean.out.find(std::string(dangling) + "@a.example (tenant t204) -> domainId id-gone"),
                  std::string::npos)
            << dangling;
    }
    for (int seed = 1; seed <= 2; ++seed) {
        auto faulty =
            test::run({"audit", "--json"}, {{"KORVEL_ENGINE_FAULTS", "short_batch=0.5,conflict=0.3,too_old=0.05"},
                                            {"KORVEL_ENGINE_SEED", std::to_string(seed)}});
        EXPECT_EQ(faulty.out, clean.out) << "seed " << seed;
        EXPECT_EQ(faulty.err, "") << "seed " << seed;
        EXPECT_EQ(faulty.status, 1) << "seed " << seed;
    }

    // The bound ends the walk on a page's last account, inside a page and
    // just before the second page of tenants.
    struct Bound {
        const char* max;
        const char* seen;
    };
    for (const Bound& b : {Bound{"200", R"("accountsSeen":200,"domainsSeen":2,"truncated":true,)"},
                           Bound{"401", R"("accountsSeen":401,"domainsSeen":2,"truncated":true,)"},
                           Bound{"600", R"("accountsSeen":600,"domainsSeen":2,"truncated":true,)"},
                           Bound{"803", R"("accountsSeen":803,"domainsSeen":2,"truncated":true,)"},
                           Bound{"804", R"("accountsSeen":804,"domainsSeen":2,"truncated":false,)"}}) {
        auto bounded = test::run({"audit", "--json", "--max", b.max});
        EXPECT_TRUE(bounded.out.starts_with(std::string("{") + b.seen)) << b.max << ": " << bounded.out;
        EXPECT_EQ(bounded.status, 1) << b.max;
    }
    auto at_600 = test::run({"audit", "--json", "--max", "600"});
    EXPECT_NE(at_600.out.find(R"("danglingCount":0,"crossTenantCount":198,)"), std::string::npos) << at_600.out;
}

}  // namespace
}  // namespace korvel::reparent
