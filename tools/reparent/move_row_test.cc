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
    EXPECT_EQ(json::encode(row), R"({"at_millis":1700000000123,"actor":"cli:korvel-domain-reparent","action":"mode",)"
                                 R"("name":"a.example","rtype":"MODE","before":["tenant=t1"],"after":["tenant=t2"]})");
}

TEST(MoveRow, TakesTheFirstFreeSequenceNumberOfItsMillisecond) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> taken;  // by other rows of the same millisecond
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"free", {}, 0}, {"0 taken", {0}, 1}, {"0 and 1 taken", {0, 1}, 2}, {"a gap", {0, 2}, 1}, {"0 free", {1}, 0},
    };
    admin::ZoneChange row = move_row("a.example", "t1", "t2");
    row.at_millis = 5000;
    for (const Case& c : cases) {
        testing::FreshStore store;
        for (std::uint32_t seq : c.taken) store.put(Keyspace::dns_audit("t2", "a.example", 5000, seq), "server row");
        // Rows of the neighbouring milliseconds do not count.
        store.put(Keyspace::dns_audit("t2", "a.example", 4999, 0), "earlier");
        store.put(Keyspace::dns_audit("t2", "a.example", 5001, 0), "later");

        auto recorded = record_move(*store.db(), "t2", "a.example", row, store::Returns::Maybe);
        ASSERT_TRUE(recorded) << c.name;
        EXPECT_EQ(recorded->key, Keyspace::dns_audit("t2", "a.example", 5000, c.expected)) << c.name;
        EXPECT_FALSE(recorded->after_unknown) << c.name;
        EXPECT_EQ(store.get(recorded->key), json::encode(row)) << c.name;
        for (std::uint32_t seq : c.taken) {
            EXPECT_EQ(store.get(Keyspace::dns_audit("t2", "a.example", 5000, seq)), "server row") << c.name;
        }
    }
}

TEST(MoveRow, ARetriedWriteFindsItsOwnRow) {
    admin::ZoneChange row = move_row("a.example", "t1", "t2");
    row.at_millis = 5000;
    const std::string first = Keyspace::dns_audit("t2", "a.example", 5000, 0);
    {
        testing::FreshStore store;
        auto recorded =
            record_move(*store.db_with_faults("unknown_applied=1"), "t2", "a.example", row, store::Returns::Maybe);
        ASSERT_TRUE(recorded) << recorded.error().text;
        EXPECT_EQ(recorded->key, first);
        EXPECT_TRUE(recorded->after_unknown);
        EXPECT_EQ(store.dump(), (Rows{{first, json::encode(row)}}));
    }
    // Under commits whose outcome is unknown, still exactly one row.
    for (unsigned long seed = 1; seed <= 5; ++seed) {
        testing::FreshStore store;
        auto db = store.db_with_faults("unknown_applied=0.5,conflict=0.3", seed);
        auto recorded = record_move(*db, "t2", "a.example", row, store::Returns::Maybe);
        ASSERT_TRUE(recorded) << recorded.error().text;
        EXPECT_EQ(store.dump(), (Rows{{first, json::encode(row)}})) << "seed " << seed;
    }
}

// One call whose first commit is reported unknown and did not apply, and whose
// next commit goes through. The row's key, absent before, can be absent again
// (a withdrawal clears a row): on it alone the call cannot tell, and ends with
// the unknown result, writing nothing more. A key of the call's own whose old
// value never returns (`note`, as the move's claim) proves that the commit
// did not apply: the call writes its row again, once. A row of the same bytes
// that turned up meanwhile under another sequence number is not its own.
TEST(MoveRow, AfterAnUnknownResultWritesAgainOnlyOnProof) {
    struct Case {
        const char* what;
        bool note;        // the call also notes its row under a key of its own (Returns::Never)
        bool same_bytes;  // meanwhile a row of the same bytes is stored under sequence number 1
        bool succeeds;
        int decisions;
    };
    const Case cases[] = {
        {"an absent row proves nothing", false, false, false, 1},
        {"a row of the same bytes elsewhere is not its own", false, true, false, 1},
        {"a note as it was proves the commit did not apply", true, false, true, 2},
        {"with that proof, a row of the same bytes elsewhere is not taken for its own", true, true, true, 2},
    };
    admin::ZoneChange row = move_row("a.example", "t1", "t2");
    row.at_millis = 5000;
    const std::string bytes = json::encode(row);
    const std::string own = Keyspace::dns_audit("t2", "a.example", 5000, 0);
    const std::string elsewhere = Keyspace::dns_audit("t2", "a.example", 5000, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::FreshStore store;
        store.put("note", "before");
        // With this seed the first commit is reported unknown and not applied,
        // the second goes through.
        auto db = store.db_with_faults("unknown_unapplied=0.5", 8);
        int decisions = 0;
        auto recorded = record_move(
            *db, "t2", "a.example", row, c.note ? store::Returns::Never : store::Returns::Maybe,
            [&](fdb::Reads tx, Writes& writes, const std::string& key) -> std::expected<void, TxRefusal> {
                if (++decisions == 1 && c.same_bytes) store.put(elsewhere, bytes);
                if (!c.note) return {};
                auto set = writes.set("note", key);
                if (!set) return std::unexpected(set.error());
                return {};
            });
        EXPECT_EQ(decisions, c.decisions);
        EXPECT_EQ(store.get(elsewhere), c.same_bytes ? std::optional(bytes) : std::nullopt);
        if (!c.succeeds) {
            ASSERT_FALSE(recorded) << recorded->key;
            EXPECT_EQ(recorded.error().text, "FdbError { error_code: 1021 }");
            EXPECT_TRUE(recorded.error().may_have_committed);
            EXPECT_EQ(store.get(own), std::nullopt);
            EXPECT_EQ(store.get("note"), "before");
            continue;
        }
        ASSERT_TRUE(recorded) << recorded.error().text;
        EXPECT_EQ(recorded->key, own);
        EXPECT_TRUE(recorded->after_unknown);
        EXPECT_EQ(store.get(own), bytes);
        EXPECT_EQ(store.get("note"), own);
    }
}

TEST(MoveRow, LatestMoveIsTheLastRowOfThisProgramForTheDomain) {
    auto row = [](std::int64_t at, std::string actor, admin::dnsaudit::Action action, std::string name,
                  std::string rtype, std::vector<std::string> before, std::vector<std::string> after) {
        admin::ZoneChange c{
            at, std::move(actor), action, std::move(name), std::move(rtype), std::move(before), std::move(after)};
        return Row{Keyspace::dns_audit("t3", "a.example", static_cast<std::uint64_t>(at), 0), json::encode(c)};
    };
    const std::string tool = "cli:korvel-domain-reparent";
    using admin::dnsaudit::Action;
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
    EXPECT_FALSE(latest_move(Rows(trail.begin() + 2, trail.end()), "a.example"));
}

}  // namespace
}  // namespace korvel::reparent
