#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/provision.h"
#include "store/keyspace.h"
#include "store/runner.h"
#include "testing/store_fixture.h"

namespace korvel::admin {
namespace {

using store::Keyspace;
using namespace std::string_literals;

// Index entries for account ids "acct-<first>" .. "acct-<first + n - 1>",
// written many to a transaction.
void put_accounts(testing::FreshStore& store, int first, int n) {
    auto db = store.db();
    for (int base = first; base < first + n; base += 5000) {
        auto done = store::run(*db, [&](fdb::Transaction& tx) -> std::expected<void, TxFailure> {
            for (int i = base; i < std::min(base + 5000, first + n); ++i) {
                const std::string id = "acct-" + std::to_string(1000000 + i);
                tx.set(Keyspace::prov_account_id_prefix() + id, "t1\0"s + id + "@a.b");
            }
            return {};
        });
        ASSERT_TRUE(done);
    }
}

TEST(AccountCount, CountsEveryKeyOfTheIndexOnce) {
    struct Case {
        const char* name;
        int accounts;
    };
    const Case cases[] = {
        {"empty", 0},
        {"one page less one", ProvisionRegistry::kCountPage - 1},
        {"exactly one page", ProvisionRegistry::kCountPage},
        {"one page and one", ProvisionRegistry::kCountPage + 1},
    };
    for (const auto& c : cases) {
        testing::FreshStore store;
        put_accounts(store, 0, c.accounts);
        // Neighbours of the index are not counted.
        store.put("prov\0acctid"s, "x");
        store.put("prov\0acctid\x01"s, "x");
        store.put("prov\0acct\0t1\0a@b"s, "x");
        auto n = ProvisionRegistry(store.db()).count_accounts_by_index();
        ASSERT_TRUE(n) << c.name;
        EXPECT_EQ(*n, static_cast<std::uint64_t>(c.accounts)) << c.name;
    }
}

TEST(AccountCount, KeysThatArePrefixesOfOthersAndTheEmptyIdCount) {
    testing::FreshStore store;
    const std::string prefix = Keyspace::prov_account_id_prefix();
    for (std::string id : {""s, "a"s, "a\0"s, "a\0\0"s, "ab"s, "\xff"s, "\xff\xff"s}) store.put(prefix + id, "");
    // Pages of one row: every page goes on from just after the last key read.
    for (unsigned long seed = 1; seed <= 4; ++seed) {
        auto n = ProvisionRegistry(store.db_with_faults("short_batch=1", seed)).count_accounts_by_index();
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, 7u);
    }
}

// A client that cuts batches short must not end the count early.
TEST(AccountCount, ShortBatchesRetriesAndUnknownResultsGiveTheExactCount) {
    testing::FreshStore store;
    put_accounts(store, 0, 25003);
    for (unsigned long seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::string faults = "short_batch=0.3,conflict=0.3,too_old=0.1";
        auto n = ProvisionRegistry(store.db_with_faults(faults, seed)).count_accounts_by_index();
        ASSERT_TRUE(n) << n.error().display();
        EXPECT_EQ(*n, 25003u);
    }
}

TEST(AccountCount, StoredCounterReadings) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::optional<std::uint64_t> count;    // account_count
        std::optional<std::int64_t> previous;  // recount_accounts
    };
    const Case cases[] = {
        {"absent", std::nullopt, std::nullopt, std::nullopt},
        {"empty", ""s, std::nullopt, std::nullopt},
        {"four bytes", "\x05\0\0\0"s, std::nullopt, std::nullopt},
        {"seven bytes", "\x05\0\0\0\0\0\0"s, std::nullopt, std::nullopt},
        {"five", "\x05\0\0\0\0\0\0\0"s, 5u, 5},
        {"little-endian", "\x01\x02\0\0\0\0\0\0"s, 0x0201u, 0x0201},
        {"largest", "\xff\xff\xff\xff\xff\xff\xff\x7f"s, INT64_MAX, INT64_MAX},
        {"minus one", "\xff\xff\xff\xff\xff\xff\xff\xff"s, std::nullopt, -1},
        {"smallest", "\0\0\0\0\0\0\0\x80"s, std::nullopt, INT64_MIN},
        {"twelve bytes: the first eight", "\x07\0\0\0\0\0\0\0\xff\xff\xff\xff"s, 7u, 7},
    };
    for (const auto& c : cases) {
        testing::FreshStore store;
        put_accounts(store, 0, 3);
        if (c.stored) store.put(Keyspace::prov_stats_accounts(), *c.stored);
        ProvisionRegistry registry(store.db());
        auto count = registry.account_count();
        ASSERT_TRUE(count) << c.name;
        EXPECT_EQ(*count, c.count) << c.name;

        auto recount = registry.recount_accounts();
        ASSERT_TRUE(recount) << c.name;
        EXPECT_EQ(recount->count, 3u) << c.name;
        EXPECT_EQ(recount->previous, c.previous) << c.name;
        EXPECT_EQ(store.get(Keyspace::prov_stats_accounts()), "\x03\0\0\0\0\0\0\0"s) << c.name;
        auto after = registry.account_count();
        ASSERT_TRUE(after) << c.name;
        EXPECT_EQ(*after, std::optional<std::uint64_t>(3)) << c.name;
    }
}

// Under faults the recount stores the exact count and reports the value
// the counter held before it. A commit of unknown result is known by its
// receipt: one that applied ends the recount with its round's answer (a
// round decided again would find its own count stored and report that as
// the value replaced), one that did not leaves the round to decide again.
// Either way the outcome is the one without faults, and no receipt is left
// once the handle is closed.
TEST(AccountCount, RecountUnderFaultsStoresTheExactCount) {
    struct Faults {
        const char* faults;
        unsigned long seeds;  // runs, seeded 1, 2, ...
    };
    const Faults cases[] = {
        {"unknown_plan=a", 1},      {"unknown_plan=u", 1},        {"unknown_plan=uua", 1},
        {"unknown_applied=0.5", 3}, {"unknown_unapplied=0.5", 3}, {"conflict=0.5,short_batch=0.5", 3},
        {"unknown_applied=1", 1},
    };
    const std::string receipts = Keyspace::receipt_prefix();
    for (const Faults& f : cases) {
        for (unsigned long seed = 1; seed <= f.seeds; ++seed) {
            SCOPED_TRACE(std::string(f.faults) + " seed " + std::to_string(seed));
            testing::FreshStore store;
            put_accounts(store, 0, 1234);
            store.put(Keyspace::prov_stats_accounts(), "\x09\0\0\0\0\0\0\0"s);
            auto recount = ProvisionRegistry(store.db_with_faults(f.faults, seed)).recount_accounts();
            ASSERT_TRUE(recount) << recount.error().display();
            EXPECT_EQ(recount->count, 1234u);
            EXPECT_EQ(recount->previous, std::optional<std::int64_t>(9));
            EXPECT_TRUE(recount->stored);
            EXPECT_EQ(store.get(Keyspace::prov_stats_accounts()), "\xd2\x04\0\0\0\0\0\0"s);
            EXPECT_EQ(store.dump(receipts, Keyspace::prefix_end(receipts)), std::vector<fdb::KeyValue>{});
        }
    }
}

}  // namespace
}  // namespace korvel::admin
