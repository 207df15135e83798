/*
 * Checks the move row's JSON form, record_move's choice of sequence number, its single write when
 * commits are reported with unknown results, and latest_move's filtering. Each case runs on a
 * FreshStore, so store.dump() shows exactly what a call left behind.
 */
#include "tools/reparent/move_row.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/keyspace.h"
#include "testing/store_fixture.h"
#include "text/json.h"

namespace korvel::reparent {
namespace {

using store::Keyspace;

TEST(MoveRow, IsTheModeRowOfTheTenantChange) {
    admin::ZoneChange row = move_row("a.example", "t1", "t2");
    row.at_millis = 1700000000123;
    // The exact JSON pins the field order, the actor text and the lower-case action name as
    // stored.
    EXPECT_EQ(json::encode(row), R"({"at_millis":1700000000123,"actor":"cli:korvel-domain-reparent","action":"mode",)"
                                 R"("name":"a.example","rtype":"MODE","before":["tenant=t1"],"after":["tenant=t2"]})");
}

TEST(MoveRow, TakesTheFirstFreeSequenceNumberOfItsMillisecond) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> taken;  // by other rows of the same millisecond
        std::uint32_t expected;
    };
    // Each case lists sequence numbers already held. "a gap" expects the hole at 1, and "0 free"
    // expects 0 even though 1 is taken.
    const Case cases[] = {
        {"free", {}, 0}, {"0 taken", {0}, 1}, {"0 and 1 taken", {0, 1}, 2}, {"a gap", {0, 2}, 1}, {"0 free", {1}, 0},
    };
    admin::ZoneChange row = move_row("a.example", "t1", "t2");
    row.at_millis = 5000;
    for (const Case& c : cases) {
        // A new store for each case, so no case sees rows from an earlier one.
        testing::FreshStore store;
        for (std::uint32_t seq : c.taken) store.put(Keyspace::dns_audit("t2", "a.example", 5000, seq), "server row");
        // Rows of the neighbouring milliseconds do not count.
        store.put(Keyspace::dns_audit("t2", "a.example", 4999, 0), "earlier");
        // Rows one millisecond before and after share the zone prefix but not the millisecond
        // prefix, so they must not shift the chosen sequence.
        store.put(Keyspace::dns_audit("t2", "a.example", 5001, 0), "later");

        auto recorded = record_move(*store.db(), "t2", "a.example", row);
        ASSERT_TRUE(recorded) << c.name;
        EXPECT_EQ(*recorded, Keyspace::dns_audit("t2", "a.example", 5000, c.expected)) << c.name;
        // The stored value is exactly the row's JSON encoding.
        EXPECT_EQ(store.get(*recorded), json::encode(row)) << c.name;
        // Rows already held in the millisecond keep their values.
        for (std::uint32_t seq : c.taken) {
            EXPECT_EQ(store.get(Keyspace::dns_audit("t2", "a.example", 5000, seq)), "server row") << c.name;
        }
    }
}

// Under commits whose result is unknown, the row is stored exactly once: its
// commit's receipt tells a retry whether it is there. Once the handle is
// closed, no receipt is left.
TEST(MoveRow, ARetriedWriteStoresItsRowOnce) {
    admin::ZoneChange row = move_row("a.example", "t1", "t2");
    row.at_millis = 5000;
    const std::string first = Keyspace::dns_audit("t2", "a.example", 5000, 0);
    struct Case {
        const char* faults;
        unsigned long seed;
    };
    // The fault string and seed decide which commits are reported unknown, and whether each
    // applied or conflicted. Every case must still end with one row at sequence 0.
    const Case cases[] = {{"unknown_applied=1", 1},   {"unknown_applied=0.5,conflict=0.3", 1},
                          {"unknown_applied=0.5,conflict=0.3", 2}, {"unknown_unapplied=0.5,conflict=0.3", 3},
                          {"unknown_unapplied=0.5,unknown_applied=0.3", 4}, {"unknown_unapplied=0.5", 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.faults) + " seed " + std::to_string(c.seed));
        testing::FreshStore store;
        {
            // The faulty handle lives only in this block; the dump afterwards reads the store
            // itself.
            auto db = store.db_with_faults(c.faults, c.seed);
            auto recorded = record_move(*db, "t2", "a.example", row);
            ASSERT_TRUE(recorded) << recorded.error().text;
            EXPECT_EQ(*recorded, first);
        }
        // Exactly one row, at the first sequence, and nothing else.
        EXPECT_EQ(store.dump(), (Rows{{first, json::encode(row)}}));
    }
}

// One call whose first commit is reported unknown and did not apply: its
// receipt is absent, so the call decides again from what the store holds,
// and a row of the same bytes stored meanwhile under another sequence number
// is not taken for its own.
TEST(MoveRow, AfterACommitThatDidNotApplyItDecidesAgainAndWritesOnce) {
    admin::ZoneChange row = move_row("a.example", "t1", "t2");
    row.at_millis = 5000;
    const std::string bytes = json::encode(row);
    const std::string taken = Keyspace::dns_audit("t2", "a.example", 5000, 0);
    const std::string own = Keyspace::dns_audit("t2", "a.example", 5000, 1);
    testing::FreshStore store;
    int decisions = 0;
    {
        // With this seed the first commit is reported unknown and not applied,
        // the second goes through.
        auto db = store.db_with_faults("unknown_unapplied=0.5", 8);
        // On the first decision only, the callback puts a row of the same bytes at sequence 0 as
        // another writer would. The "note" key records which key each decision chose.
        auto recorded = record_move(*db, "t2", "a.example", row,
                                    [&](fdb::Reads, Writes& writes, const std::string& key) -> std::expected<void, TxRefusal> {
                                        if (++decisions == 1) store.put(taken, bytes);
                                        writes.set("note", key);
                                        return {};
                                    });
        ASSERT_TRUE(recorded) << recorded.error().text;
        // The second decision sees sequence 0 taken and picks 1; the identical bytes at 0 are not
        // mistaken for this call's row.
        EXPECT_EQ(*recorded, own);
    }
    // Two decisions: the unapplied first commit forced a second one.
    EXPECT_EQ(decisions, 2);
    // "note" holds only the second decision's key, so the first decision's writes left nothing
    // behind.
    EXPECT_EQ(store.dump(), (Rows{{"note", own}, {taken, bytes}, {own, bytes}}));
}

TEST(MoveRow, LatestMoveIsTheLastRowOfThisProgramForTheDomain) {
    // Builds a row keyed under t3 at millisecond `at`, with sequence 0 and the encoded change as
    // its value.
    auto row = [](std::int64_t at, std::string actor, admin::dnsaudit::Action action, std::string name,
                  std::string rtype, std::vector<std::string> before, std::vector<std::string> after) {
        admin::ZoneChange c{
            at, std::move(actor), action, std::move(name), std::move(rtype), std::move(before), std::move(after)};
        return Row{Keyspace::dns_audit("t3", "a.example", static_cast<std::uint64_t>(at), 0), json::encode(c)};
    };
    const std::string tool = "cli:korvel-domain-reparent";
    using admin::dnsaudit::Action;
    // Only the first two rows qualify. The next five each fail one test: the actor, the action,
    // the name, the form of the lists, and decoding.
    const Rows trail = {
        row(1, tool, Action::Mode, "a.example", "MODE", {"tenant=t1"}, {"tenant=t2"}),
        row(2, tool, Action::Mode, "a.example", "MODE", {"tenant=t2"}, {"tenant=t3"}),
        row(3, "server", Action::Mode, "a.example", "MODE", {"tenant=x"}, {"tenant=y"}),
        row(4, tool, Action::Upsert, "a.example", "MODE", {"tenant=x"}, {"tenant=y"}),
        row(5, tool, Action::Mode, "b.example", "MODE", {"tenant=x"}, {"tenant=y"}),
        row(6, tool, Action::Mode, "a.example", "MODE", {"internal"}, {"external"}),
        Row{Keyspace::dns_audit("t3", "a.example", 7, 0), "not json"},
    };
    auto latest = latest_move(trail, "a.example");
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->source, "t2");
    EXPECT_EQ(latest->dest, "t3");
    // Without the first two rows nothing matches, so the result is none.
    EXPECT_FALSE(latest_move(Rows(trail.begin() + 2, trail.end()), "a.example"));
}

}  // namespace
}  // namespace korvel::reparent
