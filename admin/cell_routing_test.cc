/*
 * Tests the stale-map guard case by case, FenceState::update, every route outcome and the
 * ownership audit, seen from cell "here". The guard table injects a clock that records whether it
 * was read. The store tests write raw records through Map and check that an audit is what arms the
 * guard. Counter checks compare CELL_ROUTE_STALE before and after a call, so they count only that
 * call's refusals.
 */
#include "admin/cell_routing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/cells.h"
#include "testing/store_fixture.h"

namespace korvel::admin {
namespace {

using namespace std::string_literals;

TEST(StaleGuard, RefusesOnlyAnObservedStaleMapWithPeers) {
    struct Case {
        const char* what;
        std::uint64_t limit;
        bool observed;
        std::uint64_t peers;
        std::uint64_t last_sync;
        std::optional<std::uint64_t> now;  // the clock; none: before the epoch
        std::optional<Route::Stale> refusal;
        bool reads_clock;
    };
    // A fixed clock reading in milliseconds; the sync times in the table are offsets from it.
    const std::uint64_t t = 1'700'000'000'000;
    // Rows that need no clock (limit 0, no audit, no peers, never synced) expect it unread. A sync
    // ahead of the clock gives no refusal. With the largest limit no age can exceed it. A sync at
    // 1 ms against t gives age t - 1.
    const Case cases[] = {
        {"limit 0 turns it off", 0, true, 3, 0, t, std::nullopt, false},
        {"not observed", 1000, false, 3, 0, t, std::nullopt, false},
        {"no peers", 1000, true, 0, 1, t, std::nullopt, false},
        {"never synced", 1000, true, 1, 0, t, Route::Stale{std::nullopt, 1000}, false},
        {"clock before the epoch", 1000, true, 1, t - 5000, std::nullopt, std::nullopt, true},
        {"age equal to the limit", 1000, true, 1, t - 1000, t, std::nullopt, true},
        {"age one over the limit", 1000, true, 1, t - 1001, t, Route::Stale{1001, 1000}, true},
        {"sync ahead of the clock", 1000, true, 1, t + 5000, t, std::nullopt, true},
        {"largest limit", UINT64_MAX, true, 1, 1, t, std::nullopt, true},
        {"age from a sync at 1 ms", 1000, true, 1, 1, t, Route::Stale{t - 1, 1000}, true},
    };
    for (const Case& c : cases) {
        // A fresh state per row; plain assignment stores each atomic directly, without update().
        FenceState fence;
        fence.peers = c.peers;
        fence.last_sync_ms = c.last_sync;
        fence.observed = c.observed;
        bool read_clock = false;
        // Baseline for the counter, so only this row's refusal is counted.
        const std::uint64_t counted = CELL_ROUTE_STALE.load();
        auto refusal = guard_stale(c.limit, fence, [&] {
            read_clock = true;
            return c.now;
        });
        EXPECT_EQ(refusal, c.refusal) << c.what;
        EXPECT_EQ(read_clock, c.reads_clock) << c.what;
        EXPECT_EQ(CELL_ROUTE_STALE.load() - counted, c.refusal ? 1u : 0u) << c.what;
    }
}

TEST(StaleGuard, UpdateStoresEveryFieldAndMarksObserved) {
    FenceState fence;
    fence.update(2, 1234);
    EXPECT_EQ(fence.peers.load(), 2u);
    EXPECT_EQ(fence.last_sync_ms.load(), 1234u);
    EXPECT_TRUE(fence.observed.load());
    // A missing sync time is stored as 0, the never-synchronised value.
    fence.update(0, std::nullopt);
    EXPECT_EQ(fence.peers.load(), 0u);
    EXPECT_EQ(fence.last_sync_ms.load(), 0u);
}

// A store with cells and bindings for routing, seen from cell "here".
struct Map {
    testing::FreshStore store;
    // The registry sees itself as "here"; a record with that id never counts as a peer.
    CellRegistry registry{store.db(), "here"};

    void cell(const std::string& id, CellStatus status, const std::string& smtp = "") {
        store.put("cells/" + id, json::encode(CellRecord{.id = id, .status = status, .smtp = smtp}));
    }
    // Every binding gets epoch 7, which is the epoch the fencing test expects back.
    void bind(const std::string& domain, const std::string& cell, bool deleted = false) {
        store.put("cellmap-dom/" + domain,
                  json::encode(Binding{.tenant = domain, .cell = cell, .epoch = 7, .deleted = deleted}));
    }
    void pause(const std::string& domain, std::uint64_t until_ms) {
        store.put("cellpause/" + domain,
                  json::encode(PauseRecord{.domain = domain, .until_ms = until_ms, .set_at_ms = 1, .reason = "r"}));
    }
    void synced_ago(std::uint64_t ms) {
        std::uint64_t at = cells::now_ms() - ms;
        std::string bytes(8, '\0');
        // Writes the sync time as 8 bytes, most significant first: the loop fills from the last
        // byte and shifts the time right by 8 each step.
        for (int i = 7; i >= 0; --i, at >>= 8) bytes[i] = static_cast<char>(at & 0xff);
        store.put("cellmap-sync", bytes);
    }
    Route route(const std::string& domain) {
        auto route = registry.route_for_domain(domain);
        EXPECT_TRUE(route) << route.error().debug();
        // On a failed route the error is reported and a default Route is returned. Its outcome is
        // Local, the variant's first alternative, and the failed EXPECT_TRUE still fails the test.
        return route ? *route : Route{};
    }
};

TEST(Routing, EveryOutcome) {
    // Two minutes ahead, so this pause stays in force while the test runs.
    const std::uint64_t later = cells::now_ms() + 120000;
    Map alone;
    EXPECT_TRUE(alone.route("any.example").get_if<Route::Local>());
    alone.cell("here", CellStatus::Active);
    EXPECT_TRUE(alone.route("any.example").get_if<Route::Local>()) << "this cell's own record is no peer";

    Map m;
    m.cell("here", CellStatus::Active);
    m.cell("eu-2", CellStatus::Draining, "mx2:25");
    m.cell("eu-3", CellStatus::Down);
    m.cell("eu-4", CellStatus::Active);
    m.bind("drain.example", "eu-2");
    m.bind("down.example", "eu-3");
    m.bind("active.example", "eu-4");
    m.bind("ghost.example", "eu-9");
    m.bind("gone.example", "here", true);
    m.bind("case.example", "HERE");
    m.bind("blank.example", " here");
    m.bind("mine.example", "here");
    m.bind("paused.example", "here");
    m.pause("paused.example", later);
    m.bind("lapsed.example", "here");
    m.pause("lapsed.example", cells::now_ms() - 1);
    // Not valid JSON, so this binding reads as absent.
    m.store.put("cellmap-dom/broken.example", "{");

    // eu-2, eu-3 and eu-4 are peers, so every name without a live binding is Unknown. "HERE" and "
    // here" name cells that are not registered.
    EXPECT_TRUE(m.route("unbound.example").get_if<Route::Unknown>());
    EXPECT_TRUE(m.route("gone.example").get_if<Route::Unknown>()) << "a tombstone is no binding";
    EXPECT_TRUE(m.route("broken.example").get_if<Route::Unknown>()) << "an unreadable binding is no binding";
    EXPECT_TRUE(m.route("ghost.example").get_if<Route::Unknown>());
    EXPECT_TRUE(m.route("case.example").get_if<Route::Unknown>()) << "cell ids are compared byte for byte";
    EXPECT_TRUE(m.route("blank.example").get_if<Route::Unknown>());

    // The name is trimmed and lower-cased before lookup; a Draining cell is not Down, so the route
    // is Remote.
    Route drain = m.route(" Drain.EXAMPLE ");
    ASSERT_TRUE(drain.get_if<Route::Remote>());
    EXPECT_EQ(drain.get_if<Route::Remote>()->cell.id, "eu-2");
    EXPECT_EQ(drain.get_if<Route::Remote>()->cell.smtp, "mx2:25");
    ASSERT_TRUE(m.route("active.example").get_if<Route::Remote>());
    Route down = m.route("down.example");
    ASSERT_TRUE(down.get_if<Route::RemoteDown>());
    EXPECT_EQ(down.get_if<Route::RemoteDown>()->cell.status, CellStatus::Down);

    // No audit has run on this map, so the guard cannot refuse; the lapsed pause ended 1 ms ago.
    EXPECT_TRUE(m.route("mine.example").get_if<Route::Local>());
    EXPECT_TRUE(m.route("lapsed.example").get_if<Route::Local>());
    ASSERT_TRUE(m.route("paused.example").get_if<Route::Paused>());
    EXPECT_EQ(m.route("paused.example").get_if<Route::Paused>()->until_ms, later);
}

TEST(Routing, AnAuditFeedsTheStaleMapGuard) {
    Map m;
    // Only eu-2 is registered, not "here", so there is exactly one peer.
    m.cell("eu-2", CellStatus::Active);
    m.bind("mine.example", "here");
    m.bind("paused.example", "here");
    m.pause("paused.example", cells::now_ms() + 60000);

    // Before any audit the guard never refuses.
    EXPECT_TRUE(m.route("mine.example").get_if<Route::Local>());

    // No sync marker, one peer: refused with no age.
    const std::uint64_t counted = CELL_ROUTE_STALE.load();
    // An empty name list still writes the fence: one peer, never synchronised.
    ASSERT_TRUE(m.registry.audit_local_ownership({}));
    Route never = m.route("mine.example");
    ASSERT_TRUE(never.get_if<Route::Stale>());
    EXPECT_EQ(*never.get_if<Route::Stale>(), (Route::Stale{std::nullopt, kDefaultStaleLimitMs}));
    EXPECT_EQ(CELL_ROUTE_STALE.load() - counted, 1u);
    EXPECT_TRUE(m.route("paused.example").get_if<Route::Paused>()) << "a pause wins over the guard";

    // A marker ten seconds old against limits below and above its age.
    m.synced_ago(10000);
    // A new audit is needed for the fence to take the new marker; stale_limit_ms is read afresh on
    // each route.
    ASSERT_TRUE(m.registry.audit_local_ownership({}));
    m.registry.stale_limit_ms = 5000;
    Route stale = m.route("mine.example");
    ASSERT_TRUE(stale.get_if<Route::Stale>());
    // At least 10000, because time passes between writing the marker and routing.
    EXPECT_GE(stale.get_if<Route::Stale>()->age.value_or(0), 10000u);
    EXPECT_EQ(stale.get_if<Route::Stale>()->limit, 5000u);
    m.registry.stale_limit_ms = 600000;
    EXPECT_TRUE(m.route("mine.example").get_if<Route::Local>());
    m.registry.stale_limit_ms = 0;
    EXPECT_TRUE(m.route("mine.example").get_if<Route::Local>());

    // With no peers left, however old the sync.
    m.store.erase("cells/eu-2");
    // After eu-2 is erased the audit stores zero peers. The guard then passes, even with limit 1
    // and a sync more than a day old.
    m.synced_ago(100000000);
    m.registry.stale_limit_ms = 1;
    ASSERT_TRUE(m.registry.audit_local_ownership({}));
    EXPECT_TRUE(m.route("mine.example").get_if<Route::Local>());
}

TEST(Fencing, AuditListsTheNamesBoundElsewhere) {
    Map m;
    m.cell("here", CellStatus::Active);
    m.bind("mine.example", "here");
    m.bind("moved.example", "eu-2");
    m.bind("left.example", "eu-2", true);
    m.bind("odd.example", "Here");

    // Only "here" is registered, so there are no peers: nobody.example and the tombstoned
    // left.example are served here, not listed as unbound.
    auto clean = m.registry.audit_local_ownership({"mine.example", "nobody.example", "left.example"});
    ASSERT_TRUE(clean);
    EXPECT_TRUE(clean->fenced.empty());
    EXPECT_TRUE(clean->unbound.empty()) << "no peers: this cell serves every name no cell claims";
    EXPECT_EQ(clean->checked, 3u);
    EXPECT_EQ(clean->peers, 0u);
    EXPECT_EQ(clean->sync_age_ms, std::nullopt);
    EXPECT_FALSE(clean->never_synced) << "no peers, so never synced does not matter";

    m.cell("eu-2", CellStatus::Active);
    // Two spellings of moved.example normalise to one name and are listed twice. odd.example is
    // fenced because "Here" differs from "here", and its cell is reported as stored.
    auto report = m.registry.audit_local_ownership({" Moved.Example", "mine.example", "moved.EXAMPLE\t", "odd.example"});
    ASSERT_TRUE(report);
    EXPECT_EQ(report->fenced, (std::vector<FencedDomain>{{"moved.example", "eu-2", 7},
                                                         {"moved.example", "eu-2", 7},
                                                         {"odd.example", "Here", 7}}));
    EXPECT_TRUE(report->unbound.empty());
    EXPECT_EQ(report->checked, 4u);
    EXPECT_EQ(report->peers, 1u);

    // With a peer, a name no live binding claims is one the route refuses.
    auto unclaimed = m.registry.audit_local_ownership({"Nobody.Example ", "mine.example", "left.example", "nobody.example"});
    ASSERT_TRUE(unclaimed);
    EXPECT_TRUE(unclaimed->fenced.empty());
    // Unclaimed names are listed after normalising, duplicates and the tombstoned name included;
    // mine.example is bound here, so it is in neither list.
    EXPECT_EQ(unclaimed->unbound, (std::vector<std::string>{"nobody.example", "left.example", "nobody.example"}));
    EXPECT_TRUE(report->never_synced);
    // The last audit wrote one peer, and 0 for the missing marker.
    EXPECT_EQ(m.registry.fence->peers.load(), 1u);
    EXPECT_EQ(m.registry.fence->last_sync_ms.load(), 0u);
    EXPECT_TRUE(m.registry.fence->observed.load());

    m.synced_ago(3000);
    auto synced = m.registry.audit_local_ownership({});
    ASSERT_TRUE(synced);
    ASSERT_TRUE(synced->sync_age_ms);
    EXPECT_GE(*synced->sync_age_ms, 3000u);
    EXPECT_FALSE(synced->never_synced);
    const std::uint64_t last_sync = m.registry.fence->last_sync_ms.load();
    // The rebuilt sync time is at most now - 3000; the lower bound leaves 60 seconds of slack for
    // a slow run.
    EXPECT_LE(last_sync, cells::now_ms() - 3000);
    EXPECT_GT(last_sync, cells::now_ms() - 63000);
}

}  // namespace
}  // namespace korvel::admin
