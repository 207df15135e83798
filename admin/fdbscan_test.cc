#include "admin/fdbscan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/runner.h"
#include "testing/store_fixture.h"

namespace korvel::admin {
namespace {

using namespace std::string_literals;
using Failure = store::TxError<store::NoBodyError>;

std::string key(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "r/%06d", i);
    return buf;
}

void seed(testing::FreshStore& store, int rows, std::size_t value_size = 8) {
    auto db = store.db();
    const int per_transaction = value_size > 1000 ? 50 : 1000;
    for (int base = 0; base < rows; base += per_transaction) {
        auto done = store::run(*db, [&](fdb::Transaction& tx) -> std::expected<void, Failure> {
            for (int i = base; i < rows && i < base + per_transaction; ++i) {
                tx.set(key(i), std::string(value_size, 'v'));
            }
            return {};
        });
        ASSERT_TRUE(done);
    }
}

// scan_all inside one run of the runner.
fdb::Result<std::vector<fdb::KeyValue>> scan_all(fdb::Database& db, std::string_view begin, std::string_view end) {
    std::vector<fdb::KeyValue> rows;
    auto run = store::run(db, [&](fdb::Transaction& tx) -> std::expected<void, Failure> {
        auto got = fdbscan::scan_all(tx, begin, end, false);
        if (!got) return std::unexpected(got.error());
        rows = std::move(*got);
        return {};
    });
    if (!run) return std::unexpected(*run.error().db());
    return rows;
}

std::vector<std::string> keys_of(const std::vector<fdb::KeyValue>& rows) {
    std::vector<std::string> keys;
    for (const auto& r : rows) keys.push_back(r.key);
    return keys;
}

TEST(ScanAll, RangeBounds) {
    testing::FreshStore store;
    for (const std::string& k : {"a"s, "b"s, "b\0"s, "b\xff"s, "c"s, "d"s}) store.put(k, "v" + k);
    struct Case {
        std::string begin, end;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {"b", "c", {"b", "b\0"s, "b\xff"s}},  // begin is in, end is out
        {"b\0"s, "d", {"b\0"s, "b\xff"s, "c"}},
        {"c\0"s, "d", {}},
        {"e", "f", {}},
        {"", "\xff"s, {"a", "b", "b\0"s, "b\xff"s, "c", "d"}},
    };
    for (const Case& c : cases) {
        auto rows = scan_all(*store.db(), c.begin, c.end);
        ASSERT_TRUE(rows);
        EXPECT_EQ(keys_of(*rows), c.keys) << c.begin;
        for (const auto& r : *rows) EXPECT_EQ(r.value, "v" + r.key);
    }
}

TEST(ScanAll, ShortBatchesGiveEveryRowOnceInOrder) {
    testing::FreshStore store;
    seed(store, 2000);
    for (unsigned long s = 1; s <= 3; ++s) {
        auto rows = scan_all(*store.db_with_faults("short_batch=0.7", s), "r/", "r0");
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 2000u);
        for (int i = 0; i < 2000; ++i) EXPECT_EQ((*rows)[i].key, key(i));
    }
}

TEST(ScanAll, SnapshotFlagDecidesWhetherTheRangeConflicts) {
    // A normal read of the range makes the commit conflict with a write to it
    // made meanwhile; a snapshot read does not.
    for (bool snapshot : {false, true}) {
        testing::FreshStore store;
        seed(store, 10);
        auto tx = store.db()->create_transaction();
        ASSERT_TRUE(tx);
        auto rows = fdbscan::scan_all(*tx, "r/", "r0", snapshot);
        ASSERT_TRUE(rows);
        EXPECT_EQ(rows->size(), 10u);
        store.put(key(3), "changed");
        tx->set("elsewhere", "x");
        auto committed = tx->commit();
        EXPECT_EQ(committed.has_value(), snapshot);
        if (!committed) {
            EXPECT_EQ(committed.error().code, fdb::code::not_committed);
        }
    }
}

// Every row a paged scan hands over.
std::vector<fdb::KeyValue> scan_pages(fdb::Database& db, std::string_view begin, std::string_view end) {
    std::vector<fdb::KeyValue> rows;
    auto done = fdbscan::scan_pages(db, begin, end, [&](fdb::KeyValue&& row) {
        rows.push_back(std::move(row));
        return true;
    });
    EXPECT_TRUE(done) << (done ? "" : done.error().text());
    return rows;
}

TEST(ScanPages, EveryRowOnceInOrderAcrossPagesUnderFaults) {
    testing::FreshStore store;
    const int rows = static_cast<int>(fdbscan::kPageRows) * 2 + 7;
    seed(store, rows);
    store.put("r.", "before");
    store.put("r0", "after");
    // Reads that keep failing as too old: a page read again is smaller, so
    // the scan still ends.
    for (const char* faults : {"", "short_batch=0.5,conflict=0.3,too_old=0.05", "short_batch=0.9,too_old=0.05"}) {
        auto got = scan_pages(*store.db_with_faults(faults, 3), "r/", "r0");
        ASSERT_EQ(got.size(), static_cast<std::size_t>(rows)) << faults;
        for (int i = 0; i < rows; ++i) EXPECT_EQ(got[i].key, key(i));
    }
    EXPECT_TRUE(scan_pages(*store.db(), "s", "t").empty());
}

TEST(ScanPages, LargeValuesEndAPageEarly) {
    testing::FreshStore store;
    // 90 kB each: the byte budget ends pages long before the row count does.
    const int rows = static_cast<int>(3 * fdbscan::kPageBytes / 90000) + 5;
    seed(store, rows, 90000);
    auto got = scan_pages(*store.db(), "r/", "r0");
    ASSERT_EQ(got.size(), static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i) {
        EXPECT_EQ(got[i].key, key(i));
        EXPECT_EQ(got[i].value.size(), 90000u);
    }
}

TEST(ScanPages, EachPageIsItsOwnTransactionContinuingAfterTheLastKey) {
    // While the first page is handed over (and the second is being read), a
    // row is added before the point reached and one in the third page's
    // range, and a row there is removed: the third page, read by a later
    // transaction, sees the added row and not the removed one; nothing before
    // the point is read again.
    testing::FreshStore store;
    const int rows = 2 * static_cast<int>(fdbscan::kPageRows) + 100;
    seed(store, rows);
    std::vector<std::string> seen;
    bool changed = false;
    auto done = fdbscan::scan_pages(*store.db(), "r/", "r0", [&](fdb::KeyValue&& row) {
        seen.push_back(row.key);
        if (!changed) {
            changed = true;
            store.put("r/000000x", "added before the point");
            store.put(key(rows - 1) + "x", "added after the point");
            store.erase(key(rows - 2));
        }
        return true;
    });
    ASSERT_TRUE(done);
    std::vector<std::string> expected;
    for (int i = 0; i < rows; ++i) {
        if (i != rows - 2) expected.push_back(key(i));
    }
    expected.push_back(key(rows - 1) + "x");
    EXPECT_EQ(seen, expected);
}

TEST(ScanPages, VisitorEndsTheScan) {
    testing::FreshStore store;
    seed(store, 50);
    int visits = 0;
    auto done = fdbscan::scan_pages(*store.db(), "r/", "r0", [&](fdb::KeyValue&&) { return ++visits < 7; });
    ASSERT_TRUE(done);
    EXPECT_EQ(visits, 7);
}

TEST(ScanPages, AFailedPageEndsTheScanWithItsError) {
    testing::FreshStore store;
    seed(store, 10);
    // Every read is too old: the runner gives up on the first page.
    auto done = fdbscan::scan_pages(*store.db_with_faults("too_old=1"), "r/", "r0", [](fdb::KeyValue&&) {
        ADD_FAILURE() << "no row can be handed over";
        return true;
    });
    ASSERT_FALSE(done);
    ASSERT_NE(done.error().db(), nullptr);
    EXPECT_EQ(done.error().db()->code, fdb::code::transaction_too_old);
}

}  // namespace
}  // namespace korvel::admin
