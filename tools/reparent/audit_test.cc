/*
 * Tests the audit against a fresh store per case: each test builds a demo::Seed of tenants, domain
 * index entries and accounts, and the audit helper writes it, runs run_audit over both registries,
 * renders the text report into a CapturedConsole and builds the JSON line. Findings are compared
 * by their JSON-form lines, and whole reports byte for byte, so any change in audit.cc to wording,
 * order, escaping or key order has to be matched here.
 */
#include "tools/reparent/audit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demo/deployment.h"
#include "store/keyspace.h"
#include "testing/store_fixture.h"

namespace korvel::reparent {
namespace {

using demo::account;
using demo::domain;

struct Audited {
    AuditFindings findings;
    std::string text;
    std::string json;
};

// The findings' lines, as the JSON report gives them.
std::vector<std::string> lines(const std::vector<Finding>& findings) {
    std::vector<std::string> out;
    for (const Finding& f : findings) out.push_back(f.line);
    return out;
}

// The default bound of 50000 is far above any seed here, so only the bound test can truncate. The
// registries are built over the store after the seed is written.
Audited audit(testing::FreshStore& store, const demo::Seed& seed, std::uint64_t max = 50000) {
    EXPECT_TRUE(seed.write(*store.db()));
    const admin::DomainRegistry domains{store.db(), nullptr};
    const admin::ProvisionRegistry provision(store.db());
    auto findings = run_audit(domains, provision, max);
    EXPECT_TRUE(findings) << findings.error();
    CapturedConsole console;
    print_audit(*findings, console);
    return {*findings, console.out_text, audit_json(*findings)};
}

// These passages must stay identical to the strings print_audit writes.
const std::string kAllClear =
    "no account references a domain that does not exist, and no account is in\n"
    "a different tenant from its domain.\n";
const std::string kIncomplete =
    "INCOMPLETE — the walk stopped at a bound. What follows covers only what was\n"
    "read; raise --max to see the rest. Do not read this as all-clear.\n";
const std::string kRepair =
    "\n"
    "Mail still flows: delivery is keyed by (tenant, canonical address) and the\n"
    "domain uuid appears in no storage key. What is wrong is every tenant-scoped\n"
    "admin view of these accounts.\n"
    "Repair with:  korvel-domain-reparent --domain <name> --to-tenant <tenant>\n";

TEST(Audit, FindsDanglingAndCrossTenantReferences) {
    struct Case {
        const char* name;
        std::vector<admin::DomainRecord> domains;
        admin::AccountRecord account;
        std::vector<std::string> dangling;
        std::vector<std::string> cross;
    };
    // An unknown id gives a dangling finding and then falls back to the name, which can add a
    // cross-tenant one; an empty id uses the name alone, so an unindexed domain gives nothing; of
    // two records sharing id i1, the later one is consulted.
    const Case cases[] = {
        {"right tenant, right id", {domain("a.com", "t1", "i1")}, account("t1", "u@a.com", "i1"), {}, {}},
        {"empty id, domain in another tenant",
         {domain("a.com", "t2", "i1")},
         account("t1", "u@a.com", ""),
         {},
         {"u@a.com is in tenant t1 but a.com belongs to tenant t2"}},
        {"empty id, domain not indexed", {}, account("t1", "u@a.com", ""), {}, {}},
        {"unknown id, domain indexed in another tenant",
         {domain("a.com", "t2", "i1")},
         account("t1", "u@a.com", "gone"),
         {"u@a.com (tenant t1) -> domainId gone — no such domain"},
         {"u@a.com is in tenant t1 but a.com belongs to tenant t2"}},
        {"unknown id, domain indexed in its own tenant",
         {domain("a.com", "t1", "i1")},
         account("t1", "u@a.com", "gone"),
         {"u@a.com (tenant t1) -> domainId gone — no such domain"},
         {}},
        {"id names another tenant's domain",
         {domain("a.com", "t1", "i1"), domain("b.com", "t2", "i2")},
         account("t1", "u@a.com", "i2"),
         {},
         {"u@a.com is in tenant t1 but b.com belongs to tenant t2"}},
        {"two records with one id: the later decides",
         {domain("a.com", "t1", "i1"), domain("b.com", "t2", "i1")},
         account("t1", "u@a.com", "i1"),
         {},
         {"u@a.com is in tenant t1 but b.com belongs to tenant t2"}},
        {"no case folding in the name lookup", {domain("a.com", "t2", "")}, account("t1", "u@A.com", ""), {}, {}},
    };
    // Each case seeds tenants t1 and t2, the case's index entries and one account, then checks
    // both lists, that exactly one account was seen, and that the status is 1 exactly when a list
    // is non-empty.
    for (const Case& c : cases) {
        testing::FreshStore store;
        demo::Seed seed;
        seed.tenant("t1", "one");
        seed.tenant("t2", "two");
        // Each record sits under its own name's index key, so two records with one id are two
        // entries.
        for (const auto& d : c.domains) seed.put(store::Keyspace::domain_index(d.domain), d.serialize());
        seed.account(c.account);
        auto result = audit(store, seed);
        EXPECT_EQ(lines(result.findings.dangling), c.dangling) << c.name;
        EXPECT_EQ(lines(result.findings.cross_tenant), c.cross) << c.name;
        EXPECT_EQ(result.findings.accounts_seen, 1u) << c.name;
        EXPECT_EQ(audit_status(result.findings), c.dangling.empty() && c.cross.empty() ? 0 : 1) << c.name;
    }
}

TEST(Audit, EmptyStoreIsAllClear) {
    testing::FreshStore store;
    auto result = audit(store, demo::Seed());
    EXPECT_EQ(result.text, "scanned 0 account(s) across 0 domain(s)\n" + kAllClear);
    EXPECT_EQ(result.json, R"({"accountsSeen":0,"domainsSeen":0,"truncated":false,"undecodable":0,"danglingCount":0,)"
                           R"("crossTenantCount":0,"danglingSample":[],"crossTenantSample":[]})");
    EXPECT_EQ(audit_status(result.findings), 0);
}

TEST(Audit, TheAccountBoundTruncatesOnlyWhenAnAccountIsLeftOver) {
    // Three accounts across two tenants, all in order.
    demo::Seed seed;
    seed.tenant("t1", "one");
    seed.tenant("t2", "two");
    // t3 has no accounts; the walk passes through it without adding any.
    seed.tenant("t3", "empty");
    seed.domain(domain("a.com", "t1", "i1"));
    seed.account(account("t1", "a@a.com", "i1"));
    seed.account(account("t1", "b@a.com", "i1"));
    seed.account(account("t2", "c@a.com", ""));  // cross-tenant, seen only with a bound of 3

    struct Case {
        std::uint64_t max;
        std::uint64_t seen;
        bool truncated;
        std::size_t cross;
    };
    for (const Case& c : {Case{3, 3, false, 1}, Case{2, 2, true, 0}, Case{1, 1, true, 0}}) {
        testing::FreshStore store;
        auto result = audit(store, seed, c.max);
        EXPECT_EQ(result.findings.accounts_seen, c.seen) << c.max;
        EXPECT_EQ(result.findings.truncated, c.truncated) << c.max;
        EXPECT_EQ(result.findings.cross_tenant.size(), c.cross) << c.max;
        EXPECT_EQ(audit_status(result.findings), 1) << c.max;
    }

    testing::FreshStore store;
    auto result = audit(store, seed, 2);
    // Truncated with no finding, the text ends after the INCOMPLETE warning: neither repair advice
    // nor all-clear appears.
    EXPECT_EQ(result.text, "scanned 2 account(s) across 1 domain(s)\n" + kIncomplete);
}

TEST(Audit, UndecodableIndexEntriesMakeTheWalkIncomplete) {
    testing::FreshStore store;
    demo::Seed seed;
    seed.tenant("t1", "one");
    seed.domain(domain("a.com", "t1", "i1"));
    // An entry holding only a domain name does not decode: it counts in undecodable, not in
    // domainsSeen, and alone makes the walk truncated although the account bound was never met.
    seed.put(store::Keyspace::domain_index("broken.com"), R"({"domain":"broken.com"})");
    seed.account(account("t1", "u@a.com", "i1"));
    auto result = audit(store, seed);
    EXPECT_EQ(result.text, "scanned 1 account(s) across 1 domain(s)\n" + kIncomplete +
                               "1 stored row(s) did not decode and were not checked.\n");
    EXPECT_EQ(audit_status(result.findings), 1);
    EXPECT_EQ(result.json, R"({"accountsSeen":1,"domainsSeen":1,"truncated":true,"undecodable":1,"danglingCount":0,)"
                           R"("crossTenantCount":0,"danglingSample":[],"crossTenantSample":[]})");
}

TEST(Audit, LongListsAreCutInBothReports) {
    testing::FreshStore store;
    demo::Seed seed;
    seed.tenant("t1", "one");
    std::string listed;
    // Fifty-one accounts name the missing id "gone"; %02d keeps address order equal to loop order,
    // so the text lists u00 to u49 and counts one more.
    for (int i = 0; i < 51; ++i) {
        char address[16];
        std::snprintf(address, sizeof address, "u%02d@a.com", i);
        seed.account(account("t1", address, "gone"));
        if (i < 50) listed += std::string("  ") + address + " (tenant t1) -> domainId gone — no such domain\n";
    }
    auto result = audit(store, seed);
    EXPECT_EQ(result.text,
              "scanned 51 account(s) across 0 domain(s)\n\n51 account(s) name a domainId that does not "
              "exist:\n" +
                  listed + "  … and 1 more\n" + kRepair);
    // The sample begins with u00 and ends with u04, five lines, while danglingCount gives all 51.
    EXPECT_NE(result.json.find(R"("danglingCount":51,"crossTenantCount":0,"danglingSample":["u00@a.com (tenant t1) )"
                               R"(-> domainId gone — no such domain","u01@a.com)"),
              std::string::npos);
    EXPECT_NE(result.json.find(R"(u04@a.com (tenant t1) -> domainId gone — no such domain"],"crossTenantSample":[]})"),
              std::string::npos);
}

// The text report shows every control character and backslash escaped, so a
// line can neither be split nor pass for another.
TEST(Audit, StoredTextIsEscapedForJsonAndMadeVisibleForTheTerminal) {
    testing::FreshStore store;
    demo::Seed seed;
    seed.tenant("t1", "one");
    seed.domain(domain("a.com", "t2", "i1"));
    // A quote and a backslash: JSON escapes both, while the text report doubles the backslash and
    // leaves the quote as it is.
    seed.account(account("t1", "q\"b\\s@a.com", ""));
    seed.account(account("t1", "x\x1b[2Jy\tz@a.com", ""));
    auto result = audit(store, seed);
    EXPECT_EQ(result.json, R"({"accountsSeen":2,"domainsSeen":1,"truncated":false,"undecodable":0,"danglingCount":0,)"
                           R"("crossTenantCount":2,"danglingSample":[],"crossTenantSample":[)"
                           R"("q\"b\\s@a.com is in tenant t1 but a.com belongs to tenant t2",)"
                           R"("x\u001b[2Jy\tz@a.com is in tenant t1 but a.com belongs to tenant t2"]})");
    EXPECT_EQ(result.text,
              "scanned 2 account(s) across 1 domain(s)\n\n2 account(s) are in a different tenant from "
              "their domain:\n"
              "  q\"b\\\\s@a.com is in tenant t1 but a.com belongs to tenant t2\n"
              "  x\\u{1b}[2Jy\\tz@a.com is in tenant t1 but a.com belongs to tenant t2\n" +
                  kRepair);
}

// Each value of a line is shown on its own: one that begins or ends with a
// blank shows it (\u{20}), where the middle of the line would hide it; the
// JSON report keeps the stored text.
TEST(Audit, AValueWithABlankAtAnEndShowsIt) {
    testing::FreshStore store;
    demo::Seed seed;
    // A tenant id with a trailing blank and a domainId with a leading blank; the id names no
    // domain and a.com belongs to t2, so the account gives both findings.
    seed.tenant("t1 ", "one");
    seed.domain(domain("a.com", "t2", "i1"));
    seed.account(account("t1 ", "u@a.com", " gone"));
    auto result = audit(store, seed);
    EXPECT_EQ(result.text,
              "scanned 1 account(s) across 1 domain(s)\n\n"
              "1 account(s) name a domainId that does not exist:\n"
              "  u@a.com (tenant t1\\u{20}) -> domainId \\u{20}gone — no such domain\n\n"
              "1 account(s) are in a different tenant from their domain:\n"
              "  u@a.com is in tenant t1\\u{20} but a.com belongs to tenant t2\n" +
                  kRepair);
    // The JSON lines keep the blanks as stored, hence the doubled spaces next to them.
    EXPECT_EQ(result.json, R"({"accountsSeen":1,"domainsSeen":1,"truncated":false,"undecodable":0,"danglingCount":1,)"
                           R"("crossTenantCount":1,"danglingSample":["u@a.com (tenant t1 ) -> domainId  gone — no )"
                           R"(such domain"],"crossTenantSample":["u@a.com is in tenant t1  but a.com belongs to )"
                           R"(tenant t2"]})");
}

}  // namespace
}  // namespace korvel::reparent
