#include "tools/reparent/keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "admin/dkimkeys.h"
#include "admin/dnskeys.h"
#include "demo/deployment.h"
#include "dns/dnssec.h"
#include "store/keyspace.h"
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
        MoveContext ctx;
        ctx.domain = std::string(kDomain);
        ctx.source_tenant = "src";
        ctx.dest_tenant = "dst";
        ctx.run = "run-1";
        ctx.build_keys();
        // The registry names the source; the claim is this run's.
        store.put(Keyspace::domain_index(kDomain), demo::domain(kDomain, "src", "id-1").serialize());
        store.put(claim_key(kDomain), encode_claim(Claim{"src", "dst", false, ctx.run, {}}));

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
            EXPECT_EQ(store.dump(), before) << "a refusal writes nothing";
        }
    }
}

TEST(KeyPhase, WritesNothingOnceAnotherRunHoldsTheClaim) {
    const admin::MasterKey master = key('a');
    testing::FreshStore store;
    MoveContext ctx;
    ctx.domain = std::string(kDomain);
    ctx.source_tenant = "src";
    ctx.dest_tenant = "dst";
    ctx.run = "run-1";
    ctx.build_keys();
    store.put(Keyspace::domain_index(kDomain), demo::domain(kDomain, "src", "id-1").serialize());
    store.put(claim_key(kDomain), encode_claim(Claim{"src", "dst", false, "run-2", {}}));
    store.put(ctx.source_dnssec_key, *demo::dnssec_record(master, "src", kDomain, 1700000000));
    const auto before = store.dump();

    auto notes = reseal(*store.db(), master, ctx);
    EXPECT_EQ(notes.error().text, "another run of the same move of a.example has taken it over since this run started");
    EXPECT_EQ(store.dump(), before);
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
