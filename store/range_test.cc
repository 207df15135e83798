#include "store/range.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/store_fixture.h"

namespace korvel::store {
namespace {

using Failure = TxError<NoBodyError>;

std::string key(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "r/%06d", i);
    return buf;
}

// Rows r/000000 .. r/<n-1>, each value 20 bytes, and neighbours outside the
// range r/ .. r0.
void seed(testing::FreshStore& store, int n) {
    auto done = run(*store.db(), [&](fdb::Transaction& tx) -> std::expected<void, Failure> {
        for (int i = 0; i < n; ++i) tx.set(key(i), std::string(20, 'v'));
        tx.set("r.", "before");
        tx.set("r0", "after");
        return {};
    });
    ASSERT_TRUE(done);
}

std::vector<std::string> keys(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(key(i));
    return out;
}

TEST(RangeStream, ReadingAheadReadsWhatAPlainReadReads) {
    testing::FreshStore store;
    seed(store, 300);
    struct Case {
        const char* name;
        StreamOptions options;
    };
    const Case cases[] = {
        {"want-all", {}},
        {"limit 1", {.limit = 1}},
        {"limit 7", {.limit = 7}},
        {"limit past the end", {.limit = 1000}},
        {"snapshot", {.snapshot = true}},
        {"small batches", {.mode = FDB_STREAMING_MODE_SMALL}},
        {"small batches, limit 50", {.limit = 50, .mode = FDB_STREAMING_MODE_SMALL}},
        {"one batch", {.mode = FDB_STREAMING_MODE_SMALL, .follow = false}},
        {"exact", {.limit = 50, .mode = FDB_STREAMING_MODE_EXACT}},
        // Read past the byte bound (the visitor does not stop): still every
        // row up to the limit.
        {"exact, byte bound", {.limit = 50, .bytes = 200, .mode = FDB_STREAMING_MODE_EXACT}},
        {"byte bound alone", {.bytes = 500}},
    };
    for (const char* faults : {"", "short_batch=0.6"}) {
        for (const Case& c : cases) {
            std::vector<std::vector<std::string>> got;
            for (bool ahead : {false, true}) {
                StreamOptions options = c.options;
                options.read_ahead = ahead;
                std::vector<std::string> rows;
                auto db = store.db_with_faults(faults, 7);
                auto done = run(*db, [&](fdb::Transaction& tx) -> std::expected<void, Failure> {
                    rows.clear();
                    auto read = stream_range(tx, "r/", "r0", options, [&](fdb::KeyValue&& row) {
                        rows.push_back(std::move(row.key));
                        return true;
                    });
                    if (!read) return std::unexpected(read.error());
                    return {};
                });
                ASSERT_TRUE(done) << c.name;
                got.push_back(std::move(rows));
            }
            EXPECT_EQ(got[0], got[1]) << c.name << " " << faults;
            if (c.options.follow) {
                const int n = c.options.limit == 0 ? 300 : std::min<int>(300, static_cast<int>(c.options.limit));
                EXPECT_EQ(got[1], keys(0, n)) << c.name << " " << faults;
            }
        }
    }
}

TEST(RangeStream, ABoundedExactReadIsOneAnswer) {
    // Rows of 30,008 key and value bytes: a want-all batch stops at 80,000
    // bytes, an exact read with the reader's bounds holds everything the
    // reader takes in its first answer.
    testing::FreshStore store;
    auto done = run(*store.db(), [&](fdb::Transaction& tx) -> std::expected<void, Failure> {
        for (int i = 0; i < 60; ++i) tx.set(key(i), std::string(30000, 'v'));
        return {};
    });
    ASSERT_TRUE(done);
    struct Case {
        const char* name;
        StreamOptions options;
        std::size_t first;  // rows of the first answer
        bool more;
    };
    constexpr std::size_t kBound = std::size_t{1} << 20;  // crossed by the 35th row
    const Case cases[] = {
        {"rows bound", {.limit = 20, .mode = FDB_STREAMING_MODE_EXACT}, 20, true},
        {"past the end", {.limit = 100, .mode = FDB_STREAMING_MODE_EXACT}, 60, false},
        // The client counts 8 bytes more per row: asked for the bytes of
        // every row still wanted, its cut comes at or after the reader's.
        {"bytes bound", {.limit = 5000, .bytes = kBound, .mode = FDB_STREAMING_MODE_EXACT}, 37, true},
        {"want-all", {.limit = 20}, 3, true},
    };
    for (const Case& c : cases) {
        auto read = run(*store.db(), [&](fdb::Transaction& tx) -> std::expected<fdb::RangeBatch, Failure> {
            RangeStream stream(tx, "r/", "r0", c.options);
            auto batch = stream.next();
            if (!batch) return std::unexpected(batch.error());
            return std::move(*batch);
        });
        ASSERT_TRUE(read) << c.name;
        EXPECT_EQ(read->rows.size(), c.first) << c.name;
        EXPECT_EQ(read->more, c.more) << c.name;
    }
}

// What the test walk saw of one run of a page: where it started, the
// attempt, and how many committed pages still waited for the visitor.
struct PageRun {
    std::string start;
    int attempt;
    std::size_t waiting;
};

// Walks r/ .. r0 in pages of `rows` rows read in small batches (several per
// page), the next page starting after the last key of a full one. `fail_at`
// names a page start whose read fails with an error the client does not
// retry; with `writes`, each page also writes a row outside the range, so
// its commit can fail (a read-only commit cannot).
std::expected<void, Failure> walk(fdb::Database& db, std::size_t rows, std::vector<PageRun>& runs,
                                  const Backlog::Visit& visit, const std::string& fail_at = "", bool writes = false) {
    auto read_page = [&](fdb::Transaction& tx, const Attempt& attempt, const std::string& start,
                         Backlog& backlog) -> fdb::Result<WalkPage<std::string>> {
        runs.push_back({start, attempt.number, backlog.pages()});
        if (start == fail_at) return std::unexpected(fdb::Error{fdb::code::key_outside_legal_range});
        WalkPage<std::string> page;
        auto read = stream_range(
            tx, start, "r0", {.limit = rows, .mode = FDB_STREAMING_MODE_SMALL, .read_ahead = true, .backlog = &backlog},
            [&](fdb::KeyValue&& row) {
                page.rows.push_back(std::move(row));
                return true;
            });
        if (!read) return std::unexpected(read.error());
        if (writes) tx.set("w/" + start, "");
        if (page.rows.size() == rows) page.next = page.rows.back().key + '\0';
        return page;
    };
    return walk_pages(db, std::string("r/"), read_page, visit);
}

TEST(WalkPages, EveryRowOnceInOrderOnePageRunAfterAnotherUnderFaults) {
    testing::FreshStore store;
    seed(store, 250);
    for (const char* faults :
         {"", "too_old=0.1", "short_batch=0.6", "conflict=0.4", "too_old=0.05,short_batch=0.5,conflict=0.3"}) {
        for (unsigned long s = 1; s <= 3; ++s) {
            std::vector<PageRun> runs;
            std::vector<std::string> seen;
            auto done = walk(*store.db_with_faults(faults, s), 16, runs, [&](fdb::KeyValue&& row) {
                seen.push_back(std::move(row.key));
                return true;
            });
            ASSERT_TRUE(done) << faults << " " << done.error().text();
            EXPECT_EQ(seen, keys(0, 250)) << faults;
            // 16 pages, each run again only by the runner's retry (attempts
            // 1, 2, ... of one start), never more than one committed page
            // waiting while the next is read.
            std::vector<std::string> starts;
            for (const PageRun& r : runs) {
                if (r.attempt == 1) {
                    starts.push_back(r.start);
                } else {
                    ASSERT_FALSE(starts.empty());
                    EXPECT_EQ(r.start, starts.back()) << faults;
                }
                EXPECT_LE(r.waiting, 1u) << faults;
            }
            std::vector<std::string> expected{"r/"};
            for (int page = 1; page < 16; ++page) expected.push_back(key(page * 16 - 1) + '\0');
            EXPECT_EQ(starts, expected) << faults;
        }
    }
}

TEST(WalkPages, APageIsHandedOverOnlyByTheAttemptThatCommitted) {
    // Pages that write, so that their commits fail now and then.
    testing::FreshStore store;
    seed(store, 100);
    for (unsigned long s = 1; s <= 3; ++s) {
        std::vector<PageRun> runs;
        std::vector<std::string> seen;
        auto done = walk(
            *store.db_with_faults("conflict=0.5,unknown_unapplied=0.2", s), 16, runs,
            [&](fdb::KeyValue&& row) {
                seen.push_back(std::move(row.key));
                return true;
            },
            "", true);
        ASSERT_TRUE(done) << done.error().text();
        EXPECT_EQ(seen, keys(0, 100));
        EXPECT_GT(runs.size(), 7u) << "some commits failed";
    }
}

TEST(WalkPages, ASlowVisitorHoldsTheReadingBackToOnePageAhead) {
    testing::FreshStore store;
    seed(store, 120);
    std::vector<PageRun> runs;
    int visits = 0;
    auto done = walk(*store.db(), 10, runs, [&](fdb::KeyValue&&) {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        ++visits;
        return true;
    });
    ASSERT_TRUE(done);
    EXPECT_EQ(visits, 120);
    std::size_t most = 0;
    for (const PageRun& r : runs) most = std::max(most, r.waiting);
    // A committed page waits while the next is read, never two.
    EXPECT_EQ(most, 1u);
}

TEST(WalkPages, APageIsOneSnapshotAndTheNextPageALaterOne) {
    // While the first page is handed over, the second is being read: rows
    // changed then in the second page's range are not seen by it (its read
    // version was taken with its first batch), those changed in the third
    // page's range are (its transaction begins after the first page was
    // handed over).
    testing::FreshStore store;
    seed(store, 120);
    std::vector<PageRun> runs;
    std::vector<std::string> seen;
    auto done = walk(*store.db(), 40, runs, [&](fdb::KeyValue&& row) {
        if (seen.empty()) {
            store.put(key(60) + "x", "late");
            store.erase(key(70));
            store.put(key(100) + "x", "late");
            store.erase(key(110));
        }
        seen.push_back(std::move(row.key));
        return true;
    });
    ASSERT_TRUE(done);
    std::vector<std::string> expected = keys(0, 101);
    expected.push_back(key(100) + "x");
    for (const std::string& k : keys(101, 120)) {
        if (k != key(110)) expected.push_back(k);
    }
    EXPECT_EQ(seen, expected);
}

TEST(WalkPages, TheVisitorEndsTheWalkAnywhere) {
    testing::FreshStore store;
    seed(store, 100);
    for (int last : {0, 5, 9, 10, 55, 98, 99}) {
        std::vector<PageRun> runs;
        int visits = 0;
        auto done = walk(*store.db(), 10, runs, [&](fdb::KeyValue&& row) {
            EXPECT_EQ(row.key, key(visits));
            return visits++ < last;
        });
        ASSERT_TRUE(done) << last;
        EXPECT_EQ(visits, last + 1);
        // Nothing is read beyond the page after the one being handed over.
        EXPECT_LE(runs.size(), static_cast<std::size_t>(last / 10 + 2)) << last;
    }
    // The pages given up left nothing behind: the store is used as before.
    store.put("after", "x");
    EXPECT_EQ(store.get("after"), "x");
}

TEST(WalkPages, APageThatFailsEndsTheWalkAfterThePagesBeforeIt) {
    testing::FreshStore store;
    seed(store, 100);
    const std::string third = key(19) + '\0';
    std::vector<PageRun> runs;
    std::vector<std::string> seen;
    auto failed = walk(
        *store.db(), 10, runs,
        [&](fdb::KeyValue&& row) {
            seen.push_back(std::move(row.key));
            return true;
        },
        third);
    ASSERT_FALSE(failed);
    ASSERT_NE(failed.error().db(), nullptr);
    EXPECT_EQ(failed.error().db()->code, fdb::code::key_outside_legal_range);
    EXPECT_EQ(seen, keys(0, 20));

    // A visitor that ends the walk while those rows are handed over ends it
    // without the error.
    int visits = 0;
    auto ended = walk(
        *store.db(), 10, runs, [&](fdb::KeyValue&&) { return ++visits < 15; }, third);
    EXPECT_TRUE(ended);
    EXPECT_EQ(visits, 15);
}

TEST(WalkPages, AnEmptyRangeIsOnePageWithNothingToHandOver) {
    testing::FreshStore store;
    std::vector<PageRun> runs;
    auto done = walk(*store.db(), 10, runs, [&](fdb::KeyValue&&) {
        ADD_FAILURE() << "no row";
        return true;
    });
    ASSERT_TRUE(done);
    ASSERT_EQ(runs.size(), 1u);
}

}  // namespace
}  // namespace korvel::store
