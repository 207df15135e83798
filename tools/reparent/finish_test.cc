#include "tools/reparent/finish.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demo/deployment.h"
#include "store/keyspace.h"
#include "testing/store_fixture.h"
#include "tools/reparent/copy.h"
#include "tools/reparent/keys.h"
#include "tools/reparent/move_row.h"
#include "tools/reparent/survey.h"

namespace korvel::reparent {
namespace {

using store::Keyspace;
using Value = std::optional<std::string>;

constexpr std::string_view kDomain = "a.example";

MoveContext bare_context() {
    MoveContext ctx;
    ctx.domain = std::string(kDomain);
    ctx.source_tenant = "t-src";
    ctx.dest_tenant = "t-dst";
    ctx.build_keys();
    return ctx;
}

// For one key of each range and the zone serial: what the survey read, what
// the source holds at the clearing, what the destination holds then, and what
// the destination must hold afterwards.
TEST(ClearSource, CarriesWhatTheCopyDidNotCarryAndNothingElse) {
    struct Case {
        const char* name;
        bool resumed;
        Value surveyed, source, dest;
        Value after;
    };
    const Case cases[] = {
        {"unchanged since the survey", false, "v", "v", "v", "v"},
        {"unchanged, changed at the destination after the flip", false, "v", "v", "w", "w"},
        {"unchanged, deleted at the destination after the flip", false, "v", "v", std::nullopt, std::nullopt},
        {"new since the survey", false, std::nullopt, "n", std::nullopt, "n"},
        {"new since the survey, newer at the destination", false, std::nullopt, "n", "w", "w"},
        {"changed since the survey", false, "v", "n", "v", "n"},
        {"changed since the survey and at the destination", false, "v", "n", "w", "w"},
        {"changed since the survey, deleted at the destination", false, "v", "n", std::nullopt, std::nullopt},
        {"deleted at the source since the survey", false, "v", std::nullopt, "v", "v"},
        {"resumed, missing at the destination", true, std::nullopt, "n", std::nullopt, "n"},
        {"resumed, present at the destination", true, std::nullopt, "n", "w", "w"},
    };
    for (bool with_master_key : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (with_master_key ? " (with a master key)" : ""));
            testing::FreshStore store;
            MoveContext ctx = bare_context();
            ctx.resumed = c.resumed;
            const admin::MasterKey master = *admin::MasterKey::from_hex(std::string(64, '1'));
            if (with_master_key) ctx.master_key = &master;

            struct Place {
                std::string source, dest;
            };
            const Place places[] = {
                {ctx.source_rr_prefix + "www", ctx.dest_rr_prefix + "www"},
                {ctx.source_audit_prefix + "row", ctx.dest_audit_prefix + "row"},
                {ctx.source_zone_key, ctx.dest_zone_key},
            };
            if (c.surveyed) {
                ctx.custom_rows = {{places[0].source, *c.surveyed}};
                ctx.audit_rows = {{places[1].source, *c.surveyed}};
                ctx.zone_serial = c.surveyed;
            }
            for (const Place& p : places) {
                if (c.source) store.put(p.source, *c.source);
                if (c.dest) store.put(p.dest, *c.dest);
            }
            // Key records, and a neighbouring zone that must stay.
            store.put(ctx.source_dnssec_key, "dnssec");
            store.put(ctx.source_dkim_key, "dkim");
            const std::string neighbour = Keyspace::dns_rrset_prefix("t-src", "a.examples") + "www";
            store.put(neighbour, "other zone");

            auto carried = clear_source(*store.db(), ctx);
            ASSERT_TRUE(carried) << carried.error();
            const bool carries = c.after && c.after != c.dest;
            EXPECT_EQ(*carried, carries ? 3u : 0u);
            for (const Place& p : places) {
                EXPECT_EQ(store.get(p.dest), c.after);
                EXPECT_EQ(store.get(p.source), std::nullopt);
            }
            EXPECT_EQ(store.get(ctx.source_dnssec_key), with_master_key ? Value() : Value("dnssec"));
            EXPECT_EQ(store.get(ctx.source_dkim_key), with_master_key ? Value() : Value("dkim"));
            EXPECT_EQ(store.get(neighbour), "other zone");
        }
    }
}

// A small deployment: the domain under t-src with rows, accounts to repoint
// under t-dst.
demo::Seed deployment() {
    demo::Seed seed;
    seed.tenant("t-src", "source");
    seed.tenant("t-dst", "dest");
    seed.tenant("t-third", "third");
    seed.domain(demo::domain(kDomain, "t-src", "id-1"));
    for (const char* address : {"a@a.example", "b@a.example", "c@a.example"}) {
        seed.account(demo::account("t-dst", address, "stale"));
    }
    const std::string rr = Keyspace::dns_rrset_prefix("t-src", kDomain);
    seed.put(rr + "www", "192.0.2.1");
    seed.put(rr + "mail", "192.0.2.2");
    seed.put(Keyspace::dns_audit_prefix("t-src", kDomain) + "1", "old row");
    seed.put(Keyspace::dns_zone("t-src", kDomain), "7");
    return seed;
}

struct Harness {
    testing::FreshStore store;
    admin::DomainRegistry domains{store.db(), nullptr};
    admin::ProvisionRegistry provision{store.db()};
    Registries registries{domains, provision};
    CapturedConsole console;

    Harness() { EXPECT_TRUE(deployment().write(*store.db())); }

    // Steps 1 to 10 of an applied move to t-dst.
    MoveContext prepared() {
        MoveContext ctx;
        const MoveRequest request{.domain = std::string(kDomain), .to_tenant = "dest", .apply = true};
        EXPECT_EQ(prepare_move(request, registries, ctx, console), std::nullopt) << console.err_text;
        return ctx;
    }
    MoveContext copied() {
        MoveContext ctx = prepared();
        EXPECT_EQ(copy_rows(registries, ctx, console), std::nullopt) << console.err_text;
        return ctx;
    }
    // A whole second run of the same move, on its own console.
    int other_run() {
        CapturedConsole other;
        const MoveRequest request{.domain = std::string(kDomain), .to_tenant = "dest", .apply = true};
        return run_move(request, registries, other);
    }
};

TEST(FinishMove, ARunOvertakenAfterItsCopyResumesAndLosesNothing) {
    Harness h;
    MoveContext ctx = h.copied();
    ASSERT_EQ(h.other_run(), 0);
    // The mail server writes under the new owner, and late under the old one.
    h.store.put(ctx.dest_rr_prefix + "new-after-flip", "x");
    h.store.put(ctx.source_rr_prefix + "late", "y");

    h.console = {};
    EXPECT_EQ(finish_move(h.registries, ctx, h.console), 0);
    EXPECT_EQ(h.console.out_text,
              "moved    registry record was already in t-dst (resumed)\n"
              "carried  1 row(s) written under t-src during the move\n"
              "cleared  source rows under tenant t-src\n"
              "repointed 3 account(s) at domainId id-1\n"
              "\n"
              "done     a.example: t-src -> t-dst, domainId id-1 unchanged\n");
    EXPECT_EQ(h.console.err_text, "");
    EXPECT_EQ(h.store.dump(ctx.dest_rr_prefix, Keyspace::prefix_end(ctx.dest_rr_prefix)),
              (Rows{{ctx.dest_rr_prefix + "late", "y"},
                    {ctx.dest_rr_prefix + "mail", "192.0.2.2"},
                    {ctx.dest_rr_prefix + "new-after-flip", "x"},
                    {ctx.dest_rr_prefix + "www", "192.0.2.1"}}));
    // One move, one audit row.
    auto trail = h.store.dump(ctx.dest_audit_prefix, Keyspace::prefix_end(ctx.dest_audit_prefix));
    EXPECT_EQ(trail.size(), 2u);
}

TEST(FinishMove, ARunOvertakenBeforeItsCopyDoesNotReplaceTheNewOwnersRecords) {
    Harness h;
    MoveContext ctx = h.prepared();
    ASSERT_EQ(h.other_run(), 0);
    h.store.put(ctx.dest_rr_prefix + "new-after-flip", "x");
    const auto before = h.store.dump();

    h.console = {};
    EXPECT_EQ(copy_rows(h.registries, ctx, h.console), 1);
    EXPECT_EQ(h.console.err_text,
              "copying custom records failed: the registry no longer names t-src for a.example; somebody moved it "
              "while this was running\n");
    EXPECT_EQ(h.store.dump(), before);
}

TEST(FinishMove, ARunOvertakenBeforeItsZoneSerialDoesNotSetTheNewOwnersSerialBack) {
    Harness h;
    MoveContext ctx = h.prepared();
    ASSERT_EQ(h.other_run(), 0);
    h.store.put(ctx.dest_zone_key, "8");  // the new owner serves and bumps it
    const auto before = h.store.dump();

    h.console = {};
    EXPECT_EQ(copy_zone_serial(h.registries, ctx, h.console), 1);
    EXPECT_EQ(h.console.out_text, "");
    EXPECT_EQ(h.console.err_text,
              "copying the zone serial failed: the registry no longer names t-src for a.example; somebody moved it "
              "while this was running\n");
    EXPECT_EQ(h.store.dump(), before);
}

TEST(FinishMove, ARefusedFlipWithdrawsItsAuditRowAndKeepsTheCopies) {
    Harness h;
    MoveContext ctx = h.copied();
    admin::DomainRecord elsewhere = demo::domain(kDomain, "t-third", "id-1");
    h.store.put(Keyspace::domain_index(kDomain), elsewhere.serialize());

    h.console = {};
    EXPECT_EQ(finish_move(h.registries, ctx, h.console), 1);
    EXPECT_EQ(h.console.out_text, "");
    EXPECT_EQ(h.console.err_text,
              "REFUSING the flip: a.example is now in tenant t-third, not t-src as\n"
              "surveyed. Somebody moved it while this was running. The copies made\n"
              "above are harmless duplicates under t-dst; re-run to see the current\n"
              "state before deciding.\n");
    EXPECT_EQ(h.store.dump(ctx.dest_audit_prefix, Keyspace::prefix_end(ctx.dest_audit_prefix)),
              (Rows{{ctx.dest_audit_prefix + "1", "old row"}}));
    EXPECT_EQ(h.store.get(ctx.dest_rr_prefix + "www"), "192.0.2.1");
    EXPECT_EQ(h.store.get(ctx.source_rr_prefix + "www"), "192.0.2.1");
}

TEST(FinishMove, AnAccountDeletedBeforeItsTurnIsReportedAndTheRestRepointed) {
    Harness h;
    MoveContext ctx = h.copied();
    h.store.erase(Keyspace::prov_account("t-dst", "b@a.example"));

    h.console = {};
    EXPECT_EQ(finish_move(h.registries, ctx, h.console), 0);
    EXPECT_EQ(h.console.err_text, "  b@a.example: vanished before it could be repointed\n");
    EXPECT_NE(h.console.out_text.find("repointed 2 account(s) at domainId id-1\n"), std::string::npos);
    auto accounts = h.provision.list_accounts("t-dst", std::nullopt, 10).value().items;
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0].address, "a@a.example");
    EXPECT_EQ(accounts[1].address, "c@a.example");
    for (const auto& a : accounts) EXPECT_EQ(a.domain_id, "id-1") << a.address;
}

TEST(FinishMove, AClearingThatFailsSaysTheMoveItselfSucceeded) {
    Harness h;
    MoveContext ctx = h.copied();
    // Rows written under the source after the survey, more than one
    // transaction may carry.
    for (int i = 0; i < 110; ++i)
        h.store.put(ctx.source_rr_prefix + "late" + std::to_string(i), std::string(99000, 'v'));

    h.console = {};
    EXPECT_EQ(finish_move(h.registries, ctx, h.console), 1);
    EXPECT_EQ(h.console.out_text, "moved    registry record -> tenant t-dst (id id-1)\n");
    EXPECT_EQ(h.console.err_text,
              "could not clear the source rows: FdbError { error_code: 2101 }\n"
              "THE MOVE ITSELF SUCCEEDED — a.example now belongs to t-dst and serves from\n"
              "there. What is left behind is orphaned rows under t-src, which nothing\n"
              "reads. Re-run to clear them.\n");
    EXPECT_EQ(h.store.get(ctx.source_rr_prefix + "www"), "192.0.2.1");
}

}  // namespace
}  // namespace korvel::reparent
