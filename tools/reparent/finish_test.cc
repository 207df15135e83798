#include "tools/reparent/finish.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/dkimkeys.h"
#include "admin/dnskeys.h"
#include "demo/deployment.h"
#include "store/keyspace.h"
#include "testing/held_run.h"
#include "testing/store_fixture.h"
#include "text/json.h"
#include "tools/reparent/claim.h"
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
    ctx.run = "run-1";
    ctx.build_keys();
    return ctx;
}

// The state before the context's flip: the index names the source and the
// claim the move.
void claimed(testing::FreshStore& store, const MoveContext& ctx) {
    store.put(Keyspace::domain_index(kDomain), demo::domain(kDomain, ctx.source_tenant, "id-1").serialize());
    store.put(claim_key(kDomain), encode_claim(Claim{ctx.source_tenant, ctx.dest_tenant, false, ctx.run, {}}));
}

// The state after the context's flip: the index names the destination and
// the claim the flipped move.
void flipped(testing::FreshStore& store, const MoveContext& ctx) {
    store.put(Keyspace::domain_index(kDomain), demo::domain(kDomain, ctx.dest_tenant, "id-1").serialize());
    store.put(claim_key(kDomain), encode_claim(Claim{ctx.source_tenant, ctx.dest_tenant, true, ctx.run, {}}));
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
            // Key records as the key phase saw them, and a neighbouring zone
            // that must stay.
            store.put(ctx.source_dnssec_key, "dnssec");
            store.put(ctx.source_dkim_key, "dkim");
            if (with_master_key && !c.resumed) {
                ctx.dnssec_seen = KeySeen{"dnssec", std::nullopt};
                ctx.dkim_seen = KeySeen{"dkim", std::nullopt};
            }
            const std::string neighbour = Keyspace::dns_rrset_prefix("t-src", "a.examples") + "www";
            store.put(neighbour, "other zone");
            flipped(store, ctx);

            auto cleared = clear_source(*store.db(), ctx);
            ASSERT_TRUE(cleared) << cleared.error().text;
            const bool carries = c.after && c.after != c.dest;
            EXPECT_EQ(cleared->carried, carries ? 3u : 0u);
            EXPECT_EQ(cleared->kept.size(), with_master_key && c.resumed ? 2u : 0u);
            for (const Place& p : places) {
                EXPECT_EQ(store.get(p.dest), c.after);
                EXPECT_EQ(store.get(p.source), std::nullopt);
            }
            // A resumed move cannot re-seal these, so it leaves them.
            const bool keys_cleared = with_master_key && !c.resumed;
            EXPECT_EQ(store.get(ctx.source_dnssec_key), keys_cleared ? Value() : Value("dnssec"));
            EXPECT_EQ(store.get(ctx.source_dkim_key), keys_cleared ? Value() : Value("dkim"));
            EXPECT_EQ(store.get(neighbour), "other zone");
        }
    }
}

// The keys of a DNSSEC or DKIM record, sealed halves aside; "unreadable" for
// anything else.
std::string keys_of(const Value& record) {
    if (!record) return "none";
    if (auto dnssec = admin::dnskeys::decode_record(*record)) {
        for (auto& k : dnssec->keys) k.sealed_pkcs8.clear();
        return admin::dnskeys::encode_record(*dnssec);
    }
    if (auto dkim = admin::dkimkeys::decode_keys(*record)) {
        for (auto& k : *dkim) k.sealed_pkcs8_pem.clear();
        return admin::dkimkeys::encode_keys(*dkim);
    }
    return "unreadable";
}

// The source's key records between the key phase and the clearing: what the
// mail server did to the source and to the destination, and what the
// clearing must leave. Both kinds go through each case together.
TEST(ClearSource, CarriesAKeyRecordChangedSinceTheKeyPhaseOrLeavesIt) {
    enum class Src { Unchanged, Rotated, Appeared, Deleted, Unsealable };
    enum class Dst { AsLeft, Rotated, Deleted };
    enum class Want { Cleared, Carried, Kept };
    struct Case {
        const char* name;
        bool resumed;
        Src source;
        Dst dest;
        Want want;
        const char* reason;  // of the kept line, after the kind and tenant
    };
    const Case cases[] = {
        {"unchanged", false, Src::Unchanged, Dst::AsLeft, Want::Cleared, ""},
        {"unchanged, the destination rotated after the flip", false, Src::Unchanged, Dst::Rotated, Want::Cleared, ""},
        {"deleted at the source", false, Src::Deleted, Dst::AsLeft, Want::Cleared, ""},
        {"rotated at the source", false, Src::Rotated, Dst::AsLeft, Want::Carried, ""},
        {"appeared at the source", false, Src::Appeared, Dst::AsLeft, Want::Carried, ""},
        {"rotated at both", false, Src::Rotated, Dst::Rotated, Want::Kept,
         "it changed during the move, and so did the record under t-dst."},
        {"appeared at the source, destination deleted", false, Src::Appeared, Dst::Deleted, Want::Carried, ""},
        {"rotated at the source, destination deleted", false, Src::Rotated, Dst::Deleted, Want::Kept,
         "it changed during the move, and so did the record under t-dst."},
        {"rotated into a record that does not re-seal", false, Src::Unsealable, Dst::AsLeft, Want::Kept,
         "it does not re-seal for t-dst ("},
        {"resumed, same keys at both", true, Src::Unchanged, Dst::AsLeft, Want::Cleared, ""},
        {"resumed, nothing at the destination", true, Src::Unchanged, Dst::Deleted, Want::Carried, ""},
        {"resumed, other keys at the destination", true, Src::Rotated, Dst::AsLeft, Want::Kept,
         "it holds other keys than the record under t-dst."},
    };
    const admin::MasterKey master = *admin::MasterKey::from_hex(std::string(64, 'a'));
    const admin::MasterKey other = *admin::MasterKey::from_hex(std::string(64, 'b'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FreshStore store;
        fdb::Database& db = *store.db();
        MoveContext ctx = bare_context();
        ctx.master_key = &master;
        ctx.resumed = c.resumed;
        struct Slot {
            const char* name;
            const std::string& source;
            const std::string& dest;
            std::function<std::string(const admin::MasterKey&, std::string_view tenant, std::uint64_t)> record;
        };
        const Slot slots[] = {
            {"DNSSEC", ctx.source_dnssec_key, ctx.dest_dnssec_key,
             [](const admin::MasterKey& m, std::string_view t, std::uint64_t at) {
                 return *demo::dnssec_record(m, t, kDomain, at);
             }},
            {"DKIM", ctx.source_dkim_key, ctx.dest_dkim_key,
             [](const admin::MasterKey& m, std::string_view t, std::uint64_t) {
                 return *admin::dkimkeys::generate_record(m, t, kDomain);
             }},
        };

        // The key phase, over the source as it was then.
        claimed(store, ctx);
        for (const Slot& s : slots) {
            if (c.source != Src::Appeared) store.put(s.source, s.record(master, "t-src", 1700000000));
        }
        auto phase = reseal(db, master, ctx);
        ASSERT_TRUE(phase) << phase.error().text;
        if (!c.resumed) {
            ctx.dnssec_seen = phase->dnssec;
            ctx.dkim_seen = phase->dkim;
        }

        // The mail server, after the phase.
        std::map<std::string, Value> dest_before;
        for (const Slot& s : slots) {
            switch (c.source) {
                case Src::Unchanged:
                case Src::Unsealable:
                    break;
                case Src::Rotated:
                case Src::Appeared:
                    store.put(s.source, s.record(master, "t-src", 1800000000));
                    break;
                case Src::Deleted:
                    store.erase(s.source);
                    break;
            }
            if (c.source == Src::Unsealable) store.put(s.source, s.record(other, "t-src", 1800000000));
            if (c.dest == Dst::Rotated) store.put(s.dest, s.record(master, "t-dst", 1900000000));
            if (c.dest == Dst::Deleted) store.erase(s.dest);
            dest_before[s.name] = store.get(s.dest);
        }
        std::map<std::string, Value> source_before;
        for (const Slot& s : slots) source_before[s.name] = store.get(s.source);
        flipped(store, ctx);

        auto cleared = clear_source(db, ctx);
        ASSERT_TRUE(cleared) << cleared.error().text;
        EXPECT_EQ(cleared->carried, c.want == Want::Carried ? 2u : 0u);
        ASSERT_EQ(cleared->kept.size(), c.want == Want::Kept ? 2u : 0u);
        for (std::size_t i = 0; i < cleared->kept.size(); ++i) {
            const std::string start =
                std::string("note: the ") + slots[i].name + " key record under t-src was left in place: " + c.reason;
            EXPECT_EQ(cleared->kept[i].substr(0, start.size()), start);
            EXPECT_TRUE(cleared->kept[i].ends_with(".\n")) << cleared->kept[i];
            EXPECT_EQ(std::count(cleared->kept[i].begin(), cleared->kept[i].end(), '\n'), 1);
        }
        for (const Slot& s : slots) {
            SCOPED_TRACE(s.name);
            switch (c.want) {
                case Want::Cleared:
                    EXPECT_EQ(store.get(s.source), std::nullopt);
                    EXPECT_EQ(store.get(s.dest), dest_before[s.name]);
                    break;
                case Want::Carried:
                    // The destination holds the source's newest keys, sealed
                    // for the destination; nothing is left under the source.
                    EXPECT_EQ(store.get(s.source), std::nullopt);
                    EXPECT_EQ(keys_of(store.get(s.dest)), keys_of(source_before[s.name]));
                    break;
                case Want::Kept:
                    EXPECT_EQ(store.get(s.source), source_before[s.name]);
                    EXPECT_EQ(store.get(s.dest), dest_before[s.name]);
                    break;
            }
        }
        if (c.want == Want::Carried) {
            auto dnssec = admin::dnskeys::reseal_for_tenant(db, master, "t-dst", "t-dst", kDomain);
            auto dkim = admin::dkimkeys::reseal_for_tenant(db, master, "t-dst", "t-dst", kDomain);
            EXPECT_TRUE(dnssec && *dnssec && dkim && *dkim) << "the carried records open under t-dst";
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

    // Steps 1 to 8 of an applied move to t-dst.
    MoveContext prepared(const admin::MasterKey* master = nullptr) {
        MoveContext ctx;
        const MoveRequest request{
            .domain = std::string(kDomain), .to_tenant = "dest", .apply = true, .master_key = master};
        EXPECT_EQ(prepare_move(request, registries, ctx, console), std::nullopt) << console.err_text;
        return ctx;
    }
    MoveContext copied(const admin::MasterKey* master = nullptr) {
        MoveContext ctx = prepared(master);
        EXPECT_TRUE(take_claim(*store.db(), ctx));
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

TEST(FinishMove, ARunOvertakenAfterItsCopyStopsAndAFinishingRunLosesNothing) {
    Harness h;
    MoveContext ctx = h.copied();
    // A second run of the same move takes the claim over and finishes.
    ASSERT_EQ(h.other_run(), 0);
    // The mail server writes under the new owner, and late under the old one.
    h.store.put(ctx.dest_rr_prefix + "new-after-flip", "x");
    h.store.put(ctx.source_rr_prefix + "late", "y");

    h.console = {};
    EXPECT_EQ(finish_move(h.registries, ctx, h.console), 1);
    EXPECT_EQ(h.console.out_text, "");
    EXPECT_EQ(h.console.err_text,
              "REFUSING the flip: another run of the same move of a.example has taken it over since this run "
              "started.\nThe registry names t-dst; re-run to see the current state before deciding.\n");

    // The run the operator is told to make finds the late row and carries it.
    CapturedConsole again;
    const MoveRequest request{.domain = std::string(kDomain), .to_tenant = "dest", .apply = true};
    EXPECT_EQ(run_move(request, h.registries, again), 0) << again.err_text;
    EXPECT_NE(again.out_text.find("carried  1 row(s) written under t-src during the move\n"), std::string::npos)
        << again.out_text;
    EXPECT_EQ(h.store.dump(ctx.dest_rr_prefix, Keyspace::prefix_end(ctx.dest_rr_prefix)),
              (Rows{{ctx.dest_rr_prefix + "late", "y"},
                    {ctx.dest_rr_prefix + "mail", "192.0.2.2"},
                    {ctx.dest_rr_prefix + "new-after-flip", "x"},
                    {ctx.dest_rr_prefix + "www", "192.0.2.1"}}));
    EXPECT_TRUE(h.store.dump(ctx.source_rr_prefix, Keyspace::prefix_end(ctx.source_rr_prefix)).empty());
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

TEST(FinishMove, ARunWhoseClaimWasTakenOverWritesNothingMore) {
    Harness h;
    MoveContext ctx = h.prepared();
    ASSERT_TRUE(take_claim(*h.store.db(), ctx));
    // Another move of the domain, to a third tenant, takes over the claim of
    // this one, which has not flipped.
    MoveContext other = ctx;
    other.dest_tenant = "t-third";
    other.build_keys();
    ASSERT_TRUE(take_claim(*h.store.db(), other));
    const auto before = h.store.dump();

    h.console = {};
    EXPECT_EQ(copy_rows(h.registries, ctx, h.console), 1);
    EXPECT_EQ(h.console.err_text,
              "copying custom records failed: another move of a.example has begun since this run started (from "
              "t-src to t-third)\nNothing has moved: the registry still names t-src.\n");
    h.console = {};
    EXPECT_EQ(finish_move(h.registries, ctx, h.console), 1);
    EXPECT_EQ(h.console.err_text,
              "REFUSING the flip: another move of a.example has begun since this run started (from t-src to "
              "t-third).\nThe registry names t-src; re-run to see the current state before deciding.\n");
    EXPECT_EQ(h.store.dump(), before) << "the audit row written before the flip is withdrawn";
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

// The withdrawal below runs in a process of its own, which the engine holds
// while this one writes: the engine's pause stops the network thread of the
// process it holds, and with it every write of that process. That process is
// this test binary again, running DISABLED_HeldWithdrawal alone on the store
// the environment names; it writes its console's texts to <path>.out and
// <path>.err, the path named by this variable, and ends with the run's
// status.
constexpr const char* kWithdrawalReport = "KORVEL_TEST_WITHDRAWAL_REPORT";

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The withdrawing run of the test below, and of nothing else: skipped unless
// that test runs it.
TEST(FinishMove, DISABLED_HeldWithdrawal) {
    const char* report = getenv(kWithdrawalReport);
    if (report == nullptr) GTEST_SKIP() << "run by AWithdrawalOfUnknownResultLeavesTheRowToTheRunThatTookTheMoveOver";
    auto db = testing::open_inherited_store();
    admin::DomainRegistry domains{db, nullptr};
    admin::ProvisionRegistry provision{db};
    const Registries registries{domains, provision};
    MoveContext ctx = bare_context();
    CapturedConsole console;
    const int status = finish_move(registries, ctx, console);
    std::ofstream(std::string(report) + ".out", std::ios::binary) << console.out_text;
    std::ofstream(std::string(report) + ".err", std::ios::binary) << console.err_text;
    // Gone before anything more of this process can touch the store.
    std::_Exit(status);
}

// A run whose flip is refused withdraws its audit row. Here the withdrawal's
// commit, the run's first that writes, is reported unknown and not applied:
// its second attempt finds the first attempt's receipt absent and decides
// again, and while that attempt is open another run of the same move takes
// the claim over, and with it the row. The withdrawal then leaves the row
// alone: the other run's row and claim stay, and nothing is said of the
// withdrawal.
TEST(FinishMove, AWithdrawalOfUnknownResultLeavesTheRowToTheRunThatTookTheMoveOver) {
    Harness h;
    const MoveContext ctx = bare_context();
    // The run's audit row, noted in its claim, and the domain moved elsewhere.
    const admin::ZoneChange change = move_row(kDomain, ctx.source_tenant, ctx.dest_tenant);
    const std::string row = Keyspace::dns_audit(ctx.dest_tenant, kDomain, change.at_millis, 0);
    h.store.put(row, json::encode(change));
    h.store.put(claim_key(kDomain), encode_claim(Claim{ctx.source_tenant, ctx.dest_tenant, false, ctx.run, row}));
    h.store.put(Keyspace::domain_index(kDomain), demo::domain(kDomain, "t-third", "id-1").serialize());
    const std::string theirs = encode_claim(Claim{ctx.source_tenant, ctx.dest_tenant, false, "run-2", row});

    const std::string report = h.store.dir() + "/withdrawal";
    testing::ProgramOptions options;
    options.env = {{"KORVEL_ENGINE_FAULTS", "unknown_plan=u"}, {kWithdrawalReport, report}};
    // Nothing of how this process's tests run (a filter, a shard, a report)
    // may change what the child runs.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry = *e;
        if (entry.starts_with("GTEST_")) options.env[std::string(entry.substr(0, entry.find('=')))] = std::nullopt;
    }
    // Held at its 9th get: two find the row its claim notes, two make the
    // flip's refusal, four make the withdrawal's first attempt, whose commit
    // is reported unknown; the 9th is the second attempt's first read, of
    // that commit's receipt. The other run takes the claim over while that
    // attempt is open.
    const auto held = testing::run_held_at(
        "/proc/self/exe", {"--gtest_filter=FinishMove.DISABLED_HeldWithdrawal", "--gtest_also_run_disabled_tests"},
        options, "pause_after_gets=9", h.store.dir() + "/release", [&] { h.store.put(claim_key(kDomain), theirs); });

    EXPECT_TRUE(held.held) << "the withdrawal was not held";
    EXPECT_EQ(held.run.status, 1) << held.run.out << held.run.err;
    EXPECT_EQ(file_text(report + ".out"), "");
    EXPECT_EQ(file_text(report + ".err"),
              "REFUSING the flip: a.example is now in tenant t-third, not t-src as\n"
              "surveyed. Somebody moved it while this was running. The copies made\n"
              "above are harmless duplicates under t-dst; re-run to see the current\n"
              "state before deciding.\n");
    EXPECT_EQ(h.store.get(row), json::encode(change));
    EXPECT_EQ(h.store.get(claim_key(kDomain)), theirs);
}

// Names <path> for DISABLED_HeldResumedFinish as kWithdrawalReport does for
// DISABLED_HeldWithdrawal.
constexpr const char* kResumedReport = "KORVEL_TEST_RESUMED_REPORT";

// The resumed run of the test below, and of nothing else: skipped unless
// that test runs it. As DISABLED_HeldWithdrawal, with the context of a run
// that resumes the move; its handle closes (clearing its receipts) before
// the texts are written.
TEST(FinishMove, DISABLED_HeldResumedFinish) {
    const char* report = getenv(kResumedReport);
    if (report == nullptr) GTEST_SKIP() << "run by AResumedFlipWritesNothing";
    CapturedConsole console;
    int status = 0;
    {
        auto db = testing::open_inherited_store();
        admin::DomainRegistry domains{db, nullptr};
        admin::ProvisionRegistry provision{db};
        const Registries registries{domains, provision};
        MoveContext ctx = bare_context();
        ctx.resumed = true;
        ctx.record = demo::domain(kDomain, ctx.dest_tenant, "id-1");
        status = finish_move(registries, ctx, console);
    }
    std::ofstream(std::string(report) + ".out", std::ios::binary) << console.out_text;
    std::ofstream(std::string(report) + ".err", std::ios::binary) << console.err_text;
    std::_Exit(status);
}

// A run that resumes a move whose flip was made (the registry names the
// destination, and the flipped claim is this run's, as resume_claim leaves
// it) finds the flip made: its flip step commits no write at all, not even
// the claim as it is. The run is held at its first commit that wrote
// nothing, which is the flip's when the flip writes nothing (a resumed run
// neither writes its audit row nor withdraws deleted rows before it); the
// store then is as it was before the run, byte for byte, and holds no
// receipt, which any commit of the run would have left while its handle is
// open. Had the flip written, the run would be held later, at the clearing's
// first read, after the clearing's first commit.
TEST(FinishMove, AResumedFlipWritesNothing) {
    testing::FreshStore store;
    const MoveContext ctx = bare_context();
    flipped(store, ctx);
    const auto before = store.dump();
    std::vector<fdb::KeyValue> at_flip;

    const std::string report = store.dir() + "/resumed";
    testing::ProgramOptions options;
    options.env = {{kResumedReport, report}};
    // Nothing of how this process's tests run (a filter, a shard, a report)
    // may change what the child runs.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry = *e;
        if (entry.starts_with("GTEST_")) options.env[std::string(entry.substr(0, entry.find('=')))] = std::nullopt;
    }
    const auto held = testing::run_held_at(
        "/proc/self/exe", {"--gtest_filter=FinishMove.DISABLED_HeldResumedFinish", "--gtest_also_run_disabled_tests"},
        options, "pause_after_reads=1", store.dir() + "/release", [&] { at_flip = store.dump(); });

    EXPECT_TRUE(held.held) << "the run was not held";
    EXPECT_EQ(at_flip, before);
    EXPECT_EQ(held.run.status, 0) << held.run.out << held.run.err;
    EXPECT_EQ(file_text(report + ".out"),
              "moved    registry record was already in t-dst (resumed)\n"
              "cleared  source rows under tenant t-src\n"
              "\n"
              "done     a.example: t-src -> t-dst, domainId id-1 unchanged\n");
    EXPECT_EQ(file_text(report + ".err"), "");
    EXPECT_EQ(store.dump(), before);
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

TEST(FinishMove, KeyRecordsChangedAfterTheKeyPhaseAreCarriedOrLeftWithAWarning) {
    Harness h;
    const admin::MasterKey master = *admin::MasterKey::from_hex(std::string(64, 'a'));
    const admin::MasterKey other = *admin::MasterKey::from_hex(std::string(64, 'b'));
    const std::string src_dnssec = Keyspace::dns_key("t-src", kDomain);
    const std::string src_dkim = Keyspace::dkim_key("t-src", kDomain);
    h.store.put(src_dnssec, *demo::dnssec_record(master, "t-src", kDomain, 1700000000));
    h.store.put(src_dkim, *admin::dkimkeys::generate_record(master, "t-src", kDomain));
    MoveContext ctx = h.copied(&master);
    ASSERT_EQ(reseal_keys(h.registries, ctx, h.console), std::nullopt) << h.console.err_text;

    // The mail server rotates the DKIM key, and a DNSSEC record turns up that
    // this master key does not open.
    const std::string rotated = *admin::dkimkeys::generate_record(master, "t-src", kDomain);
    const std::string foreign = *demo::dnssec_record(other, "t-src", kDomain, 1800000000);
    h.store.put(src_dkim, rotated);
    h.store.put(src_dnssec, foreign);
    const auto dest_dnssec = h.store.get(ctx.dest_dnssec_key);
    const auto why = admin::dnskeys::reseal_for_tenant(*h.store.db(), master, "t-src", "t-dst", kDomain);
    ASSERT_FALSE(why);

    h.console = {};
    EXPECT_EQ(finish_move(h.registries, ctx, h.console), 1);
    EXPECT_EQ(h.console.out_text,
              "moved    registry record -> tenant t-dst (id id-1)\n"
              "carried  1 row(s) written under t-src during the move\n"
              "cleared  source rows under tenant t-src\n"
              "repointed 3 account(s) at domainId id-1\n"
              "\n"
              "done     a.example: t-src -> t-dst, domainId id-1 unchanged\n");
    EXPECT_EQ(h.console.err_text,
              "note: the DNSSEC key record under t-src was left in place: it does not re-seal for "
              "t-dst (" +
                  why.error().display() + ").\n");
    EXPECT_EQ(h.store.get(src_dnssec), foreign);
    EXPECT_EQ(h.store.get(ctx.dest_dnssec_key), dest_dnssec);
    EXPECT_EQ(h.store.get(src_dkim), std::nullopt);
    auto carried = admin::dkimkeys::reseal_for_tenant(*h.store.db(), master, "t-dst", "t-dst", kDomain);
    ASSERT_TRUE(carried && *carried) << "the carried record opens under t-dst";
    auto held = admin::dkimkeys::decode_keys(**carried);
    auto wanted = admin::dkimkeys::decode_keys(rotated);
    ASSERT_TRUE(held && wanted);
    EXPECT_EQ(admin::dkimkeys::public_of(held->at(0)), admin::dkimkeys::public_of(wanted->at(0)));

    // A re-run finds the left record still there and still leaves it.
    CapturedConsole again;
    const MoveRequest request{
        .domain = std::string(kDomain), .to_tenant = "dest", .apply = true, .master_key = &master};
    EXPECT_EQ(run_move(request, h.registries, again), 1);
    EXPECT_EQ(again.err_text, h.console.err_text);
    EXPECT_EQ(h.store.get(src_dnssec), foreign);
}

TEST(FinishMove, RowsTooManyForOneTransactionAreCarriedInPages) {
    Harness h;
    MoveContext ctx = h.copied();
    // Rows written under the source after the survey, more than one
    // transaction may carry.
    for (int i = 0; i < 110; ++i)
        h.store.put(ctx.source_rr_prefix + "late" + std::to_string(i), std::string(99000, 'v'));

    h.console = {};
    EXPECT_EQ(finish_move(h.registries, ctx, h.console), 0) << h.console.err_text;
    EXPECT_NE(h.console.out_text.find("carried  110 row(s) written under t-src during the move\n"), std::string::npos)
        << h.console.out_text;
    EXPECT_TRUE(h.store.dump(ctx.source_rr_prefix, Keyspace::prefix_end(ctx.source_rr_prefix)).empty());
    EXPECT_EQ(h.store.dump(ctx.dest_rr_prefix, Keyspace::prefix_end(ctx.dest_rr_prefix)).size(), 112u);
}

}  // namespace
}  // namespace korvel::reparent
