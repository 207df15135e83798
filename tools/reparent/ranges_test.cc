#include "tools/reparent/ranges.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "demo/deployment.h"
#include "store/keyspace.h"
#include "testing/store_fixture.h"

namespace korvel::reparent {
namespace {

using store::Keyspace;

std::string bytes(const char* s, std::size_t n) {
    return std::string(s, n);
}

TEST(ScanPrefix, ReadsExactlyTheRowsUnderThePrefixInOrder) {
    struct Case {
        const char* name;
        std::string prefix;
        std::vector<std::string> inside;   // keys that must come back, in order
        std::vector<std::string> outside;  // neighbours that must not
    };
    const std::string p = Keyspace::dns_rrset_prefix("t1", "a.b");
    const Case cases[] = {
        {"empty range", p, {}, {p.substr(0, p.size() - 1), Keyspace::prefix_end(p)}},
        {"rows and neighbours", p, {p, p + "a", p + bytes("a\0b", 3), p + "\xff\xff"}, {Keyspace::prefix_end(p)}},
        {"prefix ending in 0xff", "x\xff\xff", {"x\xff\xff", "x\xff\xff\x01"}, {"x\xfe", "y"}},
    };
    for (const Case& c : cases) {
        testing::FreshStore store;
        for (const std::string& k : c.outside) store.put(k, "out");
        for (const std::string& k : c.inside) store.put(k, "in:" + k);
        auto rows = scan_prefix(*store.db(), c.prefix);
        ASSERT_TRUE(rows) << c.name;
        std::vector<std::string> keys;
        for (const Row& r : *rows) {
            keys.push_back(r.key);
            EXPECT_EQ(r.value, "in:" + r.key) << c.name;
        }
        EXPECT_EQ(keys, c.inside) << c.name;
    }
}

TEST(ScanPrefix, ShortBatchesGiveEveryRowOnce) {
    testing::FreshStore store;
    const std::string p = Keyspace::dns_audit_prefix("t1", "a.b");
    std::vector<std::string> expected;
    for (int i = 0; i < 300; ++i) {
        char suffix[8];
        std::snprintf(suffix, sizeof suffix, "%05d", i);
        expected.push_back(p + suffix);
        store.put(expected.back(), std::string(100, 'v'));
    }
    auto db = store.db_with_faults("short_batch=0.7,conflict=0.2", 7);
    auto rows = scan_prefix(*db, p);
    ASSERT_TRUE(rows);
    std::vector<std::string> keys;
    for (const Row& r : *rows) keys.push_back(r.key);
    EXPECT_EQ(keys, expected);
}

TEST(GetOne, TellsAnEmptyValueFromNone) {
    testing::FreshStore store;
    store.put("k-empty", "");
    EXPECT_EQ(get_one(*store.db(), "k-empty").value(), std::optional<std::string>(""));
    EXPECT_EQ(get_one(*store.db(), "k-absent").value(), std::nullopt);
}

TEST(WritePages, RefusesAForeignKeyBeforeWritingAnything) {
    testing::FreshStore store;
    const std::string from = Keyspace::dns_rrset_prefix("src", "a.b");
    const std::string to = Keyspace::dns_rrset_prefix("dst", "a.b");
    const Rows rows = {{from + "a", "1"}, {"foreign-key", "2"}, {from + "b", "3"}};
    auto copied =
        write_pages(*store.db(), from, to, rows, true, [](fdb::Reads) { return std::expected<void, TxRefusal>(); });
    EXPECT_EQ(copied.error().text,
              "a scanned key does not start with the prefix it was scanned from (11 bytes) — refusing to build a "
              "destination key from it");
    EXPECT_TRUE(store.dump().empty());
}

TEST(ReplacePrefix, LeavesExactlyTheCopiedRowsWhileThePreconditionHolds) {
    testing::FreshStore store;
    const std::string from = Keyspace::dns_rrset_prefix("src", "a.b");
    const std::string to = Keyspace::dns_rrset_prefix("dst", "a.b");
    const std::string neighbour = Keyspace::dns_rrset_prefix("dst", "a.bc") + "x";
    store.put(to + "deleted-long-ago", "stale");
    store.put(neighbour, "other zone");
    const Rows rows = {{from + "www", "1"}};

    bool allow = false;
    auto guard = [&](fdb::Reads tx) -> std::expected<void, TxRefusal> {
        auto v = tx.get("guard");
        if (!v) return std::unexpected(v.error());
        if (!allow) return std::unexpected(Refusal{"not now"});
        return {};
    };
    EXPECT_EQ(write_pages(*store.db(), from, to, rows, true, guard).error().text, "not now");
    EXPECT_EQ(store.get(to + "deleted-long-ago"), "stale");

    allow = true;
    EXPECT_EQ(write_pages(*store.db(), from, to, rows, true, guard), 1u);
    EXPECT_EQ(store.dump(to, Keyspace::prefix_end(to)), (Rows{{to + "www", "1"}}));
    EXPECT_EQ(store.get(neighbour), "other zone");
}

TEST(WritePages, EachPageIsItsOwnTransactionBoundedByRowsAndBytes) {
    struct Case {
        const char* name;
        std::size_t rows;
        std::size_t value_bytes;
        int pages;
    };
    const Case cases[] = {
        {"no rows still runs one page", 0, 1, 1},
        {"rows up to the row bound", kPageRows, 10, 1},
        {"one row over the row bound", kPageRows + 1, 10, 2},
        {"large values fill a page by bytes", 30, 90000, 3},
        {"a page ends once it holds the byte bound", 12, 99000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FreshStore store;
        const std::string from = Keyspace::dns_rrset_prefix("src", "a.b");
        const std::string to = Keyspace::dns_rrset_prefix("dst", "a.b");
        store.put(to + "stale", "x");
        Rows rows;
        for (std::size_t i = 0; i < c.rows; ++i) {
            rows.push_back(Row{from + std::to_string(100000 + i), std::string(c.value_bytes, 'v')});
        }
        int pages = 0;
        auto count = [&](fdb::Reads) -> std::expected<void, TxRefusal> {
            ++pages;
            return {};
        };
        EXPECT_EQ(write_pages(*store.db(), from, to, rows, true, count), c.rows);
        EXPECT_EQ(pages, c.pages);
        auto stored = store.dump(to, Keyspace::prefix_end(to));
        ASSERT_EQ(stored.size(), c.rows);
        for (std::size_t i = 0; i < c.rows; ++i) EXPECT_EQ(stored[i].key, to + rows[i].key.substr(from.size()));
    }
}

TEST(WritePages, AFailedPageKeepsThePagesBeforeIt) {
    testing::FreshStore store;
    const std::string from = Keyspace::dns_audit_prefix("src", "a.b");
    const std::string to = Keyspace::dns_audit_prefix("dst", "a.b");
    store.put(to + "older", "kept");
    Rows rows;
    for (std::size_t i = 0; i < kPageRows + 5; ++i) rows.push_back(Row{from + std::to_string(100000 + i), "v"});
    int pages = 0;
    auto second_fails = [&](fdb::Reads) -> std::expected<void, TxRefusal> {
        if (++pages == 2) return std::unexpected(Refusal{"moved"});
        return {};
    };
    EXPECT_EQ(write_pages(*store.db(), from, to, rows, false, second_fails).error().text, "moved");
    auto stored = store.dump(to, Keyspace::prefix_end(to));
    EXPECT_EQ(stored.size(), kPageRows + 1);  // the first page and the row that was there
    EXPECT_EQ(store.get(to + "older"), "kept");
}

TEST(AccountsNaming, MatchesTheDomainUpToAsciiCaseOnEveryPage) {
    testing::FreshStore store;
    demo::Seed seed;
    std::vector<AccountMatch> expected;
    // 450 accounts over three pages; every third one names the domain.
    for (int i = 0; i < 450; ++i) {
        char local[16];
        std::snprintf(local, sizeof local, "u%03d", i);
        const char* domain = i % 3 == 0 ? "Exa.MPLE.com" : i % 3 == 1 ? "other.com" : "exa.mple.co";
        auto a = demo::account("t1", std::string(local) + "@" + domain, i % 2 ? "id-1" : "");
        seed.account(a);
        if (i % 3 == 0) expected.push_back(AccountMatch{a.address, a.domain_id});
    }
    // Differs only in a non-ASCII letter's case: not a match.
    seed.account(demo::account("t1", "zz@ÉXAMPLE.com", "x"));
    seed.account(demo::account("t1", "zz@éxample.com", "y"));
    seed.account(demo::account("t2", "u000@exa.mple.com", "other tenant"));
    ASSERT_TRUE(seed.write(*store.db()));

    auto provision = admin::ProvisionRegistry(store.db());
    EXPECT_EQ(accounts_naming(provision, "t1", "exa.mple.com"), expected);
    EXPECT_EQ(accounts_naming(provision, "t1", "éxample.com"), (std::vector<AccountMatch>{{"zz@éxample.com", "y"}}));
}

TEST(WalkListings, ReadsWhatTheListingsPageByPageReadAcrossPrefixesUnderFaults) {
    testing::FreshStore store;
    demo::Seed seed;
    // Tenants with no account, with a page and one, with exactly two pages,
    // and one beside them that is not walked.
    const std::vector<std::string> tenants = {"t1", "t2", "t3", "t4"};
    const int counts[] = {0, 201, 400, 3};
    for (std::size_t t = 0; t < tenants.size(); ++t) {
        for (int i = 0; i < counts[t]; ++i) {
            char local[16];
            std::snprintf(local, sizeof local, "u%03d", i);
            seed.account(demo::account(tenants[t], std::string(local) + "@x.example", ""));
        }
    }
    seed.account(demo::account("t0", "before@x.example", ""));
    seed.account(demo::account("t5", "after@x.example", ""));
    ASSERT_TRUE(seed.write(*store.db()));

    // What list_accounts gives page after page, tenant after tenant.
    auto provision = admin::ProvisionRegistry(store.db());
    std::vector<std::string> listed;
    std::vector<std::string> prefixes;
    for (const std::string& t : tenants) {
        prefixes.push_back(Keyspace::prov_account_prefix(t));
        std::optional<std::string> cursor;
        do {
            auto page = provision.list_accounts(t, cursor, 200);
            ASSERT_TRUE(page);
            for (const admin::AccountRecord& a : page->items) listed.push_back(t + " " + a.address);
            cursor = page->next_cursor;
        } while (cursor);
    }
    ASSERT_EQ(listed.size(), 604u);

    for (const char* faults : {"", "short_batch=0.5,conflict=0.3,too_old=0.05"}) {
        std::vector<std::string> walked;
        auto done = walk_listings(*store.db_with_faults(faults, 4), prefixes, 200, [&](fdb::KeyValue&& row) {
            auto a = json::decode<admin::AccountRecord>(row.value);
            EXPECT_TRUE(a);
            walked.push_back(a->tenant_id + " " + a->address);
            return true;
        });
        ASSERT_TRUE(done) << faults;
        EXPECT_EQ(walked, listed) << faults;
    }

    // The visitor ends the walk on a page boundary and inside a page.
    for (std::size_t last : {0u, 199u, 200u, 350u, 603u}) {
        std::size_t visits = 0;
        auto done = walk_listings(*store.db(), prefixes, 200, [&](fdb::KeyValue&&) { return visits++ < last; });
        ASSERT_TRUE(done);
        EXPECT_EQ(visits, last + 1);
    }
    EXPECT_TRUE(walk_listings(*store.db(), {}, 200, [](fdb::KeyValue&&) { return true; }));
}

}  // namespace
}  // namespace korvel::reparent
