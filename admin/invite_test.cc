#include "admin/invite.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "admin/provision.h"
#include "store/keyspace.h"
#include "testing/random_source.h"
#include "testing/store_fixture.h"

namespace korvel::admin {
namespace {

using namespace std::string_literals;
using store::Keyspace;

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string unhex(std::string_view digits) {
    std::string out;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(digits.substr(i, 2)), nullptr, 16));
    }
    return out;
}

invite::CodeHash hash_of(std::string_view bytes32) {
    invite::CodeHash h{};
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<unsigned char>(bytes32[i]);
    return h;
}

// ---- Codes ------------------------------------------------------------------

TEST(InviteCode, RandomBytesMapOntoTheAlphabetModulo31) {
    struct Case {
        std::vector<int> bytes;
        std::string code;
    };
    auto cycle = [](std::vector<int> eight) {
        std::vector<int> all;
        for (int i = 0; i < 4; ++i) all.insert(all.end(), eight.begin(), eight.end());
        return all;
    };
    std::vector<int> first, last;
    for (int i = 0; i < 32; ++i) first.push_back(i);
    for (int i = 224; i < 256; ++i) last.push_back(i);
    // Worked out by hand from the alphabet: byte b gives character b mod 31.
    const Case cases[] = {
        {first, "abcdefgh-jkmnpqrs-tuvwxyz2-3456789a"},
        // 248 to 255 wrap to "a" to "h": no high value is rejected or redrawn.
        {last, "hjkmnpqr-stuvwxyz-23456789-abcdefgh"},
        {cycle({247, 248, 30, 31, 61, 62, 255, 0}), "9a9a9aha-9a9a9aha-9a9a9aha-9a9a9aha"},
    };
    for (const Case& c : cases) {
        std::array<unsigned char, 32> random{};
        for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<unsigned char>(c.bytes[i]);
        EXPECT_EQ(invite::code_from_bytes(random), c.code);
    }
}

TEST(InviteCode, GeneratedCodesAreFourGroupsOfAlphabetCharacters) {
    std::set<std::string> seen;
    std::set<char> used;
    for (int n = 0; n < 500; ++n) {
        const std::string code = invite::generate_code();
        ASSERT_EQ(code.size(), 35u) << code;
        for (std::size_t i = 0; i < code.size(); ++i) {
            if (i == 8 || i == 17 || i == 26) {
                EXPECT_EQ(code[i], '-') << code;
            } else {
                EXPECT_NE(invite::kAlphabet.find(code[i]), std::string_view::npos) << code;
                used.insert(code[i]);
            }
        }
        seen.insert(code);
    }
    EXPECT_EQ(seen.size(), 500u);
    // 16,000 draws reach every one of the 31 characters, and nothing else.
    EXPECT_EQ(used.size(), 31u);
    for (char c : std::string("ilo01")) EXPECT_EQ(used.count(c), 0u) << c;
}


TEST(InviteCodeDeathTest, NoCodeWithoutTheRandomSource) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (!testing::deny_random_source()) std::_Exit(2);
            (void)invite::generate_code();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(101), "random source failed");
}

// ---- Hash, short id and keys ------------------------------------------------------

TEST(InviteCode, HashIsTheLabelledSha256OfTheNormalisedCode) {
    // Expected digests computed independently with Python's hashlib:
    //   hashlib.sha256(b"korvel-invite-code\x00" + normalised).hexdigest()
    // (the same as: printf 'korvel-invite-code\0%s' "$normalised" | sha256sum).
    const std::string k1 = "d8f572aae15e0a515a9bb91cee0696d2ab81032ba223d456e83c8966b295b752";  // "abcdefghjkmnpqrstuvwxyz23456789a"
    const std::string k2 = "6bea5128007a1362364060002d69623213a0d52599f843b0197f2ff850c245fd";  // "k7m2p9qrx4tz8wnbh3jc6dyefsag5uvk"
    const std::string none = "d79e093198be7f6181b4ab7deb7530384ba9d683f15bf8592d677b18b857e84d";  // ""
    struct Case {
        std::string typed;
        std::string digest;
    };
    const Case cases[] = {
        {"abcdefgh-jkmnpqrs-tuvwxyz2-3456789a", k1},
        {"ABCDEFGH-JKMNPQRS-TUVWXYZ2-3456789A", k1},
        {"abcdefghjkmnpqrstuvwxyz23456789a", k1},
        {"  abcdefgh - jkmnpqrs - tuvwxyz2 - 3456789a\n", k1},
        {"abcd.efgh_jkmn/pqrs:tuvw,xyz2!3456789a", k1},
        // Letters and digits of other scripts are dropped like punctuation.
        {"abcd\u00e9efgh-jkmnpqrs-tuvw\u0663xyz2-3456789a\u00c9", k1},
        {"k7m2p9qr-x4tz8wnb-h3jc6dye-fsag5uvk", k2},
        {"K7M2P9QRX4TZ8WNBH3JC6DYEFSAG5UVK", k2},
        {"", none},
        {"- -- \u00e9\u00df\u0663", none},
    };
    for (const Case& c : cases) {
        const invite::CodeHash h = invite::code_hash(c.typed);
        EXPECT_EQ(hex(invite::hash_bytes(h)), c.digest) << c.typed;
        EXPECT_EQ(invite::invite_id(h), c.digest.substr(0, 6)) << c.typed;
    }
}

TEST(InviteCode, ShortIdIsTheFirstThreeHashBytesInLowerHex) {
    const std::string raw = "\x00\x0a\xff"s + std::string(29, '\x11');
    EXPECT_EQ(invite::invite_id(hash_of(raw)), "000aff");
    const std::string key = Keyspace::prov_invite(raw);
    struct Case {
        std::string key;
        std::string id;
    };
    const Case cases[] = {
        {"", ""},
        {"\xab"s, "ab"},
        {"\xab\x01"s, "ab01"},
        {"\x01\x02\x03\x04\x05"s, "010203"},
        {std::string(31, '\x7f') + "\x09", "7f7f7f"},
        {key, "000aff"},
        // The window is the last 32 bytes, whatever comes before them.
        {"anything before" + raw, "000aff"},
    };
    for (const Case& c : cases) EXPECT_EQ(invite::id_from_key(c.key), c.id) << hex(c.key);
}

TEST(InviteKeys, KeyAndPrefixBytes) {
    const std::string raw = unhex("d8f572aae15e0a515a9bb91cee0696d2ab81032ba223d456e83c8966b295b752");
    const std::string key = Keyspace::prov_invite(raw);
    EXPECT_EQ(key, "prov\0invite\0"s + raw);
    EXPECT_EQ(key.size(), 44u);
    EXPECT_EQ(Keyspace::prov_invite_prefix(), "prov\0invite"s);
    EXPECT_EQ(Keyspace::prov_invite_prefix().size(), 11u);
    EXPECT_EQ(Keyspace::prov_invite(invite::hash_bytes(invite::code_hash("abcdefgh-jkmnpqrs-tuvwxyz2-3456789a"))),
              key);
}

// ---- The record ---------------------------------------------------------------------

InviteRecord sample() {
    InviteRecord r;
    r.id = "d8f572";
    r.tenant_id = "t-acme";
    r.domain = "acme.example";
    r.quota_bytes = 1073741824;
    r.expires_at = 1718438400 + 14 * 86400;
    r.max_uses = 5;
    r.used = 2;
    r.note = "for the sales team";
    r.created_at = 1718438400;
    return r;
}

TEST(InviteRecordJson, WriterBytes) {
    InviteRecord never;
    never.created_at = -5;
    InviteRecord odd = sample();
    odd.note = "q\" b\\ \b\t\n\f\r \x01\x1f\x7f \u00e9\u2014/";
    odd.tenant_id = "";
    odd.expires_at = -1;
    odd.quota_bytes = 18446744073709551615u;
    odd.max_uses = 4294967295u;
    struct Case {
        InviteRecord record;
        std::string json;
    };
    const Case cases[] = {
        {sample(),
         R"({"id":"d8f572","tenant_id":"t-acme","domain":"acme.example","quota_bytes":1073741824,)"
         R"("expires_at":1719648000,"max_uses":5,"used":2,"note":"for the sales team","created_at":1718438400})"},
        // Every key is written, also for empty texts, zero counts and no expiry.
        {never,
         R"({"id":"","tenant_id":"","domain":"","quota_bytes":0,"expires_at":null,"max_uses":0,"used":0,)"
         R"("note":"","created_at":-5})"},
        {odd,
         R"({"id":"d8f572","tenant_id":"","domain":"acme.example","quota_bytes":18446744073709551615,)"
         R"("expires_at":-1,"max_uses":4294967295,"used":2,)"
         "\"note\":\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f\x7f \u00e9\u2014/\",\"created_at\":1718438400}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json::encode(c.record), c.json);
        auto back = json::decode<InviteRecord>(c.json);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, c.record);
    }
}

TEST(InviteRecordJson, ReaderObjectAndArrayForms) {
    const std::string full = json::encode(sample());
    const std::string tail = R"("max_uses":5,"used":2,"note":"n","created_at":7)";
    const std::string head = R"("tenant_id":"t","domain":"d","quota_bytes":1,)";
    struct Case {
        std::string stored;
        std::string rewritten;  // empty: refused
    };
    const std::string no_id = R"({"id":"","tenant_id":"t","domain":"d","quota_bytes":1,"expires_at":null,)" + tail + "}";
    const Case cases[] = {
        {full, full},
        {" \n" + full + "\t ", full},
        {"{" + head + tail + "}", no_id},
        {"{" + head + R"("expires_at":null,)" + tail + "}", no_id},
        // Keys in another order, unknown keys with any value skipped.
        {R"({"created_at":7,"note":"n","used":2,"max_uses":5,"quota_bytes":1,"domain":"d","tenant_id":"t",)"
         R"("x":[1,{"y":null}],"z":{"a":[]},"w":1e400})",
         no_id},
        {R"(["d8f572","t","d",1,null,5,2,"n",7])",
         R"({"id":"d8f572","tenant_id":"t","domain":"d","quota_bytes":1,"expires_at":null,)" + tail + "}"},
        {R"(["","t","d",1,-9,5,2,"n",7])",
         R"({"id":"","tenant_id":"t","domain":"d","quota_bytes":1,"expires_at":-9,)" + tail + "}"},
        // Refused:
        {R"({"id":"x","tenant_id":"t","domain":"d","quota_bytes":1,"max_uses":5,"used":2,"created_at":7})", ""},
        {"{" + head + R"("max_uses":4294967296,"used":2,"note":"n","created_at":7})", ""},
        {R"({"tenant_id":"t","domain":"d","quota_bytes":-1,)" + tail + "}", ""},
        {R"({"tenant_id":"t","domain":"d","quota_bytes":18446744073709551616,)" + tail + "}", ""},
        {"{" + head + R"("max_uses":5,"used":1.0,"note":"n","created_at":7})", ""},
        {"{" + head + R"("max_uses":5,"used":1e0,"note":"n","created_at":7})", ""},
        {"{" + head + R"("max_uses":5,"used":"2","note":"n","created_at":7})", ""},
        {"{" + head + R"("max_uses":5,"used":null,"note":"n","created_at":7})", ""},
        {"{" + head + R"("expires_at":"1",)" + tail + "}", ""},
        {"{" + head + R"("expires_at":9223372036854775808,)" + tail + "}", ""},
        {"{" + head + R"("max_uses":5,"used":2,"note":"n","created_at":9223372036854775808})", ""},
        {"{" + head + R"("max_uses":5,"used":2,"note":7,"created_at":7})", ""},
        {R"({"domain":"a",)" + head + tail + "}", ""},
        {R"(["","t","d",1,null,5,2,"n"])", ""},
        {R"(["","t","d",1,null,5,2,"n",7,8])", ""},
        {R"(["","t","d",1,5,2,"n",7])", ""},
        {full + " {}", ""},
        {"\"d8f572\"", ""},
        {"null", ""},
        {"7", ""},
        {"true", ""},
        {"", ""},
        {"not json", ""},
        {"{\"tenant_id\":\"\xff\",\"domain\":\"d\",\"quota_bytes\":1," + tail + "}", ""},
    };
    for (const Case& c : cases) {
        auto r = json::decode<InviteRecord>(c.stored);
        if (c.rewritten.empty()) {
            EXPECT_FALSE(r) << c.stored;
        } else {
            ASSERT_TRUE(r) << c.stored << ": " << r.error().message();
            EXPECT_EQ(json::encode(*r), c.rewritten) << c.stored;
        }
    }
}

TEST(InviteRecordDebug, OneFieldALine) {
    InviteRecord never = sample();
    never.expires_at.reset();
    never.note = "it's \"x\"\t\\ \u00e9\x01\u200b";
    struct Case {
        InviteRecord record;
        std::string text;
    };
    const Case cases[] = {
        {sample(),
         "InviteRecord {\n"
         "    id: \"d8f572\",\n"
         "    tenant_id: \"t-acme\",\n"
         "    domain: \"acme.example\",\n"
         "    quota_bytes: 1073741824,\n"
         "    expires_at: Some(\n"
         "        1719648000,\n"
         "    ),\n"
         "    max_uses: 5,\n"
         "    used: 2,\n"
         "    note: \"for the sales team\",\n"
         "    created_at: 1718438400,\n"
         "}"},
        {never,
         "InviteRecord {\n"
         "    id: \"d8f572\",\n"
         "    tenant_id: \"t-acme\",\n"
         "    domain: \"acme.example\",\n"
         "    quota_bytes: 1073741824,\n"
         "    expires_at: None,\n"
         "    max_uses: 5,\n"
         "    used: 2,\n"
         "    note: \"it's \\\"x\\\"\\t\\\\ \u00e9\\u{1}\\u{200b}\",\n"
         "    created_at: 1718438400,\n"
         "}"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.record.debug(), c.text);
    InviteRecord negative;
    negative.expires_at = -3;
    negative.created_at = -4;
    EXPECT_NE(negative.debug().find("    expires_at: Some(\n        -3,\n    ),\n"), std::string::npos);
    EXPECT_NE(negative.debug().find("    created_at: -4,\n}"), std::string::npos);
}

TEST(InviteRecordRow, IdFromTheKeyOnlyWhenTheStoredOneIsEmpty) {
    const std::string raw = "\x00\x0a\xff"s + std::string(29, '\x22');
    const std::string key = Keyspace::prov_invite(raw);
    InviteRecord with_id = sample();
    InviteRecord without_id = sample();
    without_id.id = "";

    EXPECT_EQ(invite::record_from_row(key, "not json"), std::nullopt);
    EXPECT_EQ(invite::record_from_row(key, ""), std::nullopt);
    auto derived = invite::record_from_row(key, json::encode(without_id));
    ASSERT_TRUE(derived);
    EXPECT_EQ(derived->id, "000aff");
    auto kept = invite::record_from_row(key, json::encode(with_id));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->id, "d8f572");

    // Revoke-by-id's reading gives the same id row after row, without the
    // record; a row that does not read carries none.
    invite::RowId row_id;
    EXPECT_EQ(row_id.read(key, json::encode(with_id)), "d8f572");
    EXPECT_EQ(row_id.read(key, json::encode(without_id)), "000aff");
    EXPECT_EQ(row_id.read(key, "not json"), std::nullopt);
    EXPECT_EQ(row_id.read(key, R"({"id":"abc"})"), std::nullopt);  // fields missing
    EXPECT_EQ(row_id.read(key, json::encode(with_id)), "d8f572");
}

// ---- Store operations -------------------------------------------------------------------

// A record stored under a hash whose first bytes are `id_hex` (then `fill`).
std::string put_raw(testing::FreshStore& store, std::string_view id_hex, char fill, const InviteRecord& record) {
    const std::string key = Keyspace::prov_invite(unhex(id_hex) + std::string(32 - id_hex.size() / 2, fill));
    store.put(key, json::encode(record));
    return key;
}

InviteRecord with_id(std::string id, std::string note = "") {
    InviteRecord r = sample();
    r.id = std::move(id);
    r.note = std::move(note);
    return r;
}

TEST(InviteStore, CreateStoresTheRecordUnderTheCodeHash) {
    testing::FreshStore store;
    const ProvisionRegistry registry(store.db());
    InviteRecord record = sample();
    record.id = "ignored";
    record.used = 9;  // stored as given, even above max_uses
    auto code = registry.create_invite(record);
    ASSERT_TRUE(code) << code.error().debug();
    const invite::CodeHash h = invite::code_hash(*code);
    record.id = invite::invite_id(h);
    const auto rows = store.dump();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].key, Keyspace::prov_invite(invite::hash_bytes(h)));
    EXPECT_EQ(rows[0].value, json::encode(record));

    // Found again by the code however it is typed.
    std::string typed;
    for (char c : *code) {
        if (c != '-') typed += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        if (typed.size() % 5 == 4) typed += ' ';
    }
    auto got = registry.get_invite(typed);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, record);
}

TEST(InviteStore, CreateRefusesATextThatIsNotUtf8AndWritesNothing) {
    testing::FreshStore store;
    const ProvisionRegistry registry(store.db());
    InviteRecord record = sample();
    record.note = "\xff";
    auto code = registry.create_invite(record);
    ASSERT_FALSE(code);
    EXPECT_NE(code.error().get_if<AdminError::Invalid>(), nullptr) << code.error().debug();
    EXPECT_TRUE(store.dump().empty());
}

TEST(InviteStore, GetGivesTheStoredIdAndNoneForUnreadableRows) {
    testing::FreshStore store;
    const ProvisionRegistry registry(store.db());
    const std::string code = "abcdefgh-jkmnpqrs-tuvwxyz2-3456789a";
    const std::string key = Keyspace::prov_invite(invite::hash_bytes(invite::code_hash(code)));
    EXPECT_EQ(registry.get_invite(code).value(), std::nullopt);
    store.put(key, json::encode(with_id("")));
    EXPECT_EQ(registry.get_invite(code).value(), with_id(""));
    store.put(key, "{broken");
    EXPECT_EQ(registry.get_invite(code).value(), std::nullopt);
}

TEST(InviteStore, ListInKeyOrderSkippingUnreadableRows) {
    testing::FreshStore store;
    const ProvisionRegistry registry(store.db());
    EXPECT_TRUE(registry.list_invites().value().empty());

    put_raw(store, "ff0000", '\x01', with_id("ff0000", "last"));
    put_raw(store, "00aa00", '\x01', with_id("", "empty id"));
    put_raw(store, "123456", '\x01', with_id("abcdef", "other id"));
    store.put(Keyspace::prov_invite(unhex("777777") + std::string(29, '\x01')), "not an invite");
    // Keys beside the range, and one inside it that is not an invite key: it
    // is read like one, its id the hex of its first bytes (it is shorter than
    // 32 bytes), and sorts after every "prov" 00 "invite" 00 key.
    store.put("prov\0invitd\xff"s, json::encode(sample()));
    store.put("prov\0invitf"s, json::encode(sample()));
    store.put("prov\0invitex"s, json::encode(with_id("", "odd key")));

    auto listed = registry.list_invites();
    ASSERT_TRUE(listed) << listed.error().debug();
    std::vector<std::string> seen;
    for (const InviteRecord& r : *listed) seen.push_back(r.id + " " + r.note);
    EXPECT_EQ(seen, (std::vector<std::string>{"00aa00 empty id", "abcdef other id", "ff0000 last", "70726f odd key"}));
}

TEST(InviteStore, RevokeByCode) {
    testing::FreshStore store;
    const ProvisionRegistry registry(store.db());
    const std::string code = "k7m2p9qr-x4tz8wnb-h3jc6dye-fsag5uvk";
    const std::string key = Keyspace::prov_invite(invite::hash_bytes(invite::code_hash(code)));
    store.put(key, json::encode(sample()));
    EXPECT_EQ(registry.revoke_invite("K7M2 P9QR X4TZ 8WNB H3JC 6DYE FSAG 5UVK").value(), true);
    EXPECT_EQ(store.get(key), std::nullopt);
    EXPECT_EQ(registry.revoke_invite(code).value(), false);
    // Bytes that do not read as an invite still count, and are cleared.
    store.put(key, "garbage");
    EXPECT_EQ(registry.revoke_invite(code).value(), true);
    EXPECT_EQ(store.get(key), std::nullopt);
}

TEST(InviteStore, RevokeByIdMatchesTheIdAsListed) {
    struct Case {
        const char* name;
        std::string stored_id;  // the record's own id ("" takes the key's)
        std::string typed;
        bool revoked;
    };
    const Case cases[] = {
        {"stored id", "a1b2c3", "a1b2c3", true},
        {"typed with blanks and upper case", "a1b2c3", " \tA1B2C3\u3000", true},
        {"empty stored id, the key's", "", "c0ffee", true},
        {"the key's id when a stored one differs", "a1b2c3", "c0ffee", false},
        {"a stored id in upper case never matches", "A1B2C3", "a1b2c3", false},
        {"a stored id in upper case, typed so", "A1B2C3", "A1B2C3", false},
        {"a prefix is not the id", "a1b2c3", "a1b2", false},
        {"nothing typed", "a1b2c3", " ", false},
    };
    for (const Case& c : cases) {
        testing::FreshStore store;
        const ProvisionRegistry registry(store.db());
        const std::string key = put_raw(store, "c0ffee", '\x05', with_id(c.stored_id));
        auto revoked = registry.revoke_invite_by_id(c.typed);
        ASSERT_TRUE(revoked) << c.name;
        EXPECT_EQ(*revoked, c.revoked) << c.name;
        EXPECT_EQ(store.get(key).has_value(), !c.revoked) << c.name;
    }
}

TEST(InviteStore, RevokeByIdTakesTheFirstOfSeveralInKeyOrder) {
    testing::FreshStore store;
    const ProvisionRegistry registry(store.db());
    EXPECT_EQ(registry.revoke_invite_by_id("abcdef").value(), false);
    const std::string second = put_raw(store, "abcdef", '\x09', with_id("", "second"));
    const std::string first = put_raw(store, "abcdef", '\x02', with_id("abcdef", "first"));
    const std::string unreadable = Keyspace::prov_invite(unhex("abcdef") + std::string(29, '\x00'));
    store.put(unreadable, "[]");
    EXPECT_EQ(registry.revoke_invite_by_id("abcdef").value(), true);
    EXPECT_EQ(store.get(first), std::nullopt);
    EXPECT_TRUE(store.get(second));
    EXPECT_EQ(registry.revoke_invite_by_id("abcdef").value(), true);
    EXPECT_EQ(store.get(second), std::nullopt);
    EXPECT_EQ(registry.revoke_invite_by_id("abcdef").value(), false);
    EXPECT_EQ(store.get(unreadable), "[]");
}

TEST(InviteStore, ClearingReChecksWhatTheSearchFound) {
    // Between the search and the clearing transaction another writer may
    // remove the invite or put another in its place: neither is revoked.
    struct Case {
        const char* name;
        std::optional<std::string> meanwhile;  // none: the invite is gone
        bool revoked;
    };
    const Case cases[] = {
        {"unchanged", json::encode(with_id("c0ffee")), true},
        {"removed", std::nullopt, false},
        {"now carries another id", json::encode(with_id("beef00")), false},
        {"now unreadable", "{", false},
        {"used once more, same id", json::encode(with_id("c0ffee", "used")), true},
    };
    for (const Case& c : cases) {
        testing::FreshStore store;
        const std::string key = put_raw(store, "c0ffee", '\x05', with_id("c0ffee"));
        auto found = invite::find_by_id(*store.db(), "c0ffee");
        ASSERT_TRUE(found && *found == key) << c.name;
        if (c.meanwhile) {
            store.put(key, *c.meanwhile);
        } else {
            store.erase(key);
        }
        auto cleared = invite::clear_if_id(*store.db(), key, "c0ffee");
        ASSERT_TRUE(cleared) << c.name;
        EXPECT_EQ(*cleared, c.revoked) << c.name;
        EXPECT_EQ(store.get(key).has_value(), c.meanwhile.has_value() && !c.revoked) << c.name;
    }
}

TEST(InviteStore, RevocationsReportTheTruthUnderUnknownCommitResults) {
    // A commit that is applied but reported as unknown is retried: the retry
    // finds the invite gone, and that is still this run's revocation. One
    // that is not applied is retried and clears it then. Either way the
    // answer is true and the invite is gone; an absent invite stays false.
    for (const char* faults : {"unknown_applied=0.5", "unknown_unapplied=0.5",
                               "unknown_applied=0.3,unknown_unapplied=0.3,conflict=0.2"}) {
        for (unsigned long seed = 1; seed <= 12; ++seed) {
            testing::FreshStore store;
            const ProvisionRegistry registry(store.db_with_faults(faults, seed));
            const std::string code = "abcdefgh-jkmnpqrs-tuvwxyz2-3456789a";
            const std::string by_code = Keyspace::prov_invite(invite::hash_bytes(invite::code_hash(code)));
            const std::string by_id = put_raw(store, "c0ffee", '\x05', with_id("c0ffee"));
            store.put(by_code, json::encode(sample()));

            EXPECT_EQ(registry.revoke_invite(code).value(), true) << faults << " seed " << seed;
            EXPECT_EQ(registry.revoke_invite_by_id("c0ffee").value(), true) << faults << " seed " << seed;
            EXPECT_EQ(store.get(by_code), std::nullopt);
            EXPECT_EQ(store.get(by_id), std::nullopt);
            EXPECT_EQ(registry.revoke_invite(code).value(), false) << faults << " seed " << seed;
            EXPECT_EQ(registry.revoke_invite_by_id("c0ffee").value(), false) << faults << " seed " << seed;
        }
    }
}

}  // namespace
}  // namespace korvel::admin
