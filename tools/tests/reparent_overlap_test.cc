// korvel-domain-reparent runs that overlap: one run held after each of its
// commits while another runs through, many runs at once beside a writer
// standing in for the mail server, and a clearing beside steady writes under
// the source. Whatever the interleaving, the zone ends whole under the tenant
// the registry names: every custom record, audit row, the zone serial and
// both key records. A run may be refused; nothing may be lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "admin/dkimkeys.h"
#include "admin/dnskeys.h"
#include "admin/domain_record.h"
#include "demo/deployment.h"
#include "store/keyspace.h"
#include "testing/held_run.h"
#include "testing/store_fixture.h"
#include "tools/reparent/ranges.h"
#include "tools/reparent/test_support.h"

namespace korvel::reparent {
namespace {

using store::Keyspace;

const std::string kDomain(demo::kDemoDomain);
const std::string kSource = "t-acme-legacy";  // owns the domain at the start
const std::string kDest = "t-acme";
const std::string kThird = "t-globex";

const admin::MasterKey& master() {
    static const admin::MasterKey key = *admin::MasterKey::from_hex(test::kMasterHex);
    return key;
}

const demo::Seed& deployment() {
    static const demo::Seed seed = *demo::demo_deployment(master());
    return seed;
}

std::vector<std::string> move_to(const std::string& tenant) {
    return {"--domain", kDomain, "--to-tenant", tenant, "--apply", "--confirm", kDomain};
}

using Identity = std::vector<std::tuple<std::string, std::string, std::string>>;

// The keys a stored record holds: role or selector, algorithm, public half.
Identity dnssec_identity(const std::optional<std::string>& stored) {
    Identity keys;
    if (!stored) return keys;
    const auto record = admin::dnskeys::decode_record(*stored);
    EXPECT_TRUE(record);
    if (!record) return keys;
    for (const auto& key : record->keys) {
        keys.emplace_back(key.role, std::to_string(key.algorithm), key.public_key);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

Identity dkim_identity(const std::optional<std::string>& stored) {
    Identity keys;
    if (!stored) return keys;
    const auto decoded = admin::dkimkeys::decode_keys(*stored);
    EXPECT_TRUE(decoded);
    if (!decoded) return keys;
    for (const auto& key : *decoded) {
        keys.emplace_back(key.selector, key.algorithm, key.public_spki);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

// The rows under `prefix`, keyed by what follows it.
std::map<std::string, std::string> rows_after(testing::FreshStore& store, const std::string& prefix) {
    std::map<std::string, std::string> rows;
    for (auto& row : store.dump(prefix, Keyspace::prefix_end(prefix))) rows[row.key.substr(prefix.size())] = row.value;
    return rows;
}

struct Seeded {
    testing::FreshStore store;
    std::string key_file = test::write_master_key(store);

    Seeded() { EXPECT_TRUE(deployment().write(*store.db())); }

    std::map<std::string, std::optional<std::string>> env(long pause_after = 0, const std::string& pause = "") {
        std::map<std::string, std::optional<std::string>> e = {{"KORVEL_DNS_MASTER_KEY_FILE", key_file}};
        if (pause_after > 0) {
            e["KORVEL_ENGINE_FAULTS"] = "pause_after_commits=" + std::to_string(pause_after);
            e["KORVEL_ENGINE_PAUSE_FILE"] = pause;
        }
        return e;
    }
    testing::ProgramRun run(const std::string& tenant) { return test::run(move_to(tenant), env()); }

    // The tenant the index names.
    std::string owner() {
        auto index = store.get(Keyspace::domain_index(kDomain));
        return admin::DomainRecord::decode(index.value_or("")).value().tenant;
    }
};

// What the zone held at the start, under its first owner.
struct Zone {
    std::map<std::string, std::string> custom, audit;
    std::optional<std::string> serial;
    Identity dnssec, dkim;

    static const Zone& original() {
        static const Zone zone = [] {
            Seeded s;
            return Zone{rows_after(s.store, Keyspace::dns_rrset_prefix(kSource, kDomain)),
                        rows_after(s.store, Keyspace::dns_audit_prefix(kSource, kDomain)),
                        s.store.get(Keyspace::dns_zone(kSource, kDomain)),
                        dnssec_identity(s.store.get(Keyspace::dns_key(kSource, kDomain))),
                        dkim_identity(s.store.get(Keyspace::dkim_key(kSource, kDomain)))};
        }();
        return zone;
    }
};

// Everything the zone held at the start, and every row `writer` wrote, is
// under the tenant the registry names, and its key records open there.
void expect_whole_under_owner(Seeded& s, const test::ZoneWriter* writer = nullptr) {
    const std::string owner = s.owner();
    SCOPED_TRACE("owner " + owner);
    const Zone& zone = Zone::original();
    const auto custom = rows_after(s.store, Keyspace::dns_rrset_prefix(owner, kDomain));
    const auto audit = rows_after(s.store, Keyspace::dns_audit_prefix(owner, kDomain));
    for (const auto& [suffix, value] : zone.custom) {
        EXPECT_TRUE(custom.contains(suffix) && custom.at(suffix) == value) << "custom record lost: " << suffix;
    }
    for (const auto& [suffix, value] : zone.audit) {
        EXPECT_TRUE(audit.contains(suffix) && audit.at(suffix) == value) << "audit row lost";
    }
    EXPECT_EQ(s.store.get(Keyspace::dns_zone(owner, kDomain)), zone.serial);
    EXPECT_EQ(dnssec_identity(s.store.get(Keyspace::dns_key(owner, kDomain))), zone.dnssec);
    EXPECT_EQ(dkim_identity(s.store.get(Keyspace::dkim_key(owner, kDomain))), zone.dkim);
    EXPECT_TRUE(test::keys_open_under(*s.store.db(), master(), owner, kDomain));
    if (writer != nullptr) {
        for (const auto& [tenant, suffixes] : writer->written()) {
            for (const std::string& suffix : suffixes) EXPECT_TRUE(custom.contains(suffix)) << "written row lost";
        }
    }
    // Another tenant may keep a copy a refused run made before its flip, but
    // never keys the owner lacks.
    for (const std::string& tenant : {kSource, kDest, kThird}) {
        if (tenant == owner) continue;
        const auto dnssec = s.store.get(Keyspace::dns_key(tenant, kDomain));
        const auto dkim = s.store.get(Keyspace::dkim_key(tenant, kDomain));
        if (dnssec) {
            EXPECT_EQ(dnssec_identity(dnssec), zone.dnssec) << tenant;
        }
        if (dkim) {
            EXPECT_EQ(dkim_identity(dkim), zone.dkim) << tenant;
        }
    }
}

// Moves to `held_to` held after its `commit`-th commit while a whole move to
// `other_to` runs; then the held one goes on. Gives both runs.
std::pair<testing::ProgramRun, testing::ProgramRun> overlap(Seeded& s, const std::string& held_to, long commit,
                                                            const std::string& other_to) {
    const std::string pause = s.store.dir() + "/release";
    test::Started held(s.store.dir(), "held", move_to(held_to), s.env(commit, pause));
    while (!std::filesystem::exists(pause + ".paused") && !held.ended()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    testing::ProgramRun other = s.run(other_to);
    std::ofstream(pause).put('\n');
    return {held.finish(), other};
}

// The commits of a whole move of the demo domain: the claim, three copies,
// two key records, the audit row, the flip, the clearing (key records, then
// one page of each range), two accounts.
constexpr long kCommits = 13;

void overlap_at_every_commit(const std::string& other_to) {
    for (long commit = 1; commit <= kCommits; ++commit) {
        SCOPED_TRACE("held after commit " + std::to_string(commit));
        Seeded s;
        auto [held, other] = overlap(s, kDest, commit, other_to);
        EXPECT_TRUE(held.status == 0 || held.status == 1) << held.out << held.err;
        EXPECT_TRUE(other.status == 0 || other.status == 1) << other.out << other.err;
        if (held.status == 1) {
            EXPECT_FALSE(held.err.empty()) << held.out;
        }
        expect_whole_under_owner(s);
        // A refusal names what stopped it; a finished run leaves nothing for a
        // finishing run to do.
        auto again = s.run(s.owner());
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        EXPECT_NE(again.out.find("Nothing to do."), std::string::npos) << again.out;
    }
}

TEST(ReparentOverlap, AMoveAndItsReverseAtEveryStep) {
    overlap_at_every_commit(kSource);
}

TEST(ReparentOverlap, TwoMovesToDifferentTenantsAtEveryStep) {
    overlap_at_every_commit(kThird);
}

TEST(ReparentOverlap, TwoRunsOfTheSameMoveAtEveryStep) {
    overlap_at_every_commit(kDest);
}

// The loss this program once made: a move flips, the reverse starts before
// the move has cleared its source, and each clears the other's copies.
TEST(ReparentOverlap, TheReverseOfAnUnfinishedMoveIsRefusedAndNamesTheFinishingRun) {
    Seeded s;
    // Held right after its flip.
    auto [held, other] = overlap(s, kDest, 8, kSource);
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.out, "");
    EXPECT_EQ(other.err,
              "REFUSING: acme.example came to t-acme from t-acme-legacy and that move has not finished:\n"
              "t-acme-legacy still holds rows of the zone. Finish it first, then re-run:\n"
              "  korvel-domain-reparent --domain acme.example --to-tenant t-acme --apply --confirm acme.example\n"
              "Nothing was changed.\n");
    EXPECT_EQ(held.status, 0) << held.err;
    EXPECT_EQ(s.owner(), kDest);
    expect_whole_under_owner(s);
    // Once the first move finished, the reverse goes through.
    auto back = s.run(kSource);
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(s.owner(), kSource);
    expect_whole_under_owner(s);
}

// A run held after its flip whose clearing another move overtakes: the
// clearing is refused, and says the move itself succeeded.
TEST(ReparentOverlap, AClearingOvertakenByALaterMoveIsRefused) {
    Seeded s;
    const std::string pause = s.store.dir() + "/release";
    test::Started held(s.store.dir(), "held", move_to(kDest), s.env(8, pause));
    while (!std::filesystem::exists(pause + ".paused") && !held.ended()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A second run of the same move finishes it, and a move onwards starts.
    auto finisher = s.run(kDest);
    ASSERT_EQ(finisher.status, 0) << finisher.err;
    auto onwards = s.run(kThird);
    ASSERT_EQ(onwards.status, 0) << onwards.err;
    std::ofstream(pause).put('\n');
    auto first = held.finish();
    EXPECT_EQ(first.status, 1);
    EXPECT_EQ(
        first.err,
        "could not clear the source rows: the registry no longer names t-acme for acme.example; somebody moved it "
        "while this was running\n"
        "THE MOVE ITSELF SUCCEEDED — acme.example now belongs to t-acme and serves from\n"
        "there. What is left behind is orphaned rows under t-acme-legacy, which nothing\n"
        "reads. Re-run to clear them.\n");
    EXPECT_EQ(s.owner(), kThird);
    expect_whole_under_owner(s);
}

// The mail server edits the zone under the tenant the registry names while a
// move is held after each of its commits: it changes one record, deletes
// another, adds a third, bumps the zone serial, adds an audit row and rotates
// the DKIM key. The zone ends under the destination exactly as the mail
// server left it: nothing lost, nothing it deleted brought back.
TEST(ReparentOverlap, EditsOfTheMailServerDuringAMoveEndUnderTheNewOwner) {
    const Zone& zone = Zone::original();
    ASSERT_GE(zone.custom.size(), 2u);
    const std::string changed = zone.custom.begin()->first;
    const std::string deleted = std::next(zone.custom.begin())->first;
    const std::string added = "zz-added-during-the-move";
    const std::string new_audit =
        Keyspace::dns_audit(kDest, kDomain, 2100000000000, 3).substr(Keyspace::dns_audit_prefix(kDest, kDomain).size());
    // Undisturbed, and with commits that fail after they were applied (each
    // write of the move is then made twice) and conflicts.
    for (const std::string faults : {"", ",unknown_applied=0.3,conflict=0.2"}) {
        for (long commit = 1; commit <= kCommits; ++commit) {
            SCOPED_TRACE("held after commit " + std::to_string(commit) + faults);
            Seeded s;
            const std::string pause = s.store.dir() + "/release";
            auto env = s.env(commit, pause);
            *env["KORVEL_ENGINE_FAULTS"] += faults;
            test::Started held(s.store.dir(), "held", move_to(kDest), env);
            while (!std::filesystem::exists(pause + ".paused") && !held.ended()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            const std::string owner = s.owner();
            const std::string rr = Keyspace::dns_rrset_prefix(owner, kDomain);
            s.store.put(rr + changed, "changed by the mail server");
            s.store.erase(rr + deleted);
            s.store.put(rr + added, "added by the mail server");
            s.store.put(Keyspace::dns_zone(owner, kDomain), "serial after the edit");
            s.store.put(Keyspace::dns_audit_prefix(owner, kDomain) + new_audit, "audit row of the edit");
            const std::string rotated = *admin::dkimkeys::generate_record(master(), owner, kDomain);
            s.store.put(Keyspace::dkim_key(owner, kDomain), rotated);
            std::ofstream(pause).put('\n');
            auto run = held.finish();
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            ASSERT_EQ(s.owner(), kDest);

            auto expected = zone.custom;
            expected[changed] = "changed by the mail server";
            expected.erase(deleted);
            expected[added] = "added by the mail server";
            EXPECT_EQ(rows_after(s.store, Keyspace::dns_rrset_prefix(kDest, kDomain)), expected);
            auto audit = zone.audit;
            audit[new_audit] = "audit row of the edit";
            EXPECT_EQ(rows_after(s.store, Keyspace::dns_audit_prefix(kDest, kDomain)).size(), audit.size() + 1)
                << "the trail and the move's own row";
            for (const auto& [suffix, value] : audit) {
                EXPECT_EQ(rows_after(s.store, Keyspace::dns_audit_prefix(kDest, kDomain))[suffix], value);
            }
            EXPECT_EQ(s.store.get(Keyspace::dns_zone(kDest, kDomain)), "serial after the edit");
            EXPECT_EQ(dkim_identity(s.store.get(Keyspace::dkim_key(kDest, kDomain))), dkim_identity(rotated));
            EXPECT_EQ(dnssec_identity(s.store.get(Keyspace::dns_key(kDest, kDomain))), zone.dnssec);
            EXPECT_TRUE(test::keys_open_under(*s.store.db(), master(), kDest, kDomain));
            for (const std::string& prefix :
                 {Keyspace::dns_rrset_prefix(kSource, kDomain), Keyspace::dns_audit_prefix(kSource, kDomain)}) {
                EXPECT_TRUE(rows_after(s.store, prefix).empty());
            }
            EXPECT_FALSE(s.store.get(Keyspace::dkim_key(kSource, kDomain)));
            auto again = s.run(kDest);
            EXPECT_NE(again.out.find("Nothing to do."), std::string::npos) << again.out << again.err;
        }
    }
}

// A run stops after re-sealing the key records for the destination (killed,
// or overtaken by another run of the same move), and the mail server then
// rotates the source's DKIM key, keeping the old key as retiring. The copy
// under the destination holds only keys the source still holds, so the next
// run re-seals the source's record over it instead of refusing for ever.
TEST(ReparentOverlap, AKeyRotatedAfterAStoppedRunsKeyPhaseMovesOnTheNextRun) {
    // The commits up to the DNSSEC record and up to the DKIM record.
    for (long commit : {5L, 6L}) {
        SCOPED_TRACE("stopped after commit " + std::to_string(commit));
        Seeded s;
        {
            const std::string pause = s.store.dir() + "/release";
            test::Started stopped(s.store.dir(), "stopped", move_to(kDest), s.env(commit, pause));
            while (!std::filesystem::exists(pause + ".paused") && !stopped.ended()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }  // killed while held
        const std::string key = Keyspace::dkim_key(kSource, kDomain);
        auto keys = *admin::dkimkeys::decode_keys(*s.store.get(key));
        ASSERT_EQ(keys.size(), 1u);
        keys[0].state = "retiring";
        keys.push_back(*admin::dkimkeys::mint_key(master(), kSource, kDomain, "zd2", 1900000000, "active"));
        const std::string rotated = admin::dkimkeys::encode_keys(keys);
        s.store.put(key, rotated);

        auto rerun = s.run(kDest);
        EXPECT_EQ(rerun.status, 0) << rerun.out << rerun.err;
        EXPECT_EQ(s.owner(), kDest);
        EXPECT_EQ(dkim_identity(s.store.get(Keyspace::dkim_key(kDest, kDomain))), dkim_identity(rotated));
        EXPECT_FALSE(s.store.get(key));
        EXPECT_TRUE(test::keys_open_under(*s.store.db(), master(), kDest, kDomain));
    }
}

// A run killed right after its flip leaves the source's key records for the
// finishing run; before it runs, the DKIM key is rotated (a new key, the old
// one kept as retiring) under either tenant. One record holds every key of
// the other, so the finishing run ends the move with the fuller record under
// the destination, where a finishing run that insisted on equal records
// would leave the source's record for ever, and with it every move of the
// domain refused.
TEST(ReparentOverlap, AFinishingRunSettlesAKeyRotatedAfterTheFlip) {
    for (const std::string& rotated_under : {kDest, kSource}) {
        SCOPED_TRACE("rotated under " + rotated_under);
        Seeded s;
        {
            const std::string pause = s.store.dir() + "/release";
            test::Started stopped(s.store.dir(), "stopped", move_to(kDest), s.env(8, pause));
            while (!std::filesystem::exists(pause + ".paused") && !stopped.ended()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }  // killed while held
        ASSERT_EQ(s.owner(), kDest);
        const std::string key = Keyspace::dkim_key(rotated_under, kDomain);
        auto keys = *admin::dkimkeys::decode_keys(*s.store.get(key));
        ASSERT_EQ(keys.size(), 1u);
        keys[0].state = "retiring";
        keys.push_back(*admin::dkimkeys::mint_key(master(), rotated_under, kDomain, "zd2", 1900000000, "active"));
        const std::string rotated = admin::dkimkeys::encode_keys(keys);
        s.store.put(key, rotated);

        auto finishing = s.run(kDest);
        EXPECT_EQ(finishing.status, 0) << finishing.out << finishing.err;
        EXPECT_EQ(dkim_identity(s.store.get(Keyspace::dkim_key(kDest, kDomain))), dkim_identity(rotated));
        EXPECT_FALSE(s.store.get(Keyspace::dkim_key(kSource, kDomain)));
        EXPECT_TRUE(test::keys_open_under(*s.store.db(), master(), kDest, kDomain));
        auto back = s.run(kSource);
        EXPECT_EQ(back.status, 0) << back.out << back.err;
    }
}

// A run killed after writing its audit row, before its flip, and then a move
// of the domain to another tenant: the killed run's row told of a move that
// never happened, and it goes when that other move takes the claim, so no
// later move to the first destination carries it into the trail.
TEST(ReparentOverlap, TheAuditRowOfAMoveThatNeverFlippedGoesWhenAnotherMoveTakesOver) {
    Seeded s;
    const std::string trail = Keyspace::dns_audit_prefix(kDest, kDomain);
    auto moves_in_trail = [&](const std::string& prefix) {
        int n = 0;
        for (const auto& [suffix, value] : rows_after(s.store, prefix)) {
            n += value.find("korvel-domain-reparent") != std::string::npos;
        }
        return n;
    };
    {
        const std::string pause = s.store.dir() + "/release";
        // The claim, the copies (3), the key records (2), the audit row.
        test::Started stopped(s.store.dir(), "stopped", move_to(kDest), s.env(7, pause));
        while (!std::filesystem::exists(pause + ".paused") && !stopped.ended()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }  // killed while held
    ASSERT_EQ(moves_in_trail(trail), 1);

    auto elsewhere = s.run(kThird);
    EXPECT_EQ(elsewhere.status, 0) << elsewhere.out << elsewhere.err;
    EXPECT_EQ(moves_in_trail(trail), 0);
    auto onwards = s.run(kDest);
    EXPECT_EQ(onwards.status, 0) << onwards.out << onwards.err;
    // The move from the third tenant, and no other.
    EXPECT_EQ(moves_in_trail(trail), 2) << "the move to the third tenant, carried, and the move here";
    expect_whole_under_owner(s);
}

// Many moves at once, in both directions and to a third tenant, while a
// writer adds records at a steady pace under whichever tenant the registry
// names.
TEST(ReparentOverlap, ManyConcurrentMovesBesideAWriterLoseNothing) {
    constexpr int kRowsPerRound = 25;
    constexpr auto kEvery = std::chrono::milliseconds(2);
    Seeded s;
    test::ZoneWriter writer(s.store.db(), kDomain);
    std::mt19937 random(14);
    const std::string tenants[] = {kSource, kDest, kDest, kSource, kThird};
    int done = 0;
    for (int round = 0; round < 6; ++round) {
        std::vector<std::unique_ptr<test::Started>> runs;
        for (int i = 0; i < 4; ++i) {
            const std::string& to = tenants[random() % std::size(tenants)];
            runs.push_back(
                std::make_unique<test::Started>(s.store.dir(), "run" + std::to_string(i), move_to(to), s.env()));
        }
        writer.start(kRowsPerRound, kEvery);
        for (auto& run : runs) {
            auto result = run->finish();
            EXPECT_TRUE(result.status == 0 || result.status == 1) << result.out << result.err;
            if (result.status == 0) ++done;
        }
        writer.finish();
    }
    EXPECT_GT(done, 0);
    expect_whole_under_owner(s, &writer);
    auto again = s.run(s.owner());
    EXPECT_EQ(again.status, 0) << again.out << again.err;
}

// A mail server that has not seen the flip keeps writing under the source
// while the move clears it. The move is held after each of its commits from
// the flip to the end of its clearing while the server writes a few rows,
// then goes on beside the server's steady writes. Each range is cleared up to
// the end it had when its clearing began, so the clearing finishes however
// long the server writes: a row the clearing still reaches (one written
// between its pages too) is carried to the new owner, one written where it
// has passed is left under the source, never both and never lost, and a
// finishing run carries what was left.
TEST(ReparentOverlap, TheClearingFinishesUnderSteadyWritesToTheSource) {
    // Custom records besides the zone's own, sorting before the server's
    // rows: the custom records are cleared in two pages, and the server's
    // rows fall in the second.
    constexpr std::size_t kMore = kPageRows;
    constexpr int kHeldRows = 5, kSteadyRows = 40;
    constexpr auto kEvery = std::chrono::milliseconds(2);
    const Zone& zone = Zone::original();
    const std::size_t custom = zone.custom.size() + kMore;

    // The move's commits with those records: the claim (1), the copies (the
    // custom records in two pages, the audit trail, the zone serial: 2 to 5),
    // two key records (6, 7), the audit row (8), the flip (9), then the
    // clearing.
    struct Step {
        std::string after;
        long commit;
        // What the source holds while the move is held there: custom records,
        // audit rows and the zone serial.
        std::size_t custom_held, audit_held;
        bool serial_held;
        // Where the rows the server writes meanwhile end: carried to the new
        // owner, or left under the source.
        bool custom_carried, audit_carried;
    };
    const std::size_t audit = zone.audit.size();
    const Step steps[] = {
        {"the flip", 9, custom, audit, true, true, true},
        {"the zone serial and key records", 10, custom, audit, false, true, true},
        {"the first page of custom records", 11, custom - kPageRows, audit, false, true, true},
        {"the last page of custom records", 12, 0, audit, false, false, true},
        {"the audit trail", 13, 0, 0, false, false, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE("held after " + step.after);
        Seeded s;
        const std::string source_rr = Keyspace::dns_rrset_prefix(kSource, kDomain);
        const std::string dest_rr = Keyspace::dns_rrset_prefix(kDest, kDomain);
        const std::string source_audit = Keyspace::dns_audit_prefix(kSource, kDomain);
        demo::Seed more;
        for (std::size_t i = 0; i < kMore; ++i) {
            more.put(source_rr + "host" + std::to_string(1000 + i) + std::string("\0A", 2), R"(["192.0.2.20"])");
        }
        ASSERT_TRUE(more.write(*s.store.db()));

        test::ZoneWriter writer(s.store.db(), kDomain, kSource);
        auto meanwhile = [&] {
            EXPECT_EQ(rows_after(s.store, source_rr).size(), step.custom_held);
            EXPECT_EQ(rows_after(s.store, source_audit).size(), step.audit_held);
            EXPECT_EQ(s.store.get(Keyspace::dns_zone(kSource, kDomain)).has_value(), step.serial_held);
            writer.write(kHeldRows);
            writer.start(kSteadyRows, kEvery);
        };
        auto held = testing::run_held(test::kProgram, move_to(kDest),
                                      {.env = {{"NO_COLOR", "1"}, {"KORVEL_DNS_MASTER_KEY_FILE", s.key_file}}},
                                      step.commit, s.store.dir() + "/release", meanwhile);
        ASSERT_TRUE(held.held);
        writer.finish();
        EXPECT_EQ(held.run.status, 0) << held.run.out << held.run.err;
        EXPECT_EQ(s.owner(), kDest);
        expect_whole_under_owner(s);

        const std::vector<std::string>& written = writer.written().at(kSource);
        ASSERT_EQ(written.size(), static_cast<std::size_t>(kHeldRows + kSteadyRows));
        for (std::size_t i = 0; i < written.size(); ++i) {
            const std::string& suffix = written[i];
            SCOPED_TRACE(suffix);
            const bool moved = s.store.get(dest_rr + suffix).has_value();
            const bool left = s.store.get(source_rr + suffix).has_value();
            const bool audit_moved = s.store.get(writer.audit_key(kDest, suffix)).has_value();
            const bool audit_left = s.store.get(writer.audit_key(kSource, suffix)).has_value();
            EXPECT_NE(moved, left);
            EXPECT_NE(audit_moved, audit_left);
            if (i < kHeldRows) {
                EXPECT_EQ(moved, step.custom_carried);
                EXPECT_EQ(audit_moved, step.audit_carried);
            }
        }

        auto finishing = s.run(kDest);
        EXPECT_EQ(finishing.status, 0) << finishing.out << finishing.err;
        expect_whole_under_owner(s, &writer);
        for (const std::string& suffix : written) EXPECT_TRUE(s.store.get(writer.audit_key(kDest, suffix))) << suffix;
        EXPECT_TRUE(rows_after(s.store, source_rr).empty());
        EXPECT_TRUE(rows_after(s.store, source_audit).empty());
    }
}

}  // namespace
}  // namespace korvel::reparent
