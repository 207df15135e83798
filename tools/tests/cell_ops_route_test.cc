// korvel-cell-ops route and audit, end to end: every routing outcome this
// program can print, and audits of clean, fenced and unclaimed domains.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/cellops/test_support.h"

namespace korvel::cellops {
namespace {

using admin::CellRecord;
using admin::CellStatus;

// The answer for a domain with no usable binding: unbound, tombstoned, bound to an unregistered
// cell, or holding an undecodable value.
const std::string kUnknownTail =
    ": UNKNOWN — no binding. With peers registered this is REFUSED, not served locally. Bind it if this cell owns "
    "it.\n";

std::string paused_line(const std::string& domain, const std::string& secs) {
    return domain +
           ": PAUSED — this cell owns it and is holding its WRITES still (a tenant move). Reads are being served "
           "normally; deliveries get 451 and senders retry. It lifts by itself in " +
           secs + "s even if nothing lifts it.\n";
}

// Encodes the milliseconds as 8 bytes, most significant first; 1 becomes seven zero bytes followed
// by 0x01.
std::string sync_marker(std::uint64_t ms) {
    std::string bytes(8, '\0');
    for (int i = 7; i >= 0; --i, ms >>= 8) bytes[i] = static_cast<char>(ms & 0xff);
    return bytes;
}

TEST(CellOpsRoute, EveryOutcome) {
    testing::FreshStore alone;
    // With no cell records this is a single-cell deployment. Every domain routes locally, and the
    // name is echoed as given.
    EXPECT_EQ(test::run({"route", "--domain", "Any.Example"}).out, "Any.Example: LOCAL (eu-1)\n");
    // A registry holding only this cell's own record still routes everything locally.
    test::put_cell(alone, CellRecord{.id = "eu-1"});
    EXPECT_EQ(test::run({"route", "--domain", "any.example"}).out, "any.example: LOCAL (eu-1)\n");

    testing::FreshStore store;
    test::put_cell(store, CellRecord{.id = "eu-1"});
    test::put_cell(store, CellRecord{.id = "eu-2", .status = CellStatus::Active, .smtp = "mx2.example:25"});
    test::put_cell(store, CellRecord{.id = "eu-3", .status = CellStatus::Draining});
    test::put_cell(store, CellRecord{.id = "eu-4", .status = CellStatus::Down, .smtp = "mx4:25"});
    test::put_binding(store, "remote.example", "eu-2", 3);
    test::put_binding(store, "draining.example", "eu-3", 1);
    test::put_binding(store, "down.example", "eu-4", 1);
    test::put_binding(store, "ghost.example", "eu-9", 1);
    // A tombstone at epoch 4 means no cell owns the name, so it routes as UNKNOWN.
    test::put_binding(store, "left.example", "eu-1", 4, true);
    test::put_binding(store, "mine.example", "eu-1", 2);
    // Cell ids are compared exactly, so "EU-1" is not this cell and the domain is UNKNOWN.
    test::put_binding(store, "upper.example", "EU-1", 2);
    test::put_binding(store, "paused.example", "eu-1", 2);
    test::put_binding(store, "lapsed.example", "eu-1", 2);
    test::put_binding(store, "pausedaway.example", "eu-2", 2);
    const std::uint64_t now = admin::cells::now_ms();
    // A lapsed pause is ignored: the domain routes as plain LOCAL.
    test::put_pause(store, "lapsed.example", now - 1, "old");
    // A pause on a domain bound elsewhere does not alter the REMOTE answer.
    test::put_pause(store, "pausedaway.example", now + 90900, "move");
    store.put("cellmap-dom/broken.example", "[\"broken.example\"]");
    // An old sync marker and a short limit change nothing: no audit fed this run.
    store.put("cellmap-sync", sync_marker(1));

    struct Case {
        std::string domain;
        std::string out;
    };
    // " MINE.example\t" is trimmed and lowercased for the lookup but echoed escaped. A cell with
    // no smtp shows "(-)". A Down cell's domains are deferred rather than served here.
    const Case cases[] = {
        {"mine.example", "mine.example: LOCAL (eu-1)\n"},
        // The argument as given: its blank and its tab shown.
        {" MINE.example\t", "\\u{20}MINE.example\\t: LOCAL (eu-1)\n"},
        {"lapsed.example", "lapsed.example: LOCAL (eu-1)\n"},
        {"remote.example", "remote.example: REMOTE -> eu-2 (mx2.example:25)\n"},
        {"pausedaway.example", "pausedaway.example: REMOTE -> eu-2 (mx2.example:25)\n"},
        {"draining.example", "draining.example: REMOTE -> eu-3 (-)\n"},
        {"down.example",
         "down.example: REMOTE -> eu-4 — that cell is Down, so mail for this domain is deferred rather than served "
         "here\n"},
        {"ghost.example", "ghost.example" + kUnknownTail},
        {"upper.example", "upper.example" + kUnknownTail},
        {"unbound.example", "unbound.example" + kUnknownTail},
        {"left.example", "left.example" + kUnknownTail},
        {"broken.example", "broken.example" + kUnknownTail},
    };
    for (const Case& c : cases) {
        // A 1 s serving-staleness limit is set on every run against a marker from millisecond 1.
        const auto run = test::run({"route", "--domain", c.domain}, {{"KORVEL_CELL_SERVING_STALENESS_SECS", "1"}});
        EXPECT_EQ(run.out, c.out) << c.domain;
        EXPECT_EQ(run.err, "") << c.domain;
        EXPECT_EQ(run.status, 0) << c.domain;
    }
    // Seconds left tick on while the test runs: the count shown lies between
    // what was left when the run began and when it ended.
    const std::uint64_t until = admin::cells::now_ms() + 90000;
    // Written after the case loop, so the cases above saw paused.example with no pause.
    test::put_pause(store, "paused.example", until, "move");
    const std::uint64_t from = admin::cells::now_ms();
    const auto paused = test::run({"route", "--domain", "Paused.Example"});
    const std::uint64_t to = admin::cells::now_ms();
    EXPECT_EQ(paused.status, 0);
    // The first " in " in the paused line is the one before the count. stoull stops at the "s"
    // after the digits.
    const std::size_t at = paused.out.find(" in ");
    ASSERT_NE(at, std::string::npos) << paused.out;
    const std::uint64_t left = std::stoull(paused.out.substr(at + 4));
    // The same bracket as in the pause listing: seconds left rounded down at the start and at the
    // end of the run.
    EXPECT_LE(left, (until - from) / 1000);
    EXPECT_GE(left, (until - to) / 1000);
    EXPECT_EQ(paused.out, paused_line("Paused.Example", std::to_string(left)));

    const auto before = store.dump();
    EXPECT_EQ(test::run({"route", "--domain", "mine.example"}).status, 0);
    // The dump is compared whole, so even a single changed key would fail.
    EXPECT_EQ(store.dump(), before) << "route writes nothing";
}

TEST(CellOpsAudit, AllClearOnlyWhenEveryNameIsOursToServe) {
    // Names bound here, elsewhere, to an unregistered cell, to no cell (a
    // tombstone, no key, an unreadable value): audited on a map without
    // records, with this cell's record only, and with a peer. A name no cell
    // claims is reported like the route answers it once a peer is registered.
    testing::FreshStore store;
    // Epochs differ per binding so that each FENCED line can be matched to its binding.
    test::put_binding(store, "mine.example", "eu-1", 3);
    test::put_binding(store, "moved.example", "eu-2", 12);
    test::put_binding(store, "ghost.example", "eu-9", 4);
    test::put_binding(store, "gone.example", "eu-2", 5, true);
    test::put_binding(store, "odd.example", "EU-1", 2);
    store.put("cellmap-dom/broken.example", "[\"broken.example\"]");

    const std::string clear = "no fenced domains: every name checked is still ours to serve\n";
    // The audit's wording for a name no cell claims, matching the route's UNKNOWN text.
    const auto unknown = [](const std::string& domain) {
        return "UNKNOWN " + domain +
               " — no binding. With peers registered this is REFUSED, not served locally. Bind it if this cell owns "
               "it.\n";
    };
    struct Case {
        std::vector<std::string> cells;
        std::string domains;
        std::string out;
        int status;
    };
    // With no peers, unbound, tombstoned and undecodable names pass, and any name bound elsewhere
    // is FENCED with exit 1. Names are trimmed, including U+3000, and lowercased. Empty names are
    // dropped, duplicates are counted and reported each time, and FENCED lines come before UNKNOWN
    // ones. With a peer and no sync marker, never_synced is true.
    const Case cases[] = {
        {{}, "a.example,b.example", "checked=2 peers=0 map_age=- never_synced=false\n" + clear, 0},
        {{}, "mine.example,unbound.example,gone.example,broken.example",
         "checked=4 peers=0 map_age=- never_synced=false\n" + clear, 0},
        {{},
         "unbound.example,moved.example,ghost.example",
         "checked=3 peers=0 map_age=- never_synced=false\n"
         "FENCED moved.example -> eu-2 (epoch 12)\n"
         "FENCED ghost.example -> eu-9 (epoch 4)\n",
         1},
        {{"eu-1"}, "mine.example, gone.example ,,unbound.example",
         "checked=3 peers=0 map_age=- never_synced=false\n" + clear, 0},
        {{"eu-1", "eu-2"}, "mine.example,mine.example", "checked=2 peers=1 map_age=- never_synced=true\n" + clear, 0},
        {{"eu-1", "eu-2"}, "mine.example, gone.example ,,Unbound.Example,broken.example",
         "checked=4 peers=1 map_age=- never_synced=true\n" + unknown("gone.example") + unknown("unbound.example") +
             unknown("broken.example"),
         1},
        {{"eu-1", "eu-2"}, " Moved.EXAMPLE ,unbound.example,ghost.example,mine.example,moved.example,\u3000odd.example\t",
         "checked=6 peers=1 map_age=- never_synced=true\n"
         "FENCED moved.example -> eu-2 (epoch 12)\n"
         "FENCED ghost.example -> eu-9 (epoch 4)\n"
         "FENCED moved.example -> eu-2 (epoch 12)\n"
         "FENCED odd.example -> EU-1 (epoch 2)\n" +
             unknown("unbound.example"),
         1},
        // This cell unregistered, a peer registered: the same.
        {{"eu-2"}, "unbound.example,mine.example",
         "checked=2 peers=1 map_age=- never_synced=true\n" + unknown("unbound.example"), 1},
    };
    for (const Case& c : cases) {
        // Both cell records are removed before each case, so only the case's own cells are
        // registered.
        for (const char* id : {"eu-1", "eu-2"}) store.erase(store::Keyspace::cell_record(id));
        for (const std::string& id : c.cells) test::put_cell(store, CellRecord{.id = id});
        const auto before = store.dump();
        const auto run = test::run({"audit", "--domains", c.domains});
        EXPECT_EQ(run.out, c.out) << c.domains;
        EXPECT_EQ(run.err, "") << c.domains;
        EXPECT_EQ(run.status, c.status) << c.domains;
        // Each audit is checked to leave the store unchanged, whether it passes or reports fenced
        // names.
        EXPECT_EQ(store.dump(), before) << "audit writes nothing";
        // Every name the audit passes is one the route serves here.
        if (c.status == 0) {
            for (const char* name : {"mine.example", "unbound.example", "gone.example"}) {
                if (c.domains.find(name) == std::string::npos) continue;
                EXPECT_EQ(test::run({"route", "--domain", name}).out, std::string(name) + ": LOCAL (eu-1)\n")
                    << c.domains;
            }
        }
    }

    test::put_cell(store, CellRecord{.id = "eu-1"});
    test::put_cell(store, CellRecord{.id = "eu-2"});
    // With a sync marker: its age in milliseconds.
    store.put("cellmap-sync", sync_marker(admin::cells::now_ms() - 4000));
    const auto synced = test::run({"audit", "--domains", "mine.example"});
    ASSERT_TRUE(synced.out.starts_with("checked=1 peers=1 map_age=")) << synced.out;
    // "checked=1 peers=1 map_age=" is 26 characters, so the age runs from offset 26 to "ms ".
    const std::string age = synced.out.substr(26, synced.out.find("ms ") - 26);
    // The marker is at least 4000 ms old when read. The 64000 ms upper bound leaves slack for a
    // slow run.
    EXPECT_GE(std::stoull(age), 4000u) << synced.out;
    EXPECT_LT(std::stoull(age), 64000u) << synced.out;
    EXPECT_TRUE(synced.out.ends_with(
        "ms never_synced=false\nno fenced domains: every name checked is still ours to serve\n"))
        << synced.out;
    // A marker 100 s in the future reports map_age=0ms, clamped at zero rather than wrapping to a
    // huge unsigned age.
    store.put("cellmap-sync", sync_marker(admin::cells::now_ms() + 100000));
    EXPECT_TRUE(test::run({"audit", "--domains", "x.example"}).out.starts_with("checked=1 peers=1 map_age=0ms "));
}

}  // namespace
}  // namespace korvel::cellops
