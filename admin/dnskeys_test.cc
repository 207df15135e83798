/*
 * Tests the zone-key record code against a fresh store per test. It covers the forms decode_record
 * accepts and refuses, the tags and defaults key_status reports, and how reseal_for_tenant moves
 * private keys between tenant slots. Helpers build real sealed keys: master_of makes a master key
 * from 64 copies of one hex digit, sealed_key seals a PKCS#8 document under aad_for with fixed
 * values elsewhere, and unsealed tries to open a key under given associated data. The reseal tests
 * compare store dumps before and after each call to show nothing is written, and check that the
 * destination slot stays empty on failure.
 */
#include "admin/dnskeys.h"

#include <gtest/gtest.h>

#include "dns/dnssec.h"
#include "dns/test_support.h"
#include "store/keyspace.h"
#include "testing/store_fixture.h"

namespace korvel::admin::dnskeys {
namespace {

using store::Keyspace;
using test_support::unhex;

// EXPECT_TRUE is used here because an ASSERT cannot appear in a function that returns a value.
MasterKey master_of(char digit) {
    auto key = MasterKey::from_hex(std::string(64, digit));
    EXPECT_TRUE(key);
    return std::move(*key);
}

// Derives the public text the same way reseal_key does, so keys built here pass its exact
// comparison.
std::string public_b64(std::string_view pkcs8) {
    auto signer = dnssec::RingSigner::from_pkcs8(pkcs8);
    EXPECT_TRUE(signer);
    return dnssec::b64(signer->public_key_bytes());
}

// A stored key whose private half is `pkcs8`, sealed for (tenant, zone, role).
StoredKey sealed_key(const MasterKey& master, std::string_view tenant, std::string_view zone, std::string role,
                     std::string_view pkcs8, std::string public_key = "") {
    // A non-empty public_key overrides the derived one, letting a test store a public half that
    // does not belong to the private document.
    auto blob = master.seal(aad_for(tenant, zone, role), pkcs8);
    EXPECT_TRUE(blob);
    StoredKey key;
    key.role = std::move(role);
    // Fixed algorithm, times and state keep records comparable field by field. state_since differs
    // from created, so a test can see it is kept rather than replaced.
    key.algorithm = 13;
    key.created = 1700000000;
    key.public_key = public_key.empty() ? public_b64(pkcs8) : std::move(public_key);
    key.sealed_pkcs8 = dnssec::b64(*blob);
    key.state = "active";
    key.state_since = 1700000500;
    return key;
}

// Returns marker text instead of failing, so a single EXPECT_EQ shows whether the key opened and,
// if it did, to what.
std::string unsealed(const MasterKey& master, std::string_view aad, const StoredKey& key) {
    auto blob = dnssec::b64_decode(key.sealed_pkcs8);
    if (!blob) return "<not base64>";
    auto plain = master.open(aad, *blob);
    return plain ? std::string(plain->view()) : "<does not open>";
}

TEST(DecodeRecord, ReadsTheStoredForm) {
    // The reader accepts fields in any order and ignores the unknown "other" member, nested value
    // and all. 65535 is the largest tag ds_published can hold.
    auto record =
        decode_record(R"({"v":1,"keys":[{"role":"ksk","algorithm":13,"created":5,"public":"P","sealed_pkcs8":"S",)"
                      R"("state":"retired","state_since":9,"other":{"x":[1]}}],"ds_published":[0,65535]})");
    ASSERT_TRUE(record) << record.error().display();
    EXPECT_EQ(*record, (KeyRecord{1, {StoredKey{"ksk", 13, 5, "P", "S", "retired", 9}}, {0, 65535}}));

    // Only the required fields, listed out of order. state and state_since become empty and 0,
    // ds_published becomes empty, and encoding writes all of them back in table order.
    auto defaults =
        decode_record(R"({"keys":[{"sealed_pkcs8":"S","public":"P","created":5,"algorithm":255,"role":""}],"v":1})");
    ASSERT_TRUE(defaults) << defaults.error().display();
    EXPECT_EQ(*defaults, (KeyRecord{1, {StoredKey{"", 255, 5, "P", "S", "", 0}}, {}}));
    EXPECT_EQ(encode_record(*defaults),
              R"({"v":1,"keys":[{"role":"","algorithm":255,"created":5,"public":"P","sealed_pkcs8":"S","state":"",)"
              R"("state_since":0}],"ds_published":[]})");

    // The JSON reader also takes a positional array form, with fields in table order and trailing
    // optional ones left out.
    auto array_form = decode_record(R"([1,[["zsk",8,1,"P","S"]]])");
    ASSERT_TRUE(array_form) << array_form.error().display();
    EXPECT_EQ(array_form->keys.at(0), (StoredKey{"zsk", 8, 1, "P", "S", "", 0}));
}

TEST(DecodeRecord, RefusesWhatItCannotRead) {
    // A complete key, used to place a bad key third in the list; an error deep in the array still
    // fails the whole record.
    const std::string key = R"({"role":"ksk","algorithm":13,"created":5,"public":"P","sealed_pkcs8":"S"})";
    struct Case {
        std::string bytes;
        const char* text_prefix;
    };
    // Each case checks only a message prefix. An empty prefix accepts any text, as for trailing
    // bytes after a complete record, which are refused too. A whole-valued float, a numeric string
    // and a null for the optional ds_published are all refused by type.
    const Case cases[] = {
        {R"({"v":2,"keys":[]})", "unknown record version 2"},
        {R"({"v":0,"keys":[]})", "unknown record version 0"},
        {R"({"v":1})", "missing field `keys`"},
        {R"({"keys":[]})", "missing field `v`"},
        {R"({"v":1,"keys":[],"v":1})", "duplicate field `v`"},
        {R"({"v":1,"keys":[{"role":"ksk","role":"ksk"}]})", "duplicate field `role`"},
        {R"({"v":1,"keys":[{"role":"ksk","algorithm":13,"created":5,"public":"P"}]})", "missing field `sealed_pkcs8`"},
        {R"({"v":1,"keys":[{"role":"ksk","algorithm":256,"created":5,"public":"P","sealed_pkcs8":"S"}]})",
         "invalid value: integer `256`, expected u8"},
        {R"({"v":1,"keys":[{"role":"ksk","algorithm":-1,"created":5,"public":"P","sealed_pkcs8":"S"}]})",
         "invalid value: integer `-1`, expected u8"},
        {R"({"v":1,"keys":[{"role":"ksk","algorithm":13.0,"created":5,"public":"P","sealed_pkcs8":"S"}]})",
         "invalid type"},
        {R"({"v":1,"keys":[{"role":"ksk","algorithm":"13","created":5,"public":"P","sealed_pkcs8":"S"}]})",
         "invalid type"},
        {R"({"v":1,"keys":[],"ds_published":[65536]})", "invalid value: integer `65536`, expected u16"},
        {R"({"v":1,"keys":[],"ds_published":null})", "invalid type: null"},
        {R"({"v":1,"keys":[5]})", "invalid type: integer `5`, expected struct StoredKey"},
        {R"(5)", "invalid type: integer `5`, expected struct KeyRecord"},
        {R"({"v":1,"keys":[]} {})", ""},
        {R"({"v":1,"keys":[)" + key + "," + key + R"(,{"role":1}]})", "invalid type"},
    };
    for (const auto& c : cases) {
        auto got = decode_record(c.bytes);
        ASSERT_FALSE(got) << c.bytes;
        EXPECT_EQ(got.error().kind(), KeyError::Kind::Unreadable);
        EXPECT_TRUE(got.error().text().starts_with(c.text_prefix)) << c.bytes << " -> " << got.error().text();
    }
}

// Each test gets its own FreshStore and the same master key, built from the digit a.
class DnsKeysStore : public ::testing::Test {
protected:
    testing::FreshStore store_;
    fdb::Database& db() { return *store_.db(); }
    MasterKey master_ = master_of('a');
};

TEST_F(DnsKeysStore, KeyStatusReportsEachKeyWithItsTag) {
    const std::string p1 = dnssec::b64(unhex(
        "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f3031323334"
        "35363738393a3b3c3d3e3f"));
    // The same key with white space in its text still reads (leniently).
    const std::string p1_spaced = p1.substr(0, 20) + "\n " + p1.substr(20);
    const std::string p256 = dnssec::b64(unhex(test_support::kP256Public));
    // ds_published holds a tag but does not affect the reported statuses.
    KeyRecord record{1, {}, {59409}};
    // Expected tags: dns.dnssec.key_id of dnspython 2.3.0 (flags 257 for "ksk", 256 otherwise).
    struct Case {
        StoredKey key;
        std::uint16_t tag;
        const char* state;
        std::uint64_t state_since;
    };
    // Only the exact role "ksk" gets the 257 flags and tag 59409; "KSK", "" and " ksk" all count
    // as zone-signing keys. An empty state reports "active" and a zero state_since reports created
    // (10, 12, 14, 15). Stored values such as "retired", 50 and 7 are kept.
    const Case cases[] = {
        {{"ksk", 13, 10, p1, "S", "", 0}, 59409, "active", 10},
        {{"zsk", 13, 11, p1, "S", "retired", 50}, 59408, "retired", 50},
        {{"KSK", 13, 12, p1_spaced, "S", "active", 0}, 59408, "active", 12},
        {{"", 13, 13, p1, "S", "", 7}, 59408, "active", 7},
        {{"ksk", 13, 14, p256, "S", "", 0}, test_support::kP256KskTag, "active", 14},
        {{" ksk", 13, 15, p256, "S", "", 0}, test_support::kP256ZskTag, "active", 15},
    };
    // All six keys go into one record, so the loop below also checks that statuses come back in
    // stored order.
    for (const auto& c : cases) record.keys.push_back(c.key);
    store_.put(Keyspace::dns_key("t1", "example.com"), encode_record(record));

    auto status = key_status(db(), "t1", "example.com");
    ASSERT_TRUE(status) << status.error().display();
    ASSERT_TRUE(*status);
    ASSERT_EQ((*status)->size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const KeyStatus& s = (**status)[i];
        EXPECT_EQ(s.role, cases[i].key.role);
        EXPECT_EQ(s.key_tag, cases[i].tag) << i;
        EXPECT_EQ(s.state, cases[i].state) << i;
        EXPECT_EQ(s.state_since, cases[i].state_since) << i;
        EXPECT_EQ(s.created, cases[i].key.created);
        EXPECT_EQ(s.algorithm, 13);
        EXPECT_EQ(s.public_key, cases[i].key.public_key);
    }

    // Another tenant, another zone: no record.
    auto none = key_status(db(), "t2", "example.com");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // The same tenant with another zone is also none.
    EXPECT_FALSE(*key_status(db(), "t1", "example.org"));

    // A record with no keys is present: it gives an empty list, not none.
    store_.put(Keyspace::dns_key("t1", "empty.example"), R"({"v":1,"keys":[]})");
    auto empty = key_status(db(), "t1", "empty.example");
    ASSERT_TRUE(empty && *empty);
    EXPECT_TRUE((*empty)->empty());
}

TEST_F(DnsKeysStore, KeyStatusStopsAtTheFirstUnreadablePart) {
    struct Case {
        std::string stored;
        KeyError error;
    };
    // The first key decodes, yet the second's bad base64 fails the whole call and no partial list
    // is returned.
    const Case cases[] = {
        {R"({"v":1,"keys":[{"role":"ksk","algorithm":13,"created":1,"public":"AAAA","sealed_pkcs8":"S"},)"
         R"({"role":"zsk","algorithm":13,"created":1,"public":"AA#A","sealed_pkcs8":"S"}]})",
         KeyError::unreadable("public key is not base64")},
        {R"({"v":2,"keys":[]})", KeyError::unreadable("unknown record version 2")},
    };
    for (const auto& c : cases) {
        store_.put(Keyspace::dns_key("t1", "z"), c.stored);
        auto status = key_status(db(), "t1", "z");
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), c.error);
    }
    // An empty stored value is present but unreadable; it is never taken as no record.
    store_.put(Keyspace::dns_key("t1", "z"), "");
    auto status = key_status(db(), "t1", "z");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), KeyError::Kind::Unreadable);
}

TEST_F(DnsKeysStore, ResealMovesEveryKeyToTheDestinationSlotAndKeepsTheRest) {
    const std::string ksk = unhex(test_support::kP256Pkcs8);
    const std::string zsk = test_support::fresh_p256_pkcs8();
    // Real P-256 keys sealed under tenant tA. The two ds_published tags are arbitrary and must be
    // copied unchanged.
    KeyRecord record{
        1,
        {sealed_key(master_, "tA", "example.com", "ksk", ksk), sealed_key(master_, "tA", "example.com", "zsk", zsk)},
        {10264, 7}};
    // The second key stores an empty state and zero state_since, to show a re-seal keeps them as
    // stored rather than filling in the status defaults.
    record.keys[1].state = "";
    record.keys[1].state_since = 0;
    const std::string stored = encode_record(record);
    store_.put(Keyspace::dns_key("tA", "example.com"), stored);
    // A snapshot of the whole store, compared after the call to show reseal_for_tenant writes
    // nothing.
    const auto before = store_.dump();

    auto moved = reseal_for_tenant(db(), master_, "tA", "tB", "example.com");
    ASSERT_TRUE(moved) << moved.error().display();
    ASSERT_TRUE(*moved);
    EXPECT_EQ(store_.dump(), before);  // nothing written

    auto out = decode_record(**moved);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->keys.size(), 2u);
    const std::string plains[] = {ksk, zsk};
    KeyRecord expected = record;
    // Each key must open under tB's associated data to its original document and must no longer
    // open under tA's. The expected record then differs from the input only in those sealed
    // halves.
    for (std::size_t i = 0; i < 2; ++i) {
        const StoredKey& key = out->keys[i];
        EXPECT_EQ(unsealed(master_, aad_for("tB", "example.com", key.role), key), plains[i]);
        EXPECT_EQ(unsealed(master_, aad_for("tA", "example.com", key.role), key), "<does not open>");
        expected.keys[i].sealed_pkcs8 = key.sealed_pkcs8;
    }
    // Byte for byte the stored record but for the sealed halves.
    EXPECT_EQ(**moved, encode_record(expected));
    EXPECT_NE(**moved, stored);

    // Same tenant on both sides: every key opens there, under fresh nonces.
    auto again = reseal_for_tenant(db(), master_, "tA", "tA", "example.com");
    ASSERT_TRUE(again && *again);
    // Even with the same tenant the bytes change, because sealing again does not reproduce the old
    // ciphertext.
    EXPECT_NE(**again, stored);

    // A source without a record: none.
    auto none = reseal_for_tenant(db(), master_, "tB", "tA", "example.com");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(DnsKeysStore, ResealRewritesWithDefaultsAndDropsUnknownKeys) {
    // The stored text adds an unknown top-level member and leaves out state, state_since and
    // ds_published.
    StoredKey key = sealed_key(master_, "tA", "z.example", "ksk", test_support::fresh_p256_pkcs8());
    std::string stored = R"({"note":"x","v":1,"keys":[{"role":"ksk","algorithm":13,"created":3,"public":")" +
                         key.public_key + R"(","sealed_pkcs8":")" + key.sealed_pkcs8 + R"("}]})";
    store_.put(Keyspace::dns_key("tA", "z.example"), stored);
    auto moved = reseal_for_tenant(db(), master_, "tA", "tB", "z.example");
    ASSERT_TRUE(moved && *moved) << (moved ? "" : moved.error().display());
    auto out = decode_record(**moved);
    ASSERT_TRUE(out);
    // The output drops "note" and writes the omitted fields with their defaults, so here the
    // re-sealed record differs from the stored one beyond its sealed halves.
    EXPECT_EQ(**moved, R"({"v":1,"keys":[{"role":"ksk","algorithm":13,"created":3,"public":")" + key.public_key +
                           R"(","sealed_pkcs8":")" + out->keys[0].sealed_pkcs8 +
                           R"(","state":"","state_since":0}],"ds_published":[]})");

    // A record with no keys re-seals with nothing to open, gaining only the ds_published default.
    store_.put(Keyspace::dns_key("tA", "empty.example"), R"({"v":1,"keys":[]})");
    auto empty = reseal_for_tenant(db(), master_, "tA", "tB", "empty.example");
    ASSERT_TRUE(empty && *empty);
    EXPECT_EQ(**empty, R"({"v":1,"keys":[],"ds_published":[]})");
}

TEST_F(DnsKeysStore, ResealRefusesKeysItCannotVouchFor) {
    const std::string good = unhex(test_support::kP256Pkcs8);
    const std::string other = test_support::fresh_p256_pkcs8();
    const StoredKey ok = sealed_key(master_, "tA", "z", "ksk", good);
    // Every case that fails to open is matched against this Decrypt message as a prefix.
    const std::string decrypt_text = "AEAD open failed (wrong master key, or a ciphertext moved between slots)";

    // The private half of another key under ok's public text, so it opens and parses but fails the
    // match.
    StoredKey swapped = sealed_key(master_, "tA", "z", "ksk", other, ok.public_key);
    StoredKey spaced = ok;
    // A blank inside the public text: key_status tolerates it, but the exact comparison during
    // reseal refuses it.
    spaced.public_key = ok.public_key.substr(0, 10) + " " + ok.public_key.substr(10);
    // Sealed for tenant tX but stored under tA, so opening with tA's associated data fails.
    StoredKey for_other_tenant = sealed_key(master_, "tX", "z", "zsk", good);
    StoredKey for_other_role = sealed_key(master_, "tA", "z", "zsk", good);
    // Renaming the role after sealing changes the associated data, so the key no longer opens.
    for_other_role.role = "ksk2";
    StoredKey not_base64 = ok;
    // "-" is outside the standard base64 alphabet, so decoding fails before any opening.
    not_base64.sealed_pkcs8 = "AAAA-AAA";
    // An RSA document under ok's public text. It opens, but the P-256 signer refuses it, which
    // gives the "signing failed: " message.
    StoredKey rsa =
        sealed_key(master_, "tA", "z", "zsk", test_support::fresh_pkcs8("RSA", std::size_t{1024}), ok.public_key);
    // A master key from the digit b, not the one that sealed the keys.
    MasterKey wrong = master_of('b');

    struct Case {
        const char* what;
        std::vector<StoredKey> keys;
        const MasterKey& master;
        KeyError::Kind kind;
        std::string text;
    };
    // The two-key cases put ok first, to show that a later failure still returns nothing even
    // though the first key re-sealed.
    const Case cases[] = {
        {"swapped private key",
         {swapped},
         master_,
         KeyError::Kind::Unreadable,
         "ksk public key does not match its private document; refusing to move it"},
        {"public text with a blank",
         {spaced},
         master_,
         KeyError::Kind::Unreadable,
         "ksk public key does not match its private document; refusing to move it"},
        {"sealed for another tenant", {for_other_tenant}, master_, KeyError::Kind::Decrypt, decrypt_text},
        {"sealed for another role", {for_other_role}, master_, KeyError::Kind::Decrypt, decrypt_text},
        {"second key fails after the first re-sealed",
         {ok, for_other_tenant},
         master_,
         KeyError::Kind::Decrypt,
         decrypt_text},
        {"sealed key not base64", {ok, not_base64}, master_, KeyError::Kind::Unreadable, "sealed key is not base64"},
        {"document is not a P-256 key", {rsa}, master_, KeyError::Kind::Unreadable, "signing failed: "},
        {"another master key", {ok}, wrong, KeyError::Kind::Decrypt, decrypt_text},
    };
    // Each case rewrites tA's record, then checks the error kind and message prefix. It also
    // checks that the message holds no PRIVATE text, that tA's record is unchanged and that
    // nothing appeared under tB.
    for (const auto& c : cases) {
        const std::string stored = encode_record(KeyRecord{1, c.keys, {}});
        store_.put(Keyspace::dns_key("tA", "z"), stored);
        auto moved = reseal_for_tenant(db(), c.master, "tA", "tB", "z");
        ASSERT_FALSE(moved) << c.what;
        EXPECT_EQ(moved.error().kind(), c.kind) << c.what;
        EXPECT_TRUE(moved.error().text().starts_with(c.text)) << c.what << ": " << moved.error().text();
        // No private material in the message.
        EXPECT_EQ(moved.error().display().find("PRIVATE"), std::string::npos);
        EXPECT_EQ(store_.get(Keyspace::dns_key("tA", "z")), stored) << c.what;
        EXPECT_FALSE(store_.get(Keyspace::dns_key("tB", "z"))) << c.what;
    }

    // An unreadable record is reported, never treated as absent.
    store_.put(Keyspace::dns_key("tA", "z"), R"({"v":1,"keys":{}})");
    // keys given as an object rather than a list fails decoding and is reported as Unreadable.
    auto moved = reseal_for_tenant(db(), master_, "tA", "tB", "z");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().kind(), KeyError::Kind::Unreadable);
}

}  // namespace
}  // namespace korvel::admin::dnskeys
