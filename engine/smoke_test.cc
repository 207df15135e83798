#include "engine/test_client.h"

namespace engine_test {
namespace {

TEST(Smoke, SetGetCommit) {
    Scratch s;
    FDBDatabase* db = s.db();
    {
        Txn t(db);
        t.set("a", "1");
        EXPECT_EQ(t.value("a"), "1");
        EXPECT_EQ(t.commit(), 0);
    }
    Txn t(db);
    EXPECT_EQ(t.value("a"), "1");
    EXPECT_EQ(t.value("b"), "<absent>");
}

}  // namespace
}  // namespace engine_test
