// The C++ client layer against the embedded engine.
#include "client/fdb.h"

#include <gtest/gtest.h>

#include "testing/store_fixture.h"

namespace korvel::fdb {
namespace {

TEST(FdbError, DebugFormAndClassification) {
    EXPECT_EQ(Error{2101}.debug(), "FdbError { error_code: 2101 }");
    EXPECT_EQ(Error{1020}.message(), "Transaction not committed due to conflict with another transaction");
    struct Case {
        int code;
        bool retryable;
    };
    for (auto c : {Case{1007, true}, Case{1020, true}, Case{1021, true}, Case{1025, false}, Case{2004, false},
                   Case{2101, false}}) {
        EXPECT_EQ(Error{c.code}.retryable(), c.retryable) << c.code;
    }
}

class TransactionTest : public ::testing::Test {
protected:
    testing::FreshStore store;
    Transaction tr = store.db()->create_transaction().value();
};

TEST_F(TransactionTest, GetSetClearRoundTrip) {
    const std::string binary("k\0\xff", 3);
    tr.set(binary, std::string("v\0", 2));
    tr.set("gone", "x");
    tr.clear("gone");
    ASSERT_TRUE(tr.commit());
    tr.reset();
    EXPECT_EQ(tr.get(binary).value(), std::string("v\0", 2));
    EXPECT_EQ(tr.get("gone").value(), std::nullopt);
    EXPECT_EQ(tr.get("never").value(), std::nullopt);
}

TEST_F(TransactionTest, RangeBatchesContinueAfterTheLastKey) {
    for (char c = 'a'; c <= 'e'; ++c) tr.set(std::string("r/") + c, std::string(1, c));
    ASSERT_TRUE(tr.commit());
    tr.reset();

    auto first = tr.get_range(KeySelector::first_greater_or_equal("r/"), KeySelector::first_greater_or_equal("r0"),
                              {.limit = 2});
    ASSERT_TRUE(first);
    ASSERT_EQ(first->rows.size(), 2u);
    EXPECT_EQ(first->rows[1], (KeyValue{"r/b", "b"}));
    EXPECT_TRUE(first->more);

    auto rest = tr.get_range(KeySelector::first_greater_than(first->rows.back().key),
                             KeySelector::first_greater_or_equal("r0"), {.iteration = 2});
    ASSERT_TRUE(rest);
    ASSERT_EQ(rest->rows.size(), 3u);
    EXPECT_EQ(rest->rows.front().key, "r/c");
    EXPECT_FALSE(rest->more);

    auto reversed = tr.get_range(KeySelector::first_greater_or_equal("r/"), KeySelector::first_greater_or_equal("r0"),
                                 {.limit = 1, .reverse = true});
    ASSERT_TRUE(reversed);
    EXPECT_EQ(reversed->rows.at(0).key, "r/e");
}

TEST_F(TransactionTest, ARangeReadAskedForNowIsAnsweredLaterOrGivenUp) {
    for (char c = 'a'; c <= 'c'; ++c) tr.set(std::string("r/") + c, std::string(1, c));
    ASSERT_TRUE(tr.commit());
    tr.reset();

    RangeRead read =
        tr.start_range(KeySelector::first_greater_or_equal("r/"), KeySelector::first_greater_or_equal("r0"));
    RangeRead moved = std::move(read);
    auto batch = moved.get();
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->rows.size(), 3u);
    EXPECT_EQ(batch->rows[2], (KeyValue{"r/c", "c"}));
    EXPECT_FALSE(batch->more);

    // Reads given up unanswered leave the transaction as it was.
    for (int i = 0; i < 20; ++i) {
        RangeRead dropped =
            tr.start_range(KeySelector::first_greater_or_equal("r/"), KeySelector::first_greater_or_equal("r0"));
        if (i % 2 == 0) (void)dropped.ready();
    }
    tr.set("after", "x");
    EXPECT_EQ(tr.get("r/a").value(), "a");
    ASSERT_TRUE(tr.commit());
    EXPECT_EQ(store.get("after"), "x");
}

TEST_F(TransactionTest, ErrorsComeBackAsValues) {
    tr.set(std::string("\xff/system", 8), "x");
    auto read = tr.get("a");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), Error{code::key_outside_legal_range});

    // A code the client does not retry is handed back; a retryable one resets.
    EXPECT_EQ(tr.on_error(Error{2004}).error(), Error{2004});
    tr.reset();
    tr.set("pending", "x");
    ASSERT_TRUE(tr.on_error(Error{code::not_committed}));
    ASSERT_TRUE(tr.commit());
    EXPECT_EQ(store.get("pending"), std::nullopt);
}

}  // namespace
}  // namespace korvel::fdb
