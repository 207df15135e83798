#include "tools/reparent/keys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/dkimkeys.h"
#include "admin/dnskeys.h"
#include "demo/deployment.h"
#include "dns/dnssec.h"
#include "store/keyspace.h"
#include "testing/held_run.h"
#include "testing/store_fixture.h"
#include "tools/reparent/claim.h"

namespace korvel::reparent {
namespace {

using store::Keyspace;

constexpr std::string_view kDomain = "a.example";

admin::MasterKey key(char digit) {
    return *admin::MasterKey::from_hex(std::string(64, digit));
}

// The same DKIM keys under another selector, sealed for `tenant`.
std::string dkim_renamed(const admin::MasterKey& master, const std::string& record, std::string_view tenant,
                         std::string_view selector) {
    auto keys = *admin::dkimkeys::decode_keys(record);
    for (auto& k : keys) {
        auto opened = *master.open(admin::dkimkeys::aad_for(tenant, kDomain, k.selector),
                                   *dnssec::b64_decode(k.sealed_pkcs8_pem));
        k.selector = std::string(selector);
        k.sealed_pkcs8_pem =
            dnssec::b64(*master.seal(admin::dkimkeys::aad_for(tenant, kDomain, selector), opened.view()));
    }
    return admin::dkimkeys::encode_keys(keys);
}

std::string reversed_keys(const std::string& record) {
    auto decoded = *admin::dnskeys::decode_record(record);
    std::reverse(decoded.keys.begin(), decoded.keys.end());
    return admin::dnskeys::encode_record(decoded);
}

enum class Dest { None, Same, Reordered, OtherMasterKey, OtherKeys, OtherSelector };

const char* kResealedDnssec = "re-sealed DNSSEC keys for the destination tenant";
const char* kResealedDkim = "re-sealed DKIM key for the destination tenant";
const char* kSkippedDnssec = "skipped  DNSSEC keys (already sealed for the destination, same keys)";
const char* kSkippedDkim = "skipped  DKIM key (already sealed for the destination, same key)";

// A move of kDomain from "src" to "dst" by run-1.
MoveContext src_to_dst() {
    MoveContext ctx;
    ctx.domain = std::string(kDomain);
    ctx.source_tenant = "src";
    ctx.dest_tenant = "dst";
    ctx.run = "run-1";
    ctx.build_keys();
    return ctx;
}

// The registry naming the source and the move's claim, pending, by `run`:
// where the key phase of that run stands.
void put_claimed(testing::FreshStore& store, const std::string& run) {
    store.put(Keyspace::domain_index(kDomain), demo::domain(kDomain, "src", "id-1").serialize());
    store.put(claim_key(kDomain), encode_claim(Claim{"src", "dst", false, run, {}}));
}

TEST(KeyPhase, ResealsCompletesOrRefusesWithoutEverOverwriting) {
    struct Case {
        const char* name;
        bool source_dnssec;
        bool source_dkim;
        Dest dest_dnssec;
        Dest dest_dkim;
        std::vector<std::string> notes;  // on success
        std::string error;               // the error's first line, on a refusal
    };
    const Case cases[] = {
        {"no keys anywhere", false, false, Dest::None, Dest::None, {}, ""},
        {"both re-sealed", true, true, Dest::None, Dest::None, {kResealedDnssec, kResealedDkim}, ""},
        {"a second run finds its own records", true, true, Dest::Same, Dest::Same, {kSkippedDnssec, kSkippedDkim}, ""},
        {"a run stopped between the two", true, true, Dest::Same, Dest::None, {kSkippedDnssec, kResealedDkim}, ""},
        {"stored order does not matter", true, false, Dest::Reordered, Dest::None, {kSkippedDnssec}, ""},
        {"DNSSEC record sealed under another master key",
         true,
         true,
         Dest::OtherMasterKey,
         Dest::None,
         {},
         "REFUSING: a.example already has a DNSSEC key record under dst and it does not open there (stored zone key "
         "did not decrypt (AEAD open failed (wrong master key, or a ciphertext moved between slots)); REFUSING to "
         "regenerate — check KORVEL_DNS_MASTER_KEY_FILE before anything else)."},
        {"DNSSEC keys only at the destination",
         false,
         false,
         Dest::OtherKeys,
         Dest::None,
         {},
         "REFUSING: a.example has DNSSEC keys under BOTH src and dst, and they are DIFFERENT keys."},
        {"different DNSSEC keys on both sides",
         true,
         true,
         Dest::OtherKeys,
         Dest::None,
         {},
         "REFUSING: a.example has DNSSEC keys under BOTH src and dst, and they are DIFFERENT keys."},
        {"DKIM key only at the destination",
         false,
         false,
         Dest::None,
         Dest::OtherKeys,
         {},
         "REFUSING: a.example has DKIM keys under BOTH src and dst, and they are DIFFERENT keys."},
        {"same DKIM key under another selector",
         false,
         true,
         Dest::None,
         Dest::OtherSelector,
         {},
         "REFUSING: a.example has DKIM keys under BOTH src and dst, and they are DIFFERENT keys."},
        {"DKIM record sealed under another master key",
         false,
         true,
         Dest::None,
         Dest::OtherMasterKey,
         {},
         "REFUSING: a.example already has a DKIM key record under dst and it does not open there (stored zone key "
         "did not decrypt (AEAD open failed (wrong master key, or a ciphertext moved between slots)); REFUSING to "
         "regenerate — check KORVEL_DNS_MASTER_KEY_FILE before anything else)."},
    };

    const admin::MasterKey master = key('a');
    const admin::MasterKey other = key('b');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FreshStore store;
        fdb::Database& db = *store.db();
        MoveContext ctx = src_to_dst();
        // The registry names the source; the claim is this run's.
        put_claimed(store, ctx.run);

        // The source's records, and records of the same keys sealed for the
        // destination (made through a scratch tenant where the source has none).
        const std::string dnssec = *demo::dnssec_record(master, "src", kDomain, 1700000000);
        const std::string dkim = *admin::dkimkeys::generate_record(master, "src", kDomain);
        store.put(ctx.source_dnssec_key, dnssec);
        store.put(ctx.source_dkim_key, dkim);
        const std::string dnssec_dst = *admin::dnskeys::reseal_for_tenant(db, master, "src", "dst", kDomain).value();
        const std::string dkim_dst = *admin::dkimkeys::reseal_for_tenant(db, master, "src", "dst", kDomain).value();
        if (!c.source_dnssec) store.erase(ctx.source_dnssec_key);
        if (!c.source_dkim) store.erase(ctx.source_dkim_key);

        auto dest_value = [&](Dest d, const std::string& same, bool is_dnssec) -> std::optional<std::string> {
            switch (d) {
                case Dest::None:
                    return std::nullopt;
                case Dest::Same:
                    return same;
                case Dest::Reordered:
                    return reversed_keys(same);
                case Dest::OtherMasterKey:
                    return is_dnssec ? *demo::dnssec_record(other, "dst", kDomain, 1)
                                     : *admin::dkimkeys::generate_record(other, "dst", kDomain);
                case Dest::OtherKeys:
                    return is_dnssec ? *demo::dnssec_record(master, "dst", kDomain, 1)
                                     : *admin::dkimkeys::generate_record(master, "dst", kDomain);
                case Dest::OtherSelector:
                    return dkim_renamed(master, same, "dst", "zd9");
            }
            return std::nullopt;
        };
        const auto dest_dnssec = dest_value(c.dest_dnssec, dnssec_dst, true);
        const auto dest_dkim = dest_value(c.dest_dkim, dkim_dst, false);
        if (dest_dnssec) store.put(ctx.dest_dnssec_key, *dest_dnssec);
        if (dest_dkim) store.put(ctx.dest_dkim_key, *dest_dkim);
        const auto before = store.dump();

        auto notes = reseal(db, master, ctx);
        if (c.error.empty()) {
            ASSERT_TRUE(notes) << notes.error().text;
            EXPECT_EQ(notes->notes, c.notes);
            // What the clearing compares against: the source as it is, the
            // destination as the phase left it.
            EXPECT_EQ(notes->dnssec, (KeySeen{store.get(ctx.source_dnssec_key), store.get(ctx.dest_dnssec_key)}));
            EXPECT_EQ(notes->dkim, (KeySeen{store.get(ctx.source_dkim_key), store.get(ctx.dest_dkim_key)}));
            // The destination holds a record exactly where the source does,
            // opening there; a record it held is unchanged; the source is untouched.
            auto dnssec_opens = admin::dnskeys::reseal_for_tenant(db, master, "dst", "dst", kDomain);
            auto dkim_opens = admin::dkimkeys::reseal_for_tenant(db, master, "dst", "dst", kDomain);
            EXPECT_EQ(dnssec_opens && *dnssec_opens, c.source_dnssec);
            EXPECT_EQ(dkim_opens && *dkim_opens, c.source_dkim);
            EXPECT_EQ(store.get(ctx.source_dnssec_key), c.source_dnssec ? std::optional(dnssec) : std::nullopt);
            EXPECT_EQ(store.get(ctx.source_dkim_key), c.source_dkim ? std::optional(dkim) : std::nullopt);
            if (dest_dnssec.has_value()) {
                EXPECT_EQ(store.get(ctx.dest_dnssec_key), dest_dnssec);
            }
            if (dest_dkim.has_value()) {
                EXPECT_EQ(store.get(ctx.dest_dkim_key), dest_dkim);
            }
        } else {
            ASSERT_FALSE(notes);
            EXPECT_EQ(notes.error().text.substr(0, notes.error().text.find('\n')), c.error);
            // A rerun meets it again: it is not given up as a store failure.
            EXPECT_TRUE(notes.error().refused);
            EXPECT_EQ(store.dump(), before) << "a refusal writes nothing";
        }
    }
}

// The store failing under the phase (reads that fail with 1007 until the
// runner gives up, at any read of the phase: the destination's records, the
// re-seal's read of the source, the probe of the destination's record, the
// key lists compared) ends it as a store failure, which a rerun gets past: it
// is never refused as a record that does not open, and never blames the
// master key. A phase that gets through does what it does without faults.
TEST(KeyPhase, AStoreThatFailsIsNotBlamedOnTheKey) {
    const admin::MasterKey master = key('a');
    struct Case {
        const char* name;
        bool dnssec, dkim;         // the source holds the record
        bool dest_same;            // the destination holds the same records, re-sealed for it
        std::vector<std::string> notes;
    };
    const Case cases[] = {
        {"the DNSSEC re-seal", true, false, false, {kResealedDnssec}},
        {"the DKIM re-seal", false, true, false, {kResealedDkim}},
        {"the DNSSEC probe", true, false, true, {kSkippedDnssec}},
        {"the DKIM probe", false, true, true, {kSkippedDkim}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FreshStore store;
        fdb::Database& db = *store.db();
        const MoveContext ctx = src_to_dst();
        put_claimed(store, ctx.run);
        if (c.dnssec) store.put(ctx.source_dnssec_key, *demo::dnssec_record(master, "src", kDomain, 1700000000));
        if (c.dkim) store.put(ctx.source_dkim_key, *admin::dkimkeys::generate_record(master, "src", kDomain));
        const auto dnssec_dst = *admin::dnskeys::reseal_for_tenant(db, master, "src", "dst", kDomain);
        const auto dkim_dst = *admin::dkimkeys::reseal_for_tenant(db, master, "src", "dst", kDomain);
        auto set_destination = [&] {
            for (const auto& [key, value] :
                 {std::pair{ctx.dest_dnssec_key, dnssec_dst}, std::pair{ctx.dest_dkim_key, dkim_dst}}) {
                if (c.dest_same && value) {
                    store.put(key, *value);
                } else {
                    store.erase(key);
                }
            }
        };

        int store_failed = 0;
        for (unsigned long seed = 1; seed <= 40; ++seed) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            set_destination();
            auto phase = reseal(*store.db_with_faults("too_old=0.7", seed), master, ctx);
            if (phase) {
                EXPECT_EQ(phase->notes, c.notes);
                continue;
            }
            EXPECT_FALSE(phase.error().refused) << phase.error().text;
            EXPECT_EQ(phase.error().text.find("REFUSING"), std::string::npos) << phase.error().text;
            EXPECT_EQ(phase.error().text.find("master key"), std::string::npos) << phase.error().text;
            store_failed += phase.error().text.starts_with("zone-key storage failed: FdbError { error_code: 1007 }");
        }
        // Some re-seal or probe (the key custody's own read) gave up.
        EXPECT_GT(store_failed, 0);
    }
}

TEST(KeyPhase, WritesNothingOnceAnotherRunHoldsTheClaim) {
    const admin::MasterKey master = key('a');
    testing::FreshStore store;
    MoveContext ctx = src_to_dst();
    put_claimed(store, "run-2");
    store.put(ctx.source_dnssec_key, *demo::dnssec_record(master, "src", kDomain, 1700000000));
    const auto before = store.dump();

    auto notes = reseal(*store.db(), master, ctx);
    EXPECT_EQ(notes.error().text, "another run of the same move of a.example has taken it over since this run started");
    EXPECT_EQ(store.dump(), before);
}

// The held key phases below run in a process of their own, which the engine
// holds while this one writes (the engine's pause stops every read and write
// of the process it holds). That process is this test binary again, running
// DISABLED_HeldKeyPhase alone on the store the environment names; it writes
// the phase's notes, one a line, or its failure, to the file this variable
// names.
constexpr const char* kKeyPhaseReport = "KORVEL_TEST_KEY_PHASE_REPORT";

// A tenant's DNSSEC keys as "role:public" texts, sorted; none without a record.
std::optional<std::vector<std::string>> dnssec_keys(fdb::Database& db, std::string_view tenant) {
    auto status = admin::dnskeys::key_status(db, tenant, kDomain);
    EXPECT_TRUE(status);
    if (!status || !*status) return std::nullopt;
    std::vector<std::string> keys;
    for (const admin::KeyStatus& k : **status) keys.push_back(k.role + ":" + k.public_key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

// The phase of the test below, and of nothing else: skipped unless that
// test runs it. Its handle closes (clearing its receipts) before the report
// is written.
TEST(KeyPhase, DISABLED_HeldKeyPhase) {
    const char* report = getenv(kKeyPhaseReport);
    if (report == nullptr) GTEST_SKIP() << "run by TheKeyStepWritesNoKeyRecordOlderThanTheSources";
    std::string text;
    {
        auto db = testing::open_inherited_store();
        auto phase = reseal(*db, key('a'), src_to_dst());
        if (!phase) {
            text = "failed: " + phase.error().text;
        } else {
            for (const std::string& note : phase->notes) text += note + "\n";
        }
    }
    std::ofstream(report, std::ios::binary) << text;
    std::_Exit(0);
}

// The source's record changes after the phase read it to re-seal it and
// before the write of the re-sealed record: the step does not write that
// re-seal, which holds keys the source no longer has, but looks again and
// settles on the source as it is now. The phase is held at its third get,
// the re-seal's read of the source's DNSSEC record (the first two read the
// source's and the destination's DNSSEC keys).
TEST(KeyPhase, TheKeyStepWritesNoKeyRecordOlderThanTheSources) {
    const admin::MasterKey master = key('a');
    struct Case {
        const char* name;
        bool rotated;  // else removed
    };
    for (const Case& c : {Case{"the source's keys rotated", true}, Case{"the source's record removed", false}}) {
        SCOPED_TRACE(c.name);
        testing::FreshStore store;
        fdb::Database& db = *store.db();
        const MoveContext ctx = src_to_dst();
        put_claimed(store, ctx.run);
        store.put(ctx.source_dnssec_key, *demo::dnssec_record(master, "src", kDomain, 1700000000));
        const auto first_keys = dnssec_keys(db, "src");
        const std::string rotated = *demo::dnssec_record(master, "src", kDomain, 1800000000);

        const std::string report = store.dir() + "/phase";
        testing::ProgramOptions options;
        options.env = {{kKeyPhaseReport, report}};
        // Nothing of how this process's tests run (a filter, a shard, a
        // report) may change what the child runs.
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry = *e;
            if (entry.starts_with("GTEST_")) options.env[std::string(entry.substr(0, entry.find('=')))] = std::nullopt;
        }
        const auto held = testing::run_held_at(
            "/proc/self/exe", {"--gtest_filter=KeyPhase.DISABLED_HeldKeyPhase", "--gtest_also_run_disabled_tests"},
            options, "pause_after_gets=3", store.dir() + "/release", [&] {
                if (c.rotated) {
                    store.put(ctx.source_dnssec_key, rotated);
                } else {
                    store.erase(ctx.source_dnssec_key);
                }
            });
        EXPECT_TRUE(held.held) << "the phase was not held";
        EXPECT_EQ(held.run.status, 0) << held.run.out << held.run.err;
        std::ifstream in(report, std::ios::binary);
        const std::string notes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

        if (c.rotated) {
            EXPECT_EQ(notes, std::string(kResealedDnssec) + "\n");
            EXPECT_EQ(store.get(ctx.source_dnssec_key), rotated);
            // The destination holds the rotated keys, sealed for it.
            ASSERT_TRUE(dnssec_keys(db, "src"));
            EXPECT_NE(dnssec_keys(db, "src"), first_keys);
            EXPECT_EQ(dnssec_keys(db, "dst"), dnssec_keys(db, "src"));
            auto opens = admin::dnskeys::reseal_for_tenant(db, master, "dst", "dst", kDomain);
            EXPECT_TRUE(opens && *opens);
        } else {
            EXPECT_EQ(notes, "");
            EXPECT_EQ(store.get(ctx.source_dnssec_key), std::nullopt);
            EXPECT_EQ(store.get(ctx.dest_dnssec_key), std::nullopt);
        }
    }
}

TEST(KeyPhase, TheDkimRefusalNamesTheDestinationSelectorAndTheFullText) {
    const admin::MasterKey master = key('a');
    testing::FreshStore store;
    MoveContext ctx;
    ctx.domain = std::string(kDomain);
    ctx.source_tenant = "src";
    ctx.dest_tenant = "dst";
    ctx.build_keys();
    store.put(ctx.dest_dkim_key, *admin::dkimkeys::generate_record(master, "dst", kDomain));
    auto notes = reseal(*store.db(), master, ctx);
    EXPECT_EQ(notes.error().text,
              "REFUSING: a.example has DKIM keys under BOTH src and dst, and they are DIFFERENT keys.\n"
              "Continuing would leave outbound mail signed by a key the published zd1 TXT does not name, so every "
              "signature would fail at the receiver.\n"
              "Decide which key is the real one before re-running.");
    EXPECT_EQ(store.get(ctx.source_dkim_key), std::nullopt) << "no key is created under the source";
}

}  // namespace
}  // namespace korvel::reparent
