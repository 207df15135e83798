// Serializable commits: which interleavings conflict, in one process and
// across processes, and the five-second window of a read version.
#include <chrono>
#include <thread>

#include "engine/test_client.h"

namespace engine_test {
namespace {

using namespace std::string_literals;

// T1 reads (and maybe writes), T2 writes and commits, then T1 commits.
struct Interleaving {
    const char* name;
    void (*t1_reads)(Txn&);
    void (*t2_writes)(Txn&);
    int t1_commit;
};

TEST(Conflicts, TwoTransactionsInOneProcess) {
    const Interleaving cases[] = {
        {"get, same key written", [](Txn& t) { t.value("k"); }, [](Txn& t) { t.set("k", "2"); }, 1020},
        {"get, same key cleared", [](Txn& t) { t.value("k"); }, [](Txn& t) { t.clear("k"); }, 1020},
        {"get, same key range-cleared", [](Txn& t) { t.value("k"); }, [](Txn& t) { t.clear_range("j", "l"); }, 1020},
        {"get, other key written", [](Txn& t) { t.value("k"); }, [](Txn& t) { t.set("k\0"s, "2"); }, 0},
        {"get of an absent key, then it is created", [](Txn& t) { t.value("new"); },
         [](Txn& t) { t.set("new", "2"); }, 1020},
        {"snapshot get", [](Txn& t) { t.value("k", true); }, [](Txn& t) { t.set("k", "2"); }, 0},
        {"get of its own write", [](Txn& t) {
             t.set("k", "mine");
             t.value("k");
         },
         [](Txn& t) { t.set("k", "2"); }, 0},
        {"full range, write inside", [](Txn& t) { t.range_all("a", "m"); }, [](Txn& t) { t.set("b", "2"); }, 1020},
        {"full range, write at its end", [](Txn& t) { t.range_all("a", "m"); }, [](Txn& t) { t.set("m", "2"); }, 0},
        {"range cut by a limit, write past the last row",
         [](Txn& t) { EXPECT_TRUE(t.range(fge("a"), fge("m"), {.limit = 1}).more); },
         [](Txn& t) { t.set("l", "2"); }, 0},
        {"range cut by a limit, write before the last row",
         [](Txn& t) { EXPECT_TRUE(t.range(fge("a"), fge("m"), {.limit = 1}).more); },
         [](Txn& t) { t.set("a", "2"); }, 1020},
        {"reverse range cut by a limit, write below the last row",
         [](Txn& t) { EXPECT_TRUE(t.range(fge("a"), fge("m"), {.limit = 1, .reverse = true}).more); },
         [](Txn& t) { t.set("a0", "2"); }, 0},
        {"reverse range cut by a limit, write above the last row",
         [](Txn& t) { EXPECT_TRUE(t.range(fge("a"), fge("m"), {.limit = 1, .reverse = true}).more); },
         [](Txn& t) { t.set("l", "2"); }, 1020},
        {"snapshot range", [](Txn& t) { t.range_all("a", "m", {.snapshot = true}); },
         [](Txn& t) { t.set("b", "2"); }, 0},
        {"selector resolution passed over the written key",
         [](Txn& t) { EXPECT_EQ(t.key(fge("c")).second, "k"); }, [](Txn& t) { t.set("d", "2"); }, 1020},
        {"explicit read conflict range",
         [](Txn& t) {
             t.read_version();
             EXPECT_EQ(fdb_transaction_add_conflict_range(t.get(), u8("x"s), 1, u8("z"s), 1,
                                                           FDB_CONFLICT_RANGE_TYPE_READ),
                       0);
         },
         [](Txn& t) { t.set("y", "2"); }, 1020},
    };
    for (const auto& c : cases) {
        Scratch s;
        FDBDatabase* db = s.db();
        s.put(db, {{"a", "1"}, {"b", "1"}, {"k", "1"}});
        Txn t1(db);
        c.t1_reads(t1);
        Txn t2(db);
        c.t2_writes(t2);
        ASSERT_EQ(t2.commit(), 0) << c.name;
        t1.set("out", "1");
        EXPECT_EQ(t1.commit(), c.t1_commit) << c.name;
    }
}

TEST(Conflicts, ReadOnlyAndWriteOnlyCommitsNeverConflict) {
    Scratch s;
    FDBDatabase* db = s.db();
    s.put(db, {{"k", "1"}});
    Txn reader(db);
    EXPECT_EQ(reader.value("k"), "1");
    Txn blind(db);
    blind.set("k", "blind");
    blind.clear_range("a", "j");
    Txn other(db);
    other.set("k", "2");
    ASSERT_EQ(other.commit(), 0);
    EXPECT_EQ(reader.commit(), 0);
    int64_t version = 0;
    ASSERT_EQ(fdb_transaction_get_committed_version(reader.get(), &version), 0);
    EXPECT_EQ(version, -1);
    EXPECT_EQ(blind.commit(), 0);
    ASSERT_EQ(fdb_transaction_get_committed_version(blind.get(), &version), 0);
    EXPECT_GT(version, 0);
    Txn check(db);
    EXPECT_EQ(check.value("k"), "blind");
}

TEST(Conflicts, CommitKeepsTheTransactionsReadVersion) {
    Scratch s;
    FDBDatabase* db = s.db();
    Txn t(db);
    int64_t rv = t.read_version();
    t.set("k", "1");
    ASSERT_EQ(t.commit(), 0);
    EXPECT_EQ(t.read_version(), rv);
    int64_t committed = 0;
    ASSERT_EQ(fdb_transaction_get_committed_version(t.get(), &committed), 0);
    EXPECT_GT(committed, rv);
    Txn later(db);
    EXPECT_GE(later.read_version(), committed);
}

TEST(Conflicts, BetweenTwoProcessesOnOneDataFile) {
    Scratch s;
    FDBDatabase* db = s.db();
    s.put(db, {{"k", "1"}});
    Txn t(db);
    EXPECT_EQ(t.value("k"), "1");
    {
        Helper writer({"write", s.cluster(), "k", "from-child"});
        EXPECT_EQ(writer.line(), "committed=0");
    }
    t.set("other", "x");
    int code = t.commit();
    EXPECT_EQ(code, 1020);
    // The retry sees the other process's write.
    ASSERT_EQ(t.on_error(code), 0);
    EXPECT_EQ(t.value("k"), "from-child");
    t.set("other", "x");
    EXPECT_EQ(t.commit(), 0);

    // A write by another process to an unrelated key fails nothing.
    Txn u(db);
    EXPECT_EQ(u.value("k"), "from-child");
    {
        Helper writer({"write", s.cluster(), "unrelated", "1"});
        EXPECT_EQ(writer.line(), "committed=0");
    }
    u.set("k", "mine");
    EXPECT_EQ(u.commit(), 0);
}

TEST(Conflicts, ReadVersionsExpireAfterFiveSeconds) {
    Scratch s;
    FDBDatabase* db = s.db();
    s.put(db, {{"k", "1"}, {"own", "1"}});
    Txn reader(db);        // reads, then commits read-only: never too old
    Txn writer(db);        // reads, then writes: too old
    Txn grv_only(db);      // took a read version but read nothing: a blind write
    Txn cached(db);        // its own writes are served without the store
    EXPECT_EQ(reader.value("k"), "1");
    EXPECT_EQ(writer.value("k"), "1");
    grv_only.read_version();
    EXPECT_EQ(cached.value("k"), "1");
    cached.set("own", "2");
    std::this_thread::sleep_for(std::chrono::milliseconds(5100));

    EXPECT_EQ(writer.read("k").error, 1007);
    EXPECT_EQ(writer.range(fge("a"), fge("z")).error, 1007);
    writer.set("k", "late");
    EXPECT_EQ(writer.commit(), 1007);
    ASSERT_EQ(writer.on_error(1007), 0);
    EXPECT_EQ(writer.value("k"), "1");  // a fresh read version after the retry

    EXPECT_EQ(reader.commit(), 0);
    grv_only.set("blind", "1");
    EXPECT_EQ(grv_only.commit(), 0);
    EXPECT_EQ(cached.value("own"), "2");
}

}  // namespace
}  // namespace engine_test
