// unknown_plan's 'f': a writing commit reported as 1039 stays in flight on
// its database handle and lands after the handle's next commit, or when the
// handle is destroyed; landing, it applies only if it would commit then.
#include <string>

#include "engine/test_client.h"

namespace engine_test {
namespace {

// A database handle whose first writing commits end as `plan` says.
FDBDatabase* planned_db(Scratch& s, const std::string& plan) {
    ScopedEnv f("KORVEL_ENGINE_FAULTS", "unknown_plan=" + plan);
    return s.db();
}

// Sets `key` to "1" in a commit of `db`; its code.
int write_one(FDBDatabase* db, const std::string& key) {
    Txn t(db);
    t.set(key, "1");
    return t.commit();
}

void add_read_conflict(Txn& t, const std::string& key) {
    const std::string end = key + '\0';
    ASSERT_EQ(fdb_transaction_add_conflict_range(t.get(), u8(key), len(key), u8(end), len(end),
                                                 FDB_CONFLICT_RANGE_TYPE_READ),
              0);
}

TEST(InFlight, ReportedMaybeCommittedThenLandsAfterTheHandlesNextCommit) {
    // The next commit of the handle, whatever it is and however it ends.
    const struct {
        const char* name;
        void (*next)(FDBDatabase* db, FDBDatabase* plain);
    } cases[] = {
        {"a read-only commit", [](FDBDatabase* db, FDBDatabase*) { EXPECT_EQ(Txn(db).commit(), 0); }},
        {"a writing commit", [](FDBDatabase* db, FDBDatabase*) { EXPECT_EQ(write_one(db, "other"), 0); }},
        {"a commit that conflicts",
         [](FDBDatabase* db, FDBDatabase* plain) {
             Txn t(db);
             t.value("c");
             ASSERT_EQ(write_one(plain, "c"), 0);
             t.set("other", "1");
             EXPECT_EQ(t.commit(), 1020);
         }},
        {"a commit refused, its transaction cancelled",
         [](FDBDatabase* db, FDBDatabase*) {
             Txn t(db);
             t.set("other", "1");
             fdb_transaction_cancel(t.get());
             EXPECT_EQ(t.commit(), 1025);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        FDBDatabase* plain = s.db();
        FDBDatabase* db = planned_db(s, "f");
        const int code = write_one(db, "w");
        EXPECT_EQ(code, 1039);
        EXPECT_TRUE(fdb_error_predicate(FDB_ERROR_PREDICATE_MAYBE_COMMITTED, code));
        EXPECT_EQ(Txn(db).value("w"), "<absent>");
        // Commits of other handles leave it in flight.
        ASSERT_EQ(write_one(plain, "elsewhere"), 0);
        EXPECT_EQ(Txn(plain).value("w"), "<absent>");

        c.next(db, plain);
        EXPECT_EQ(Txn(plain).value("w"), "1");
        // Landed once: the plan is spent and nothing is in flight any more.
        EXPECT_EQ(write_one(db, "after"), 0);
        EXPECT_EQ(Txn(plain).value("after"), "1");
    }
}

TEST(InFlight, LandsWhenItsHandleIsDestroyed) {
    Scratch s;
    FDBDatabase* plain = s.db();
    FDBDatabase* db = nullptr;
    {
        ScopedEnv f("KORVEL_ENGINE_FAULTS", "unknown_plan=f");
        ASSERT_EQ(fdb_create_database(s.cluster().c_str(), &db), 0);
    }
    EXPECT_EQ(write_one(db, "w"), 1039);
    EXPECT_EQ(Txn(plain).value("w"), "<absent>");
    fdb_database_destroy(db);
    EXPECT_EQ(Txn(plain).value("w"), "1");
}

TEST(InFlight, ASecondOneLandsTheFirstAndWaitsForTheNextCommit) {
    Scratch s;
    FDBDatabase* plain = s.db();
    FDBDatabase* db = planned_db(s, "ff");
    EXPECT_EQ(write_one(db, "first"), 1039);
    EXPECT_EQ(write_one(db, "second"), 1039);
    EXPECT_EQ(Txn(plain).value("first"), "1");
    EXPECT_EQ(Txn(plain).value("second"), "<absent>");
    EXPECT_EQ(Txn(db).commit(), 0);
    EXPECT_EQ(Txn(plain).value("second"), "1");
}

// The fence: the commit in flight writes a receipt key and reads it (a read
// conflict range on it); a later commit that finds the receipt absent clears
// it, so that the commit in flight, landing after, conflicts and is dropped.
TEST(InFlight, LandsOnlyIfNoCommitSinceItsReadVersionWroteWhatItRead) {
    const struct {
        const char* name;
        bool read_first;       // the commit in flight read something before it was sent
        bool fence_elsewhere;  // another handle clears the receipt, before the handle's next commit
        bool cleared;          // the receipt is cleared at all (else a key beside it is written)
        const char* landed;
    } cases[] = {
        {"cleared by the handle's next commit", true, false, true, "<absent>"},
        {"cleared by the handle's next commit, no read before the commit", false, false, true, "<absent>"},
        {"cleared by another handle first", true, true, true, "<absent>"},
        {"a key beside the receipt written", true, false, false, "1"},
        {"a key beside the receipt written, no read before the commit", false, false, false, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        FDBDatabase* plain = s.db();
        FDBDatabase* db = planned_db(s, "f");
        {
            Txn t(db);
            if (c.read_first) {
                EXPECT_EQ(t.value("unrelated"), "<absent>");
            }
            add_read_conflict(t, "receipt");
            t.set("receipt", "r");
            t.set("data", "1");
            EXPECT_EQ(t.commit(), 1039);
        }
        auto fence = [&](FDBDatabase* on) {
            Txn t(on);
            EXPECT_EQ(t.value("receipt"), "<absent>");
            if (c.cleared) {
                t.clear("receipt");
            } else {
                t.set("receipt0", "");
            }
            EXPECT_EQ(t.commit(), 0);
        };
        if (c.fence_elsewhere) {
            fence(plain);
            EXPECT_EQ(Txn(db).commit(), 0);
        } else {
            fence(db);
        }
        EXPECT_EQ(Txn(plain).value("data"), c.landed);
        EXPECT_EQ(Txn(plain).value("receipt"), c.cleared ? "<absent>" : "r");
    }
}

}  // namespace
}  // namespace engine_test
