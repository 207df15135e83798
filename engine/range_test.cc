// Key order, selectors, range reads with their limits and `more`, streaming
// modes, and reads through a transaction's own writes, checked against a
// plain ordered map.
#include <map>
#include <random>

#include "engine/test_client.h"
#include "engine/test_model.h"

namespace engine_test {
namespace {

using namespace std::string_literals;

const std::string kFF("\xff", 1);

class RangeTest : public ::testing::Test {
protected:
    // Includes the empty key and keys that are prefixes of others.
    const Model base_ = {{"", "empty"}, {"a", "1"}, {"a\0"s, "2"}, {"ab", "3"}, {"b", "4"}, {"c\xfe", "5"}};
    void SetUp() override {
        db_ = scratch_.db();
        scratch_.put(db_, Rows(base_.begin(), base_.end()));
    }
    Scratch scratch_;
    FDBDatabase* db_ = nullptr;
};

TEST_F(RangeTest, SelectorsAtTheEdges) {
    const std::string probes[] = {
        "", std::string("\x00", 1), "a", std::string("a\x00", 2), "aa", "ab", "b", "c", "c\xfe", "z", kFF};
    Txn t(db_);
    for (const std::string& k : probes) {
        for (bool or_equal : {false, true}) {
            for (int offset : {-7, -2, -1, 0, 1, 2, 3, 7}) {
                Selector s{k, or_equal, offset};
                auto [error, key] = t.key(s);
                ASSERT_EQ(error, 0) << show(s);
                EXPECT_EQ(show(key), show(model_key(base_, s))) << show(s);
            }
        }
    }
}

TEST_F(RangeTest, RangesMatchTheModelBothWays) {
    const std::string probes[] = {"", "a", "aa", "b", "c", kFF};
    Txn t(db_);
    for (const std::string& bk : probes) {
        for (const std::string& ek : probes) {
            for (int boff : {0, 1, 2}) {
                for (int eoff : {0, 1, 3}) {
                    for (bool reverse : {false, true}) {
                        Selector b{bk, false, boff};
                        Selector e{ek, boff == 2, eoff};
                        Batch batch = t.range(b, e, {.reverse = reverse});
                        ASSERT_EQ(batch.error, 0) << show(b) << " .. " << show(e);
                        EXPECT_EQ(batch.rows, model_range(base_, b, e, reverse)) << show(b) << " .. " << show(e);
                        EXPECT_FALSE(batch.more);
                    }
                }
            }
        }
    }
}

TEST(Range, LimitsAndMore) {
    Scratch s;
    FDBDatabase* db = s.db();
    Rows ten;
    for (char c = '0'; c <= '9'; ++c) ten.emplace_back(std::string("k") + c, "v");
    s.put(db, ten);
    const struct {
        RangeOptions options;
        int error;
        size_t rows;
        bool more;
    } cases[] = {
        {{.limit = 3}, 0, 3, true},
        {{.limit = 9}, 0, 9, true},
        {{.limit = 10}, 0, 10, false},  // nothing remains after the tenth row
        {{.limit = 11}, 0, 10, false},
        {{.limit = 0}, 0, 10, false},
        {{.limit = -1}, 0, 10, false},
        {{.limit = -2}, 2012, 0, false},
        {{.limit = 2, .reverse = true}, 0, 2, true},
        {{.target_bytes = 1}, 0, 1, true},   // the byte limit is soft: at least one row
        {{.target_bytes = 12}, 0, 2, true},  // the row crossing the limit is returned
        {{.target_bytes = -2}, 2012, 0, false},
        {{.limit = 3, .mode = FDB_STREAMING_MODE_EXACT}, 0, 3, true},
        {{.mode = FDB_STREAMING_MODE_EXACT}, 2210, 0, false},
        {{.limit = -1, .target_bytes = -1, .mode = FDB_STREAMING_MODE_EXACT}, 2210, 0, false},
        {{.limit = -2, .mode = FDB_STREAMING_MODE_EXACT}, 2012, 0, false},  // a limit, but not a valid one
        {{.target_bytes = -2, .mode = FDB_STREAMING_MODE_EXACT}, 2012, 0, false},
        {{.target_bytes = 12, .mode = FDB_STREAMING_MODE_EXACT}, 0, 2, true},
        {{.mode = static_cast<FDBStreamingMode>(5)}, 2000, 0, false},
        {{.mode = static_cast<FDBStreamingMode>(-3)}, 2000, 0, false},
        {{.mode = FDB_STREAMING_MODE_ITERATOR, .iteration = 0}, 2000, 0, false},
        {{.mode = FDB_STREAMING_MODE_ITERATOR, .iteration = 1}, 0, 10, false},
        {{.mode = FDB_STREAMING_MODE_SMALL, .iteration = 0}, 0, 10, false},  // iteration matters only to ITERATOR
    };
    Txn t(db);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        Batch b = t.range(fge("k"), fge("l"), c.options);
        EXPECT_EQ(b.error, c.error) << "case " << i;
        EXPECT_EQ(b.rows.size(), c.rows) << "case " << i;
        EXPECT_EQ(b.more, c.more) << "case " << i;
        if (c.options.reverse && !b.rows.empty()) {
            EXPECT_EQ(b.rows[0].first, "k9");
        }
    }
}

TEST(Range, StreamingModeBatchSizes) {
    Scratch s;
    FDBDatabase* db = s.db();
    // 2000 rows of 4 + 100 + 8 = 112 counted bytes each.
    Rows rows;
    for (int i = 0; i < 2000; ++i) {
        char key[8];
        snprintf(key, sizeof key, "r%03x", i);
        rows.emplace_back(key, std::string(100, 'x'));
    }
    s.put(db, rows);
    auto rows_for = [](int bytes) { return static_cast<size_t>((bytes + 111) / 112); };
    const struct {
        FDBStreamingMode mode;
        int iteration;
        int target_bytes;
        int limit;
        size_t rows;
    } cases[] = {
        {FDB_STREAMING_MODE_SMALL, 1, 0, 0, rows_for(256)},
        {FDB_STREAMING_MODE_MEDIUM, 1, 0, 0, rows_for(1000)},
        {FDB_STREAMING_MODE_LARGE, 1, 0, 0, rows_for(4096)},
        {FDB_STREAMING_MODE_SERIAL, 1, 0, 0, rows_for(80000)},
        {FDB_STREAMING_MODE_WANT_ALL, 1, 0, 0, rows_for(80000)},
        {FDB_STREAMING_MODE_ITERATOR, 1, 0, 0, rows_for(4096)},
        {FDB_STREAMING_MODE_ITERATOR, 2, 0, 0, rows_for(6144)},
        {FDB_STREAMING_MODE_ITERATOR, 5, 0, 0, rows_for(20736)},
        {FDB_STREAMING_MODE_ITERATOR, 9, 0, 0, rows_for(80000)},
        {FDB_STREAMING_MODE_ITERATOR, 10, 0, 0, rows_for(120000)},
        {FDB_STREAMING_MODE_ITERATOR, 50, 0, 0, rows_for(120000)},
        {FDB_STREAMING_MODE_SERIAL, 1, 500, 0, rows_for(500)},  // the smaller of the two targets
        {FDB_STREAMING_MODE_SMALL, 1, 5000, 0, rows_for(256)},
        {FDB_STREAMING_MODE_EXACT, 0, 0, 1500, 1500},  // no byte cap at all
        {FDB_STREAMING_MODE_WANT_ALL, 1, 0, 100, 100},
    };
    Txn t(db);
    for (const auto& c : cases) {
        Batch b = t.range(fge("r"), fge("s"),
                          {.limit = c.limit, .target_bytes = c.target_bytes, .mode = c.mode, .iteration = c.iteration});
        ASSERT_EQ(b.error, 0);
        EXPECT_EQ(b.rows.size(), c.rows) << "mode " << c.mode << " iteration " << c.iteration;
        EXPECT_TRUE(b.more);
    }
    // Continuing batch after batch gives every row once, in order.
    for (bool reverse : {false, true}) {
        Rows all = t.range_all("r", "s", {.mode = FDB_STREAMING_MODE_ITERATOR, .reverse = reverse});
        Rows expected = rows;
        if (reverse) std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(all, expected);
    }
}

TEST(Range, KeyLimitsOfReads) {
    Scratch s;
    FDBDatabase* db = s.db();
    s.put(db, {{"a", "1"}});
    Txn t(db);
    EXPECT_EQ(t.read(kFF + "/x").error, 2004);
    EXPECT_EQ(t.read(kFF).error, 2004);
    EXPECT_EQ(t.read(kFF + "/metadataVersion").error, 0);
    Value longer = t.read(std::string(20000, 'a'));  // longer than any key: simply absent
    EXPECT_EQ(longer.error, 0);
    EXPECT_FALSE(longer.value);
    // An end of exactly "\xff" reads the whole keyspace; anything past it is refused.
    EXPECT_EQ(t.range(fge(""), fge(kFF)).rows.size(), 1u);
    EXPECT_EQ(t.range(fge(""), fge(kFF + "\x01")).error, 2004);
    EXPECT_EQ(t.range(fge(kFF + "\x01"), fge(kFF)).error, 2004);
    EXPECT_EQ(t.key(fge(kFF + "a")).first, 2004);
    EXPECT_EQ(t.key(fgt(kFF)), std::make_pair(0, kFF));
    // A selector key longer than the key limit still selects correctly.
    EXPECT_EQ(t.key(fgt(std::string(20000, 'a'))), std::make_pair(0, kFF));
    EXPECT_EQ(t.key(llt(std::string(20000, 'a'))), std::make_pair(0, std::string("a")));
}

TEST(ReadYourWrites, ScenariosSeenBeforeAndAfterCommit) {
    const Model base = {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}};
    const struct {
        const char* name;
        void (*writes)(Txn&);
        Model expected;
    } cases[] = {
        {"set overrides", [](Txn& t) { t.set("b", "new"); }, {{"a", "1"}, {"b", "new"}, {"c", "3"}, {"d", "4"}}},
        {"clear", [](Txn& t) { t.clear("c"); }, {{"a", "1"}, {"b", "2"}, {"d", "4"}}},
        {"clear range then set inside",
         [](Txn& t) {
             t.clear_range("b", "d");
             t.set("bb", "x");
         },
         {{"a", "1"}, {"bb", "x"}, {"d", "4"}}},
        {"set then clear range",
         [](Txn& t) {
             t.set("bb", "x");
             t.clear_range("b", "d");
         },
         {{"a", "1"}, {"d", "4"}}},
        {"clear then set the same key",
         [](Txn& t) {
             t.clear("a");
             t.set("a", "again");
         },
         {{"a", "again"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
        {"overlapping clears",
         [](Txn& t) {
             t.clear_range("a", "b\0"s);
             t.set("c", "keep");
             t.clear_range("b", "c");
         },
         {{"c", "keep"}, {"d", "4"}}},
        {"empty and inverted clears",
         [](Txn& t) { t.clear_range("b", "b"); },
         {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
        {"clear everything then set",
         [](Txn& t) {
             t.clear_range("", kFF);
             t.set("", "e");
         },
         {{"", "e"}}},
    };
    for (const auto& c : cases) {
        Scratch s;
        FDBDatabase* db = s.db();
        s.put(db, Rows(base.begin(), base.end()));
        Txn t(db);
        c.writes(t);
        Rows expected(c.expected.begin(), c.expected.end());
        EXPECT_EQ(t.range_all("", kFF), expected) << c.name;
        for (const char* k : {"", "a", "b", "bb", "c", "d"}) {
            auto it = c.expected.find(k);
            EXPECT_EQ(t.value(k), it == c.expected.end() ? "<absent>" : it->second) << c.name << " " << k;
        }
        ASSERT_EQ(t.commit(), 0) << c.name;
        Txn after(db);
        EXPECT_EQ(after.range_all("", kFF), expected) << c.name;
    }
}

// Random writes over stored rows: every read through the transaction agrees
// with a map that applies the same writes, and so does the committed result.
TEST(ReadYourWrites, RandomWritesMatchTheModel) {
    std::mt19937 rng(7);
    auto key = [&] {
        std::string k(1 + rng() % 2, 'a');
        for (char& ch : k) ch = static_cast<char>('a' + rng() % 4);
        return k;
    };
    for (int round = 0; round < 20; ++round) {
        Scratch s;
        FDBDatabase* db = s.db();
        Model model;
        for (int i = 0; i < 8; ++i) model[key()] = "base";
        s.put(db, Rows(model.begin(), model.end()));
        Txn t(db);
        for (int step = 0; step < 30; ++step) {
            int op = static_cast<int>(rng() % 10);
            if (op < 4) {
                std::string k = key();
                std::string v = "v" + std::to_string(step);
                t.set(k, v);
                model[k] = v;
            } else if (op < 6) {
                std::string k = key();
                t.clear(k);
                model.erase(k);
            } else if (op < 8) {
                std::string b = key();
                std::string e = key();
                if (b > e) std::swap(b, e);
                t.clear_range(b, e);
                model.erase(model.lower_bound(b), model.lower_bound(e));
            } else {
                Selector b{key(), rng() % 2 == 0, static_cast<int>(rng() % 5) - 2};
                Selector e{key(), rng() % 2 == 0, static_cast<int>(rng() % 5) - 1};
                bool reverse = rng() % 2 == 0;
                Batch batch = t.range(b, e, {.reverse = reverse});
                ASSERT_EQ(batch.error, 0);
                ASSERT_EQ(batch.rows, model_range(model, b, e, reverse))
                    << "round " << round << " step " << step << ": " << show(b) << " .. " << show(e);
                auto [error, resolved] = t.key(b);
                ASSERT_EQ(show(resolved), show(model_key(model, b))) << show(b);
            }
            std::string k = key();
            auto it = model.find(k);
            ASSERT_EQ(t.value(k), it == model.end() ? "<absent>" : it->second) << "round " << round << " " << k;
        }
        ASSERT_EQ(t.commit(), 0);
        Txn after(db);
        ASSERT_EQ(after.range_all("", kFF), Rows(model.begin(), model.end())) << "round " << round;
    }
}

}  // namespace
}  // namespace engine_test
