#include "admin/provision.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/keyspace.h"
#include "testing/held_run.h"
#include "testing/store_fixture.h"

namespace korvel::admin {
namespace {

using store::Keyspace;

AccountRecord account(std::string address, std::string id = "") {
    AccountRecord a;
    a.id = id.empty() ? "id-" + address : std::move(id);
    a.tenant_id = "t1";
    a.address = std::move(address);
    a.domain = "x";
    return a;
}

void put_account(testing::FreshStore& store, const AccountRecord& a) {
    store.put(Keyspace::prov_account(a.tenant_id, a.address), a.serialize());
}

// Every address of a walk over the tenant's accounts, page by page.
std::vector<std::string> walk_accounts(const ProvisionRegistry& registry, std::uint64_t page_size,
                                       std::vector<std::size_t>* page_sizes = nullptr) {
    std::vector<std::string> seen;
    std::optional<std::string> cursor;
    for (int pages = 0; pages < 1000; ++pages) {
        auto page = registry.list_accounts("t1", cursor, page_size);
        EXPECT_TRUE(page) << page.error().display();
        if (!page) break;
        for (const auto& a : page->items) seen.push_back(a.address);
        if (page_sizes) page_sizes->push_back(page->items.size());
        if (!page->next_cursor) return seen;
        cursor = page->next_cursor;
    }
    ADD_FAILURE() << "the walk does not end";
    return seen;
}

TEST(ProvisionRegistry, PagesEndExactlyAtTheLastRow) {
    struct Case {
        const char* name;
        int accounts;
        std::uint64_t page_size;
        std::vector<std::size_t> pages;
    };
    const Case cases[] = {
        {"exactly one page", 3, 3, {3}},
        {"one more than a page", 4, 3, {3, 1}},
        {"page size 0 counts as 1", 2, 0, {1, 1}},
        {"empty tenant", 0, 5, {0}},
        {"page size above the maximum", 203, 500, {200, 3}},
    };
    for (const auto& c : cases) {
        testing::FreshStore store;
        std::vector<std::string> all;
        for (int i = 0; i < c.accounts; ++i) {
            all.push_back("u" + std::to_string(1000 + i) + "@x");
            put_account(store, account(all.back()));
        }
        // Neighbouring tenants' rows are not part of the listing.
        store.put(Keyspace::prov_account("t0", "z@x"), account("z@x").serialize());
        store.put(Keyspace::prov_account("t12", "a@x"), account("a@x").serialize());
        ProvisionRegistry registry(store.db());
        std::vector<std::size_t> pages;
        EXPECT_EQ(walk_accounts(registry, c.page_size, &pages), all) << c.name;
        EXPECT_EQ(pages, c.pages) << c.name;
    }
}

TEST(ProvisionRegistry, FirstPageCursorIsTheLastAddressOfThePage) {
    testing::FreshStore store;
    for (const char* a : {"a@x", "b@x", "c@x"}) put_account(store, account(a));
    auto page = ProvisionRegistry(store.db()).list_accounts("t1", std::nullopt, 2);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->items.size(), 2u);
    EXPECT_EQ(page->next_cursor, "b@x");
}

TEST(ProvisionRegistry, WalksSeeEveryReadableRecordOnce) {
    // Rows in key order: an address, or a bad value under that address.
    struct Row {
        std::string address;
        std::string value;  // empty: the account's own JSON
    };
    struct Case {
        const char* name;
        std::vector<Row> rows;
        std::uint64_t page_size;
        std::vector<std::string> seen;
    };
    const Case cases[] = {
        {"a shorter address on either side of a page edge",
         {{"ab@x", ""}, {"ab@xy", ""}, {"ab@xyz", ""}},
         1,
         {"ab@x", "ab@xy", "ab@xyz"}},
        {"an unreadable row inside a page", {{"a@x", ""}, {"b@x", "{}"}, {"c@x", ""}}, 2, {"a@x", "c@x"}},
        {"whole pages of unreadable rows",
         {{"a@x", "no"}, {"b@x", "no"}, {"c@x", "no"}, {"d@x", "no"}, {"e@x", ""}},
         2,
         {"e@x"}},
        {"records whose address disagrees with their key",
         {{"a@x", account("zzz@x").serialize()}, {"b@x", account("a@x").serialize()}, {"c@x", ""}},
         1,
         {"zzz@x", "a@x", "c@x"}},
    };
    for (const auto& c : cases) {
        testing::FreshStore store;
        for (const auto& row : c.rows) {
            store.put(Keyspace::prov_account("t1", row.address),
                      row.value.empty() ? account(row.address).serialize() : row.value);
        }
        EXPECT_EQ(walk_accounts(ProvisionRegistry(store.db()), c.page_size), c.seen) << c.name;
    }
}

TEST(ProvisionRegistry, WalksUnderShortBatchesAndRetriesSeeEveryRecordOnce) {
    testing::FreshStore store;
    std::vector<std::string> all;
    for (int i = 0; i < 25; ++i) {
        all.push_back("user" + std::to_string(i) + "@x");
        put_account(store, account(all.back()));
    }
    std::sort(all.begin(), all.end());
    for (unsigned long seed = 1; seed <= 4; ++seed) {
        ProvisionRegistry registry(store.db_with_faults("short_batch=0.9,conflict=0.3", seed));
        for (std::uint64_t page_size : {1, 4, 7, 200}) {
            EXPECT_EQ(walk_accounts(registry, page_size), all) << "seed " << seed << " page " << page_size;
        }
    }
}

TEST(ProvisionRegistry, ListsTenantsByIdAndReadsThem) {
    testing::FreshStore store;
    auto tenant = [](std::string id) {
        TenantRecord t;
        t.id = id;
        t.name = "name-" + id;
        t.plan_id = "p";
        t.home_cell = "c";
        return t;
    };
    for (const char* id : {"t2", "t1", "t10"}) store.put(Keyspace::prov_tenant(id), json::encode(tenant(id)));
    store.put(Keyspace::prov_tenant("t3"), R"({"id":"t3","name":"n","status":"active","planId":"p"})");
    store.put(Keyspace::prov_tenant_name("Acme"), "t1");
    store.put(Keyspace::prov_tenant_name("Bad"), "t\xff\xc3");
    store.put(Keyspace::prov_tenant_name("Empty"), "");

    ProvisionRegistry registry(store.db());
    std::vector<std::string> ids;
    std::optional<std::string> cursor;
    do {
        auto page = registry.list_tenants(cursor, 2);
        ASSERT_TRUE(page);
        for (const auto& t : page->items) ids.push_back(t.id);
        cursor = page->next_cursor;
    } while (cursor);
    EXPECT_EQ(ids, (std::vector<std::string>{"t1", "t10", "t2"}));

    EXPECT_EQ(registry.get_tenant("t1"), tenant("t1"));
    EXPECT_EQ(registry.get_tenant("t3").value(), std::nullopt);
    EXPECT_EQ(registry.get_tenant("t4").value(), std::nullopt);

    EXPECT_EQ(registry.tenant_id_by_name("Acme"), "t1");
    EXPECT_EQ(registry.tenant_id_by_name("Bad"), "t\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(registry.tenant_id_by_name("Empty"), "");
    EXPECT_EQ(registry.tenant_id_by_name("acme").value(), std::nullopt);
}

TEST(ProvisionRegistry, RepointWritesTheAccountAndItsOwnIndexRows) {
    testing::FreshStore store;
    AccountRecord a = account("a@x", "u1");
    a.domain_id = "old";
    a.aliases = {"b@x", "c@x"};
    put_account(store, a);

    auto written = ProvisionRegistry(store.db()).repoint_account_domain_id("t1", "a@x", "new");
    ASSERT_TRUE(written);
    AccountRecord expected = a;
    expected.domain_id = "new";
    EXPECT_EQ(*written, expected);
    const std::string json = expected.serialize();
    EXPECT_EQ(store.dump(), (std::vector<fdb::KeyValue>{{Keyspace::prov_account("t1", "a@x"), json},
                                                        {Keyspace::prov_addr("a@x"), json},
                                                        {Keyspace::prov_addr("b@x"), json},
                                                        {Keyspace::prov_addr("c@x"), json}}));
}

TEST(ProvisionRegistry, RepointLeavesIndexRowsOfOthersAlone) {
    struct Case {
        const char* name;
        std::optional<std::string> row;  // the address row before
        bool rewritten;
    };
    AccountRecord self = account("a@x", "u1");
    AccountRecord other = account("a@x", "u2");
    const Case cases[] = {
        {"absent", std::nullopt, true},
        {"this account, older", self.serialize(), true},
        {"this account, with a repeated key",
         R"({"id":"x","id":"u1","tenantId":"t1","address":"a@x","domain":"x","status":"active"})", true},
        {"another account", other.serialize(), false},
        {"a group", R"({"entity":"group","id":"u1","tenantId":"t1","address":"a@x","domain":"x","owner":"o"})", false},
        {"unreadable", "{", false},
    };
    for (const auto& c : cases) {
        testing::FreshStore store;
        put_account(store, self);
        if (c.row) store.put(Keyspace::prov_addr("a@x"), *c.row);
        auto written = ProvisionRegistry(store.db()).repoint_account_domain_id("t1", "a@x", "d9");
        ASSERT_TRUE(written && *written) << c.name;
        AccountRecord expected = self;
        expected.domain_id = "d9";
        EXPECT_EQ(store.get(Keyspace::prov_account("t1", "a@x")), expected.serialize()) << c.name;
        EXPECT_EQ(store.get(Keyspace::prov_addr("a@x")), c.rewritten ? expected.serialize() : c.row) << c.name;
    }
}

TEST(ProvisionRegistry, RepointThatCannotWriteWritesNothing) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;  // the account row
        std::string domain_id;
        std::string failure;  // empty: the result is none
    };
    const Case cases[] = {
        {"absent account", std::nullopt, "d", ""},
        {"unreadable account", "{}", "d", ""},
        // A domain id that is not text would be written as JSON no reader accepts.
        {"domain id not UTF-8", account("a@x").serialize(), "d\xc3",
         R"(fdb: Internal("a text of the record is not valid UTF-8"))"},
    };
    for (const auto& c : cases) {
        testing::FreshStore store;
        if (c.stored) store.put(Keyspace::prov_account("t1", "a@x"), *c.stored);
        const auto before = store.dump();
        auto r = ProvisionRegistry(store.db()).repoint_account_domain_id("t1", "a@x", c.domain_id);
        EXPECT_EQ(store.dump(), before) << c.name;
        if (!c.failure.empty()) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().display(), c.failure) << c.name;
            continue;
        }
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(*r, std::nullopt) << c.name;
    }
}

TEST(ProvisionRegistry, RepointWithUnknownCommitResultsEndsInTheRightState) {
    for (const char* faults : {"unknown_applied=0.5", "unknown_unapplied=0.5", "unknown_applied=0.3,conflict=0.3"}) {
        for (unsigned long seed = 1; seed <= 4; ++seed) {
            testing::FreshStore store;
            AccountRecord a = account("a@x", "u1");
            a.aliases = {"b@x"};
            put_account(store, a);
            auto r = ProvisionRegistry(store.db_with_faults(faults, seed)).repoint_account_domain_id("t1", "a@x", "d");
            ASSERT_TRUE(r) << faults << ": " << r.error().display();
            a.domain_id = "d";
            EXPECT_EQ(*r, a) << faults << " seed " << seed;
            const std::string json = a.serialize();
            EXPECT_EQ(store.dump(), (std::vector<fdb::KeyValue>{{Keyspace::prov_account("t1", "a@x"), json},
                                                                {Keyspace::prov_addr("a@x"), json},
                                                                {Keyspace::prov_addr("b@x"), json}}))
                << faults << " seed " << seed;
        }
    }
}

// The held repointing below runs in a process of its own, which the engine
// holds while this one writes (the engine's pause stops every read and write
// of the process it holds). That process is this test binary again, running
// DISABLED_HeldRepoint alone on the store the environment names; it writes
// what the repointing gave to the file this variable names.
constexpr const char* kRepointReport = "KORVEL_TEST_REPOINT_REPORT";

// The repointing of "a@x" at "d" of the test below, and of nothing else:
// skipped unless that test runs it. Its handle closes (clearing its
// receipts) before the report is written.
TEST(ProvisionRegistry, DISABLED_HeldRepoint) {
    const char* report = getenv(kRepointReport);
    if (report == nullptr) GTEST_SKIP() << "run by RepointOfTheIndexRowsAloneWritesThemOnceAfterAnUnknownResult";
    std::string text;
    {
        const ProvisionRegistry registry(testing::open_inherited_store());
        auto r = registry.repoint_account_domain_id("t1", "a@x", "d");
        if (!r) {
            text = "failed: " + r.error().display();
        } else {
            text = *r ? (*r)->serialize() : std::string("none");
        }
    }
    std::ofstream(report, std::ios::binary) << text;
    std::_Exit(0);
}

// A repointing that finds the account repointed already and only its index
// rows to write writes them alone, with the account as it is. After an
// unknown result of that commit it ends as without the fault: the commit's
// receipt tells whether the rows are written, and they are written once.
TEST(ProvisionRegistry, RepointOfTheIndexRowsAloneWritesThemOnceAfterAnUnknownResult) {
    AccountRecord a = account("a@x", "u1");
    a.domain_id = "d";
    a.aliases = {"b@x"};
    const std::string json = a.serialize();
    for (const char* faults : {"unknown_plan=a", "unknown_plan=u", "unknown_plan=uua", "unknown_applied=1"}) {
        SCOPED_TRACE(faults);
        testing::FreshStore store;
        put_account(store, a);
        auto r = ProvisionRegistry(store.db_with_faults(faults)).repoint_account_domain_id("t1", "a@x", "d");
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(*r, a);
        EXPECT_EQ(store.dump(), (std::vector<fdb::KeyValue>{{Keyspace::prov_account("t1", "a@x"), json},
                                                            {Keyspace::prov_addr("a@x"), json},
                                                            {Keyspace::prov_addr("b@x"), json}}));
    }

    // Once: the commit applies and is reported unknown, and before the retry
    // the mail server drops the alias's row. The retry finds the receipt and
    // writes nothing more; the row stays gone.
    testing::FreshStore store;
    put_account(store, a);
    const std::string report = store.dir() + "/repoint";
    testing::ProgramOptions options;
    options.env = {{"KORVEL_ENGINE_FAULTS", "unknown_plan=a"}, {kRepointReport, report}};
    // Nothing of how this process's tests run (a filter, a shard, a report)
    // may change what the child runs.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry = *e;
        if (entry.starts_with("GTEST_")) options.env[std::string(entry.substr(0, entry.find('=')))] = std::nullopt;
    }
    // Held after its first durable commit: the rows' commit, before it is
    // reported unknown.
    const auto held = testing::run_held_at(
        "/proc/self/exe", {"--gtest_filter=ProvisionRegistry.DISABLED_HeldRepoint", "--gtest_also_run_disabled_tests"},
        options, "pause_after_commits=1", store.dir() + "/release", [&] { store.erase(Keyspace::prov_addr("b@x")); });
    EXPECT_TRUE(held.held) << "the repointing was not held";
    EXPECT_EQ(held.run.status, 0) << held.run.out << held.run.err;
    std::ifstream in(report, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), json);
    EXPECT_EQ(store.dump(), (std::vector<fdb::KeyValue>{{Keyspace::prov_account("t1", "a@x"), json},
                                                        {Keyspace::prov_addr("a@x"), json}}));
}

TEST(ProvisionRegistry, ReadsTheCredentialCacheSettingOnConstruction) {
    testing::FreshStore store;
    setenv("KORVEL_CRED_CACHE_SECS", "0", 1);
    ProvisionRegistry off(store.db());
    unsetenv("KORVEL_CRED_CACHE_SECS");
    ProvisionRegistry on(store.db());
    EXPECT_EQ(off.cred_cache, nullptr);
    ASSERT_NE(on.cred_cache, nullptr);
    EXPECT_EQ(on.cred_cache->lifetime(), std::chrono::seconds(300));
    EXPECT_EQ(on.oauth, nullptr);
    EXPECT_EQ(on.ldap, nullptr);
    EXPECT_EQ(on.webhooks, nullptr);
}

}  // namespace
}  // namespace korvel::admin
