/*
 * Tests the DKIM key rotation engine, from the pure planner up to the stored record. plan_rotate
 * picks at most one step from the keys' states, times and policy, and apply_rotate applies that
 * step to a key list. settle_rotation repeats the decision against the record a transaction read.
 * advance_rotation runs the cycle against a fresh store, minting and sealing new keys under a
 * master key. The helpers build keys with fixed halves, and sealed_key keeps one real sealed half
 * per selector for all tests.
 */
#include "admin/dkimrotate.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <ostream>

#include "dns/dnssec.h"
#include "store/keyspace.h"
#include "testing/store_fixture.h"

namespace korvel::admin {
// Keys and steps in failure messages: their stored JSON and debug forms.
void PrintTo(const StoredDkimKey& key, std::ostream* os) {
    *os << json::encode(key);
}
void PrintTo(const RotateStep& step, std::ostream* os) {
    *os << step.debug();
}

namespace dkimkeys {
namespace {

// The largest time and policy value; the saturation cases add to it and expect it back as a cap
// instead of a wrapped sum.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Every key gets the same placeholder public and sealed halves, so two calls with equal arguments
// compare equal; state_since defaults to 0, which the planner treats as holding from created.
StoredDkimKey key(std::string selector, std::string state, std::uint64_t created, std::uint64_t state_since = 0) {
    return StoredDkimKey{.selector = std::move(selector),
                         .algorithm = "rsa-sha256",
                         .created = created,
                         .state = std::move(state),
                         .state_since = state_since,
                         .public_spki = "PUB",
                         .sealed_pkcs8_pem = "SEALED"};
}

// Turns a plan result into one string so success and failure compare in one assertion: the step's
// debug form, or "error " followed by the error's debug form.
std::string shown(const std::expected<RotateStep, KeyError>& step) {
    return step ? step->debug() : "error " + step.error().debug();
}

TEST(RotateStep, DebugFormNamesTheStep) {
    EXPECT_EQ(RotateStep::pre_publish().debug(), "PrePublish");
    EXPECT_EQ(RotateStep::switch_keys().debug(), "Switch");
    EXPECT_EQ(RotateStep::retire().debug(), "Retire");
    // Only Nothing carries text, and its reason is quoted with inner quotes escaped.
    EXPECT_EQ(RotateStep::nothing("a \"b\"").debug(), R"(Nothing("a \"b\""))");
}

// Unless a case says otherwise, lifetime is 1000 and hold is 50. An active key is due at created
// plus lifetime (100 + 1000 = 1100). A published or retiring key is due at state_since plus hold,
// or at created plus hold when state_since is 0 (1100 + 50 = 1150).
TEST(PlanRotate, DecidesFromStatesTimesAndPolicy) {
    const RotatePolicy policy{.lifetime_secs = 1000, .hold_secs = 50};
    struct Case {
        const char* what;
        std::vector<StoredDkimKey> keys;
        std::uint64_t now;
        RotatePolicy policy;
        std::string expected;  // the step's debug form, or "error " and the error's
    };
    // The cases fix the order of checks. A published key still holding is reported first. Once it
    // is due, a retiring key still holding blocks the switch, and a retiring key that is due is
    // retired before any switch. A valid record has exactly one active key and at most one
    // published and one retiring key, with states matched byte for byte.
    const Case cases[] = {
        {"active, within its lifetime",
         {key("zd1", "active", 100)},
         1099,
         policy,
         R"(Nothing("selector zd1 within lifetime until 1100"))"},
        {"active, due exactly at the end of its lifetime", {key("zd1", "active", 100)}, 1100, policy, "PrePublish"},
        {"active, long overdue", {key("zd1", "active", 100)}, 999999, policy, "PrePublish"},
        {"an empty state is active", {key("zd1", "", 100)}, 1100, policy, "PrePublish"},
        {"the lifetime counts from created, never from state_since",
         {key("zd1", "active", 100, 900)},
         1100,
         policy,
         "PrePublish"},
        {"published, holding",
         {key("zd1", "active", 100), key("zd2", "published", 1100, 1200)},
         1249,
         policy,
         R"(Nothing("incoming selector zd2 published, holding until 1250"))"},
        {"published, due at the end of the hold",
         {key("zd1", "active", 100), key("zd2", "published", 1100, 1200)},
         1250,
         policy,
         "Switch"},
        {"published with state_since 0 holds from created",
         {key("zd1", "active", 100), key("zd2", "published", 1100, 0)},
         1149,
         policy,
         R"(Nothing("incoming selector zd2 published, holding until 1150"))"},
        {"retiring, holding",
         {key("zd1", "retiring", 100, 1300), key("zd2", "active", 1100, 1300)},
         1349,
         policy,
         R"(Nothing("outgoing selector zd1 retiring, holding until 1350"))"},
        {"retiring, due",
         {key("zd1", "retiring", 100, 1300), key("zd2", "active", 1100, 1300)},
         1350,
         policy,
         "Retire"},
        {"retiring with state_since 0 holds from created",
         {key("zd1", "retiring", 100, 0), key("zd2", "active", 1100, 1300)},
         150,
         policy,
         "Retire"},
        {"published and retiring: the published key decides",
         {key("zd1", "retiring", 100, 0), key("zd2", "active", 1100), key("zd3", "published", 2000, 2000)},
         2010,
         policy,
         R"(Nothing("incoming selector zd3 published, holding until 2050"))"},
        {"published and retiring, both due: the retiring key goes before the switch",
         {key("zd1", "retiring", 100, 0), key("zd2", "active", 1100), key("zd3", "published", 2000, 2000)},
         2050,
         policy,
         "Retire"},
        {"published due, retiring still held: no switch onto a second retiring key",
         {key("zd1", "retiring", 100, 2040), key("zd2", "active", 1100), key("zd3", "published", 2000, 2000)},
         2050,
         policy,
         R"(Nothing("outgoing selector zd1 retiring, holding until 2090"))"},
        {"keys of other states are ignored",
         {key("old", "revoked", 1), key("zd1", "active", 100), key("x", "Published", 1), key("y", "RETIRING", 1)},
         500,
         policy,
         R"(Nothing("selector zd1 within lifetime until 1100"))"},
        {"a zero hold switches at once",
         {key("zd1", "active", 100), key("zd2", "published", 1100, 1100)},
         1100,
         {.lifetime_secs = 1000, .hold_secs = 0},
         "Switch"},
        {"a zero hold retires at once",
         {key("zd1", "retiring", 100, 1100), key("zd2", "active", 1100, 1100)},
         1100,
         {.lifetime_secs = 1000, .hold_secs = 0},
         "Retire"},
        {"a zero lifetime pre-publishes at once",
         {key("zd1", "active", 100)},
         100,
         {.lifetime_secs = 0, .hold_secs = 50},
         "PrePublish"},
        {"a lifetime past the end of time saturates",
         {key("zd1", "active", 100)},
         kMax - 1,
         {.lifetime_secs = kMax, .hold_secs = 50},
         R"(Nothing("selector zd1 within lifetime until 18446744073709551615"))"},
        {"a saturated lifetime is reached at the last second",
         {key("zd1", "active", 100)},
         kMax,
         {.lifetime_secs = kMax, .hold_secs = 50},
         "PrePublish"},
        {"a hold past the end of time saturates",
         {key("zd1", "active", 100), key("zd2", "published", 5, 7)},
         kMax - 1,
         {.lifetime_secs = 1000, .hold_secs = kMax - 3},
         R"(Nothing("incoming selector zd2 published, holding until 18446744073709551615"))"},
        {"no key at all",
         {},
         0,
         policy,
         R"(error Unreadable("dkim key states out of shape: 0 active, 0 published, 0 retiring"))"},
        {"two active keys, one of them with an empty state",
         {key("zd1", "active", 100), key("zd2", "", 100)},
         5000,
         policy,
         R"(error Unreadable("dkim key states out of shape: 2 active, 0 published, 0 retiring"))"},
        {"no active key",
         {key("zd1", "published", 100), key("zd2", "retiring", 100)},
         5000,
         policy,
         R"(error Unreadable("dkim key states out of shape: 0 active, 1 published, 1 retiring"))"},
        {"states are compared byte for byte",
         {key("zd1", "Active", 100)},
         5000,
         policy,
         R"(error Unreadable("dkim key states out of shape: 0 active, 0 published, 0 retiring"))"},
        {"two published keys",
         {key("zd1", "active", 100), key("zd2", "published", 100), key("zd3", "published", 100)},
         5000,
         policy,
         R"(error Unreadable("dkim key states out of shape: 1 active, 2 published, 0 retiring"))"},
        {"two retiring keys",
         {key("zd1", "active", 100), key("zd2", "retiring", 100), key("zd3", "retiring", 100)},
         5000,
         policy,
         R"(error Unreadable("dkim key states out of shape: 1 active, 0 published, 2 retiring"))"},
    };
    // The cases share one assertion, so c.what names the case that failed.
    for (const Case& c : cases) {
        EXPECT_EQ(shown(plan_rotate(c.keys, c.now, c.policy)), c.expected) << c.what;
    }
}

TEST(ApplyRotate, ChangesOnlyWhatTheStepNames) {
    const StoredDkimKey minted = key("zd9", "published", 700, 700);
    // The start list holds an empty-state active key, a key in a state the engine ignores, and a
    // published key, so each step shows what it leaves alone.
    const std::vector<StoredDkimKey> start = {key("zd1", "", 100, 0), key("odd", "revoked", 5),
                                              key("zd2", "published", 600, 600)};

    auto keys = start;
    // Nothing leaves the list untouched even when a minted key is offered.
    apply_rotate(keys, RotateStep::nothing("x"), 800, minted);
    EXPECT_EQ(keys, start) << "Nothing drops the minted key";

    keys = start;
    apply_rotate(keys, RotateStep::pre_publish(), 800, std::nullopt);
    EXPECT_EQ(keys, start) << "PrePublish without a key changes nothing";

    keys = {key("zd1", "active", 100)};
    apply_rotate(keys, RotateStep::pre_publish(), 800, minted);
    EXPECT_EQ(keys, (std::vector{key("zd1", "active", 100), minted})) << "the new key goes last";

    keys = start;
    // Switch stamps now (800) as state_since on both moved keys and keeps their created times and
    // positions; the minted key is not used.
    apply_rotate(keys, RotateStep::switch_keys(), 800, minted);
    EXPECT_EQ(keys,
              (std::vector{key("zd1", "retiring", 100, 800), key("odd", "revoked", 5), key("zd2", "active", 600, 800)}))
        << "an empty state counts as active and is stored as retiring";

    keys = {key("zd1", "retiring", 100, 800), key("odd", "revoked", 5), key("zd2", "active", 600, 800)};
    // Retire leaves the surviving key's state_since at 800, not the retire time of 900.
    apply_rotate(keys, RotateStep::retire(), 900, minted);
    EXPECT_EQ(keys, (std::vector{key("odd", "revoked", 5), key("zd2", "active", 600, 800)}))
        << "only the retiring key goes; the rest keep their order";
}

// Only "zd" followed by decimal digits counts, and leading zeros are accepted (zd010 is 10, zd007
// is 7). Forms such as zd-3, zd++5, ZD5, zd5a, "zd 5", or a number above 4294967295 are skipped.
// With nothing counted, the result is zd1.
TEST(NextSelector, CountsPastTheLargestZdNumber) {
    struct Case {
        std::vector<std::string> selectors;
        std::string next;
    };
    // The expected values include the wrap at the top: after zd4294967295 comes zd0, and after zd0
    // comes zd1.
    const Case cases[] = {
        {{}, "zd1"},
        {{"default", "zd"}, "zd1"},
        {{"zd1"}, "zd2"},
        {{"zd7", "zd+9", "zd010"}, "zd11"},
        {{"zd007"}, "zd8"},
        {{"zd3", "zd2"}, "zd4"},
        {{"zd+", "zd-", "zd-3", "ZD5", "zd5a", "zd 5", "zd++5", "zd4294967296", "s1"}, "zd1"},
        {{"zd2", "zd99999999999999999999"}, "zd3"},
        {{"zd4294967294"}, "zd4294967295"},
        {{"zd4294967295"}, "zd0"},
        {{"zd0"}, "zd1"},
    };
    for (const Case& c : cases) {
        std::vector<StoredDkimKey> keys;
        // State and times do not matter to next_selector, so every key is simply active.
        for (const std::string& s : c.selectors) keys.push_back(key(s, "active", 1));
        EXPECT_EQ(next_selector(keys), c.next) << ::testing::PrintToString(c.selectors);
    }
}

// A whole rotation walked through time with the pure steps: each due call
// takes exactly one step, and the new key's lifetime runs from its creation.
TEST(PlanRotate, WalksAWholeRotation) {
    // Small numbers keep the walk readable: zd1 is due at 1000 + 100 = 1100, and each hold lasts
    // 10 seconds.
    const RotatePolicy policy{.lifetime_secs = 100, .hold_secs = 10};
    std::vector<StoredDkimKey> keys = {key("zd1", "active", 1000, 1000)};
    // Each tick plans one step, mints a published key only for PrePublish (next selector, created
    // and state_since both now), applies the step and returns its debug form.
    auto tick = [&](std::uint64_t now) {
        auto step = plan_rotate(keys, now, policy);
        EXPECT_TRUE(step) << now;
        if (!step) return std::string("error");
        std::optional<StoredDkimKey> minted;
        if (step->kind == RotateStep::Kind::PrePublish) minted = key(next_selector(keys), "published", now, now);
        apply_rotate(keys, *step, now, std::move(minted));
        return step->debug();
    };
    EXPECT_EQ(tick(1099), R"(Nothing("selector zd1 within lifetime until 1100"))");
    EXPECT_EQ(tick(1100), "PrePublish");
    EXPECT_EQ(keys, (std::vector{key("zd1", "active", 1000, 1000), key("zd2", "published", 1100, 1100)}));
    EXPECT_EQ(tick(1109), R"(Nothing("incoming selector zd2 published, holding until 1110"))");
    // zd2's hold ended at 1110, but at 5000 only the switch happens, and both keys' state_since
    // becomes 5000.
    EXPECT_EQ(tick(5000), "Switch") << "one step per call however late";
    EXPECT_EQ(keys, (std::vector{key("zd1", "retiring", 1000, 5000), key("zd2", "active", 1100, 5000)}));
    // The retiring hold counts from the switch time, 5000 + 10 = 5010, not from zd1's creation.
    EXPECT_EQ(tick(5009), R"(Nothing("outgoing selector zd1 retiring, holding until 5010"))");
    EXPECT_EQ(tick(5010), "Retire");
    EXPECT_EQ(keys, (std::vector{key("zd2", "active", 1100, 5000)}));
    // zd2 was created at 1100, so its lifetime has long run out.
    EXPECT_EQ(tick(5011), "PrePublish");
    // next_selector counts from the keys left, so after zd1 is gone it still goes past zd2 to zd3.
    EXPECT_EQ(keys.back().selector, "zd3");
}

// Every case runs at now 5000 with lifetime 1000 and hold 50. stored is the bytes the transaction
// saw, or nullopt if there was no record. write is the record to commit, or nullopt for no write.
// A missing, unreadable or malformed record yields Nothing and no write, not an error.
TEST(SettleRotation, DecidesFromTheRecordTheTransactionRead) {
    const RotatePolicy policy{.lifetime_secs = 1000, .hold_secs = 50};
    const StoredDkimKey minted = key("zd2", "published", 5000, 5000);
    // The version-1 case needs this key, because a record holding only "s1" has no zd number, so
    // its next selector is zd1, not zd2.
    const StoredDkimKey first_minted = key("zd1", "published", 5000, 5000);
    const std::string active_only = encode_keys({key("zd1", "active", 100, 100)});
    const std::string with_published = encode_keys({key("zd1", "active", 100, 100), key("zd2", "published", 10)});
    const std::string with_retiring = encode_keys({key("zd1", "retiring", 100, 10), key("zd2", "active", 10, 10)});
    // Expected when a PrePublish is due but no minted key was given, or the record already uses
    // the minted selector or a later zd number.
    const std::string run_again = R"(Nothing("the record changed while this tick ran; run tick again"))";
    struct Case {
        const char* what;
        std::optional<std::string> stored;
        std::optional<StoredDkimKey> minted;
        std::string step;
        std::optional<std::string> write;
    };
    const Case cases[] = {
        {"vanished", std::nullopt, minted, R"(Nothing("record vanished"))", std::nullopt},
        {"unreadable", R"({"v":2})", minted, R"(Nothing("record unreadable"))", std::nullopt},
        {"out of shape", encode_keys({key("zd1", "active", 1), key("zd2", "", 1)}), minted,
         R"(Nothing("record out of shape"))", std::nullopt},
        {"nothing due any more", encode_keys({key("zd1", "active", 4500)}), minted,
         R"(Nothing("selector zd1 within lifetime until 5500"))", std::nullopt},
        {"pre-publish with the minted key", active_only, minted, "PrePublish",
         encode_keys({key("zd1", "active", 100, 100), minted})},
        {"pre-publish with no key minted", active_only, std::nullopt, run_again, std::nullopt},
        {"the minted key's selector is taken meanwhile", encode_keys({key("zd2", "active", 100, 100)}), minted,
         run_again, std::nullopt},
        {"switch drops a minted key", with_published, minted, "Switch",
         encode_keys({key("zd1", "retiring", 100, 5000), key("zd2", "active", 10, 5000)})},
        {"retire", with_retiring, std::nullopt, "Retire", encode_keys({key("zd2", "active", 10, 10)})},
        // A selector that was published and retired never comes back with
        // another key: the record moved past the minted one.
        {"the record rotated past the minted key's selector", encode_keys({key("zd3", "active", 100, 100)}), minted,
         run_again, std::nullopt},
        {"a version-1 record is written back as version 2",
         R"({"v":1,"selector":"s1","created":100,"public_spki":"P","sealed_pkcs8_pem":"S"})", first_minted,
         "PrePublish",
         R"({"v":2,"keys":[{"selector":"s1","algorithm":"rsa-sha256","created":100,"state":"active",)"
         R"("state_since":100,"public_spki":"P","sealed_pkcs8_pem":"S"},{"selector":"zd1","algorithm":"rsa-sha256",)"
         R"("created":5000,"state":"published","state_since":5000,"public_spki":"PUB","sealed_pkcs8_pem":"SEALED"}]})"},
    };
    // Both the step and the write are checked, so a case cannot pass by reporting the right step
    // while writing the wrong record.
    for (const Case& c : cases) {
        Settled settled = settle_rotation(c.stored, 5000, policy, c.minted);
        EXPECT_EQ(settled.step.debug(), c.step) << c.what;
        EXPECT_EQ(settled.write, c.write) << c.what;
    }
}

const MasterKey& test_master() {
    // Every test shares this one master key, built once from a fixed hex string; the dereference
    // relies on from_hex succeeding.
    static const MasterKey master = *MasterKey::from_hex(std::string(64, '5'));
    return master;
}

// key() with a private half that opens under test_master() in its slot of
// t1's example.com; sealed once per selector, so that equal keys compare
// equal.
StoredDkimKey sealed_key(const std::string& selector, std::string state, std::uint64_t created,
                         std::uint64_t state_since = 0) {
    // The cache is static and keyed by selector alone, so a selector always gets the same sealed
    // half, bound to tenant t1 and zone example.com, whatever state or times are asked for.
    static std::map<std::string, std::string> sealed;
    auto found = sealed.find(selector);
    if (found == sealed.end()) {
        auto blob = test_master().seal(aad_for("t1", "example.com", selector), "PEM of " + selector);
        // If sealing fails, the failure is reported here, and the base64 of an empty blob is
        // cached in its place.
        EXPECT_TRUE(blob);
        found = sealed.emplace(selector, dnssec::b64(blob.value_or(""))).first;
    }
    StoredDkimKey k = key(selector, std::move(state), created, state_since);
    // Only the sealed half changes; the public half stays the shared placeholder from key().
    k.sealed_pkcs8_pem = found->second;
    return k;
}

// Each test gets a fresh store. key_ is the one record that holds all DKIM keys of t1's
// example.com; advance writes it through the database, and stored() reads it back.
class AdvanceRotation : public ::testing::Test {
protected:
    testing::FreshStore store_;
    const MasterKey& master_ = test_master();
    const std::string key_ = store::Keyspace::dkim_key("t1", "example.com");

    // The default policy used here gives a lifetime of 7776000 seconds and a hold of 7200, as the
    // expected messages below show (7776100 − 100, 7783300 − 7776100).
    std::expected<RotateStep, KeyError> advance(fdb::Database& db, std::uint64_t now, RotatePolicy policy = {}) {
        return advance_rotation(db, master_, "t1", "example.com", policy, now);
    }
    // A missing or undecodable record fails the test and is returned as an empty list, so the
    // comparisons that follow still run.
    std::vector<StoredDkimKey> stored() {
        auto bytes = store_.get(key_);
        EXPECT_TRUE(bytes);
        auto keys = decode_keys(bytes.value_or(""));
        EXPECT_TRUE(keys);
        return keys.value_or(std::vector<StoredDkimKey>());
    }
};

// With no record at all, advance_rotation returns Nothing and never mints a first key. Each case
// then stores a record, advances at 200, and expects the stored bytes unchanged, whether the
// result is an error or Nothing.
TEST_F(AdvanceRotation, RefusesOrSkipsWithoutWriting) {
    auto none = advance(*store_.db(), 1);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->debug(), R"(Nothing("no dkim key yet"))");
    EXPECT_TRUE(store_.dump().empty()) << "the engine never mints a first key";

    struct Case {
        std::string stored;
        std::string result;
    };
    const Case cases[] = {
        {encode_keys({sealed_key("zd1", "active", 1), sealed_key("zd2", "", 1)}),
         R"(error Unreadable("dkim key states out of shape: 2 active, 0 published, 0 retiring"))"},
        {R"({"v":7})", R"(error Unreadable("unknown dkim record version 7"))"},
        {encode_keys({sealed_key("zd1", "active", 100)}), R"(Nothing("selector zd1 within lifetime until 7776100"))"},
    };
    for (const Case& c : cases) {
        store_.put(key_, c.stored);
        EXPECT_EQ(shown(advance(*store_.db(), 200)), c.result);
        EXPECT_EQ(store_.get(key_), c.stored);
    }
}

// Only the master key that sealed the stored keys may rotate them: a key
// minted under another would be one the mail server cannot open. Whatever
// step would be due, a record with a key that does not open under the given
// master key is refused, and nothing is minted or written.
TEST_F(AdvanceRotation, AKeyThatDoesNotOpenStopsEveryStep) {
    // A zero lifetime and zero hold make every step due at once, so the opening check is reached
    // whichever step is planned.
    const RotatePolicy quick{.lifetime_secs = 0, .hold_secs = 0};
    const MasterKey other = *MasterKey::from_hex(std::string(64, '6'));
    auto sealed_elsewhere = [&](StoredDkimKey k, std::string_view tenant) {
        auto blob = other.seal(aad_for(tenant, "example.com", k.selector), "PEM");
        k.sealed_pkcs8_pem = dnssec::b64(blob.value_or(""));
        return k;
    };
    // The expected error text for a sealed half that does not open under this master key, this
    // tenant, this zone or this selector.
    const std::string failed = R"(AEAD open failed (wrong master key, or a ciphertext moved between slots))";
    struct Case {
        const char* what;
        std::vector<StoredDkimKey> keys;
        std::string error;
    };
    // The retire case fails on zd2, the active key sealed for tenant t2, even though the step
    // would only remove zd1; every key in the record is checked, not just the one the step
    // touches.
    const Case cases[] = {
        {"a due pre-publish over a key of another master key",
         {sealed_elsewhere(sealed_key("zd1", "active", 100), "t1")},
         "Decrypt(\"selector zd1: " + failed + "\")"},
        {"a due switch to a published key of another master key",
         {sealed_key("zd1", "active", 100), sealed_elsewhere(sealed_key("zd2", "published", 150), "t1")},
         "Decrypt(\"selector zd2: " + failed + "\")"},
        {"a due retire beside a key sealed for another tenant",
         {sealed_key("zd1", "retiring", 100), sealed_elsewhere(sealed_key("zd2", "active", 150), "t2")},
         "Decrypt(\"selector zd2: " + failed + "\")"},
        {"a key whose sealed half is not base64",
         {[] {
             StoredDkimKey k = key("zd1", "active", 100);
             k.sealed_pkcs8_pem = "not base64!";
             return k;
         }()},
         R"(Unreadable("selector zd1: sealed pem is not base64"))"},
    };
    // The record's bytes must be unchanged after each refusal: no key is minted and no write is
    // made.
    for (const Case& c : cases) {
        const std::string record = encode_keys(c.keys);
        store_.put(key_, record);
        EXPECT_EQ(shown(advance(*store_.db(), 200, quick)), "error " + c.error) << c.what;
        EXPECT_EQ(store_.get(key_), record) << c.what;
    }
}

TEST_F(AdvanceRotation, PrePublishesOneSealedKeyForItsOwnSlot) {
    // Created at 100 under the default lifetime, zd4 is due at exactly 7776100, the time passed
    // below.
    store_.put(key_, encode_keys({sealed_key("zd4", "active", 100, 100)}));
    auto step = advance(*store_.db(), 7776100);
    ASSERT_TRUE(step) << step.error().display();
    EXPECT_EQ(*step, RotateStep::pre_publish());

    auto keys = stored();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], sealed_key("zd4", "active", 100, 100));
    const StoredDkimKey& minted = keys[1];
    // The minted selector follows zd4, and both its times are the advance time.
    EXPECT_EQ(minted.selector, "zd5");
    EXPECT_EQ(minted.algorithm, "rsa-sha256");
    EXPECT_EQ(minted.state, "published");
    EXPECT_EQ(minted.created, 7776100u);
    EXPECT_EQ(minted.state_since, 7776100u);
    auto blob = dnssec::b64_decode(minted.sealed_pkcs8_pem);
    ASSERT_TRUE(blob);
    // The new sealed half opens only for its own tenant, zone and selector; moving it to zd4's
    // slot or to tenant t2 makes opening fail.
    EXPECT_TRUE(master_.open(aad_for("t1", "example.com", "zd5"), *blob));
    EXPECT_FALSE(master_.open(aad_for("t1", "example.com", "zd4"), *blob));
    EXPECT_FALSE(master_.open(aad_for("t2", "example.com", "zd5"), *blob));

    // Held now: the next call takes no step.
    auto again = advance(*store_.db(), 7776101);
    ASSERT_TRUE(again);
    // The hold counts from the minted key's state_since: 7776100 + 7200 = 7783300.
    EXPECT_EQ(again->debug(), R"(Nothing("incoming selector zd5 published, holding until 7783300"))");
    EXPECT_EQ(stored().size(), 2u);
}

// With zero holds every state is due at once: a commit that landed but was
// reported unknown must not let the retry take the following step too.
TEST_F(AdvanceRotation, ARetryAfterALandedCommitTakesNoSecondStep) {
    const RotatePolicy quick{.lifetime_secs = 0, .hold_secs = 0};
    // By this fault spec, as the comment above describes, each commit lands but is reported as
    // unknown.
    auto unknown = store_.db_with_faults("unknown_applied=1");
    store_.put(key_, encode_keys({sealed_key("zd1", "active", 100, 100), sealed_key("zd2", "published", 150, 150)}));

    auto switched = advance(*unknown, 200, quick);
    ASSERT_TRUE(switched) << switched.error().display();
    EXPECT_EQ(*switched, RotateStep::switch_keys());
    EXPECT_EQ(stored(), (std::vector{sealed_key("zd1", "retiring", 100, 200), sealed_key("zd2", "active", 150, 200)}));

    // The retry reads the switched record, so it retires zd1 rather than switching again.
    auto retired = advance(*unknown, 200, quick);
    ASSERT_TRUE(retired) << retired.error().display();
    EXPECT_EQ(*retired, RotateStep::retire());
    EXPECT_EQ(stored(), (std::vector{sealed_key("zd2", "active", 150, 200)}));

    // Once zd2 stands alone, a zero lifetime makes it due at once, and the next selector is zd3.
    auto published = advance(*unknown, 200, quick);
    ASSERT_TRUE(published) << published.error().display();
    EXPECT_EQ(*published, RotateStep::pre_publish());
    auto keys = stored();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[1].selector, "zd3");
    EXPECT_EQ(keys[1].state, "published");
}

// A step's record never returns once replaced, so a commit reported unknown
// that finds the record it replaced did not apply: the retry takes the step
// rather than end with the unknown result.
TEST_F(AdvanceRotation, ACommitReportedUnknownThatDidNotApplyIsTakenAgain) {
    const RotatePolicy quick{.lifetime_secs = 0, .hold_secs = 0};
    const std::vector before{sealed_key("zd1", "active", 100, 100), sealed_key("zd2", "published", 150, 150)};
    // Each seed changes which commits the fault spec reports as unknown without applying them;
    // every run must still end switched exactly once, never unswitched or further along.
    for (unsigned long seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        store_.put(key_, encode_keys(before));
        auto switched = advance(*store_.db_with_faults("unknown_unapplied=0.6", seed), 200, quick);
        ASSERT_TRUE(switched) << switched.error().display();
        EXPECT_EQ(*switched, RotateStep::switch_keys());
        EXPECT_EQ(stored(),
                  (std::vector{sealed_key("zd1", "retiring", 100, 200), sealed_key("zd2", "active", 150, 200)}));
    }
}

TEST_F(AdvanceRotation, PublicAllListsEveryKeyInStoredOrder) {
    // A missing record gives an empty list, not an error.
    auto empty = public_all(*store_.db(), "t1", "example.com");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    StoredDkimKey odd = sealed_key("old", "revoked", 1);
    odd.public_spki = "OLD";
    // Keys in any state are listed, including the revoked one, and they come in stored order, not
    // sorted by selector.
    store_.put(key_, encode_keys({sealed_key("zd2", "active", 1), odd, sealed_key("zd1", "retiring", 1)}));
    auto all = public_all(*store_.db(), "t1", "example.com");
    ASSERT_TRUE(all);
    // Each entry is the selector and a DNS TXT value built from the stored public half after "p=".
    EXPECT_EQ(*all, (std::vector<DkimPublic>{{"zd2", "v=DKIM1; k=rsa; p=PUB"},
                                             {"old", "v=DKIM1; k=rsa; p=OLD"},
                                             {"zd1", "v=DKIM1; k=rsa; p=PUB"}}));

    // Malformed JSON in the record is reported as an Unreadable error, not as an empty list.
    store_.put(key_, "{");
    auto bad = public_all(*store_.db(), "t1", "example.com");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), KeyError::Kind::Unreadable);
}

}  // namespace
}  // namespace dkimkeys
}  // namespace korvel::admin
