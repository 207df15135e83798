// korvel-dkim-rotate end to end: the listing, the refusals, and a whole
// rotation taken one tick at a time on real sealed keys, with the stored
// record checked byte for byte after every step.
#include <gtest/gtest.h>

#include "tools/tests/dkim_rotate_support.h"

namespace korvel::dkim_rotate_test {
namespace {

using admin::StoredDkimKey;
using admin::dkimkeys::encode_keys;

StoredDkimKey shown_key(std::string selector, std::string state, std::string spki) {
    return StoredDkimKey{.selector = std::move(selector),
                         .algorithm = "rsa-sha256",
                         .created = 10,
                         .state = std::move(state),
                         .state_since = 10,
                         .public_spki = std::move(spki),
                         .sealed_pkcs8_pem = "c2VhbGVk"};
}

TEST(DkimRotateShow, ListsEverySelectorWithTheStartOfItsTxtValue) {
    Deployment d;
    const std::string p = "v=DKIM1; k=rsa; p=";  // 18 bytes
    d.keys({
        shown_key("zd1", "active", std::string(40, 'A')),
        shown_key("zd2", "published", std::string(30, 'B')),                    // exactly 48 bytes
        shown_key("zd3", "retiring", std::string(29, 'C') + "\u00e9DD"),        // byte 48 inside a character
        shown_key("zd12345678", "revoked", std::string(30, 'E') + "\u00e9FF"),  // byte 48 begins a character
        shown_key("zd123456", "", "x"),
        shown_key("s\u00e9l", "active-ish", "y"),
        shown_key("a\x1b[2J", "odd", "z\x07"),
    });
    auto run = d.show();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // clang-format off
    EXPECT_EQ(run.out, "mail.example: 7 selector(s) published\n"
                       "  zd1      " + p + std::string(30, 'A') + "\u2026\n"
                       "  zd2      " + p + std::string(30, 'B') + "\u2026\n"
                       "  zd3      " + p + std::string(29, 'C') + "\u00e9DD\u2026\n"
                       "  zd12345678 " + p + std::string(30, 'E') + "\u2026\n"
                       "  zd123456 " + p + "x\u2026\n"
                       "  s\u00e9l      " + p + "y\u2026\n"
                       "  a\\u{1b}[2J " + p + "z\\u{7}\u2026\n");
    // clang-format on
}

TEST(DkimRotateShow, ReportsWhatItCannotList) {
    Deployment d;
    d.domain("orphan.example", "");
    d.store.put(store::Keyspace::domain_index("junk.example"), "{\"domain\":");

    struct Case {
        std::string domain;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"mail.example", 0, "mail.example: no DKIM key minted yet\n", ""},
        {"nobody.example", 1, "", "nobody.example is not a domain this platform knows\n"},
        {"junk.example", 1, "", "junk.example is not a domain this platform knows\n"},
        {"orphan.example", 1, "", "orphan.example has no tenant; nothing tenant-scoped exists for it\n"},
    };
    for (const Case& c : cases) {
        auto show = d.run({"show", "--domain", c.domain});
        EXPECT_EQ(show.status, c.status) << c.domain;
        EXPECT_EQ(show.out, c.out) << c.domain;
        EXPECT_EQ(show.err, c.err) << c.domain;
        // tick checks the domain the same way; with no key there is no step.
        auto tick = d.run({"tick", "--domain", c.domain, "--master-key-file", d.key_file});
        EXPECT_EQ(tick.status, c.status) << c.domain;
        EXPECT_EQ(tick.out, c.status == 0 ? "no step: no dkim key yet\n" + c.out : "") << c.domain;
        EXPECT_EQ(tick.err, c.err) << c.domain;
    }
    EXPECT_FALSE(d.record()) << "the first key is never minted here";

    // A key record that does not read: both refuse, and it is left as it is.
    d.store.put(dkim_key(), "{\"v\":2,\"keys\":[{]}");
    auto unreadable = admin::dkimkeys::decode_keys("{\"v\":2,\"keys\":[{]}");
    ASSERT_FALSE(unreadable);
    auto show = d.show();
    EXPECT_EQ(show.status, 1);
    EXPECT_EQ(show.out, "");
    EXPECT_EQ(show.err, "could not read the key record: " + unreadable.error().display() + "\n");
    auto tick = d.tick();
    EXPECT_EQ(tick.status, 1);
    EXPECT_EQ(tick.out, "");
    EXPECT_EQ(tick.err, "rotation refused: " + unreadable.error().display() + "\n");
    EXPECT_EQ(d.record(), "{\"v\":2,\"keys\":[{]}");
}

TEST(DkimRotateShow, AStoreThatCannotBeReadIsReported) {
    testing::ScopedEnv no_store("FDB_CLUSTER_FILE", "/nonexistent/korvel/fdb.cluster");
    auto run = testing::run_program(kProgram, {"show", "--domain", "a.example"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "could not read the domain record: fdb: FdbError { error_code: 1515 }\n");
}

TEST(DkimRotateTick, RefusesARecordOutOfShapeAndLeavesIt) {
    Deployment d;
    const std::vector<StoredDkimKey> keys = {sealed_key("zd1", "active", 1000, 1000),
                                             sealed_key("zd2", "", 1000, 1000)};
    d.keys(keys);
    const std::string before = *d.record();
    auto tick = d.tick();
    EXPECT_EQ(tick.status, 1);
    EXPECT_EQ(tick.out, "");
    EXPECT_EQ(tick.err,
              "rotation refused: stored zone-key record is not readable: dkim key states out of shape: 2 active, 0 "
              "published, 0 retiring\n");
    EXPECT_EQ(d.record(), before);
    auto show = d.show();
    EXPECT_EQ(show.status, 0);
    EXPECT_EQ(show.out, "mail.example: 2 selector(s) published\n" + listing_line(keys[0]) + listing_line(keys[1]));
}

// A step whose transaction fails for good is reported with the client's
// error text, as a failed first reading of the record is, and writes nothing.
TEST(DkimRotateTick, AStepTheStoreRefusesIsReportedAndWritesNothing) {
    Deployment d;
    // Due for a successor, and so large that the record with one more key
    // exceeds the largest value the store takes (100,000 bytes).
    StoredDkimKey big = sealed_key("zd1", "active", 10, 10);
    big.public_spki = std::string(96500, 'A');
    d.keys({big});
    const std::string before = *d.record();
    ASSERT_LE(before.size(), 100000u);
    auto tick = d.tick();
    EXPECT_EQ(tick.status, 1);
    EXPECT_EQ(tick.out, "");
    EXPECT_EQ(tick.err, "rotation refused: zone-key storage failed: FdbError { error_code: 2103 }\n");
    EXPECT_EQ(d.record(), before);
}

TEST(DkimRotateTick, StoredSelectorsReachTheTerminalWithControlsVisible) {
    Deployment d;
    StoredDkimKey key = sealed_key("a\x1b[2J", "active", 9000000000, 9000000000);  // far ahead: within its lifetime
    key.public_spki = "x";
    d.keys({key});
    auto tick = d.tick();
    EXPECT_EQ(tick.status, 0) << tick.err;
    EXPECT_EQ(tick.out,
              "no step: selector a\\u{1b}[2J within lifetime until 9007776000\n"
              "mail.example: 1 selector(s) published\n"
              "  a\\u{1b}[2J v=DKIM1; k=rsa; p=x\u2026\n");
}

// A tick given a well-formed master key that did not seal the domain's keys
// would mint, switch to and keep only keys the mail server cannot open. It
// is refused before anything is written, whatever step is due, naming the
// key file; the right key then steps as before.
TEST(DkimRotateTick, AMasterKeyThatDoesNotOpenTheStoredKeysIsRefused) {
    Deployment d;
    d.keys({sealed_key("zd1", "active", 1000, 1000)});
    const std::string wrong_file = d.store.dir() + "/another.key";
    testing::write_key_file(wrong_file, std::string(64, 'e') + "\n");
    const std::vector<std::string> quick = {"--lifetime-secs", "1", "--hold-secs", "0"};
    auto tick = [&](const std::string& key_file) {
        std::vector<std::string> args = {"tick", "--domain", std::string(kDomain), "--master-key-file", key_file};
        args.insert(args.end(), quick.begin(), quick.end());
        return d.run(args);
    };

    const auto before = d.store.dump();
    for (int i = 0; i < 3; ++i) {
        auto refused = tick(wrong_file);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err,
                  "rotation refused: stored DKIM key did not decrypt (selector zd1: AEAD open failed (wrong master "
                  "key, or a ciphertext moved between slots)); REFUSING to rotate \u2014 check the master key file " +
                      wrong_file + " (--master-key-file) before anything else\n");
        EXPECT_EQ(d.store.dump(), before) << "tick " << i + 1;
    }

    for (const char* step : {"PrePublish", "Switch", "Retire"}) {
        auto stepped = tick(d.key_file);
        EXPECT_EQ(stepped.status, 0) << stepped.err;
        EXPECT_TRUE(stepped.out.starts_with("stepped: " + std::string(step) + "\n")) << stepped.out;
    }
    auto keys = d.stored_keys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].selector, "zd2");
    EXPECT_TRUE(sealed_half_matches(keys[0]));
}

std::string listing(const std::vector<StoredDkimKey>& keys) {
    std::string out = "mail.example: " + std::to_string(keys.size()) + " selector(s) published\n";
    for (const StoredDkimKey& key : keys) out += listing_line(key);
    return out;
}

// Runs one tick and gives the wall-clock seconds around it.
struct Timed {
    testing::ProgramRun run;
    std::uint64_t earliest = 0;
    std::uint64_t latest = 0;
};
Timed timed_tick(Deployment& d, std::vector<std::string> extra = {}) {
    Timed t;
    t.earliest = wall_secs();
    t.run = d.tick(std::move(extra));
    t.latest = wall_secs();
    EXPECT_EQ(t.run.status, 0) << t.run.err;
    EXPECT_EQ(t.run.err, "");
    return t;
}

TEST(DkimRotateTick, TakesAWholeRotationOneStepPerRun) {
    Deployment d;
    const StoredDkimKey zd1 = sealed_key("zd1", "active", 1000, 1000);
    d.keys({zd1});

    // 1. The lifetime of zd1 has long run out: a successor is pre-published.
    Timed pre = timed_tick(d);
    std::vector<StoredDkimKey> keys = d.stored_keys();
    ASSERT_EQ(keys.size(), 2u);
    const StoredDkimKey zd2 = keys[1];
    EXPECT_EQ(keys[0], zd1);
    EXPECT_EQ(zd2.selector, "zd2");
    EXPECT_EQ(zd2.algorithm, "rsa-sha256");
    EXPECT_EQ(zd2.state, "published");
    EXPECT_GE(zd2.created, pre.earliest);
    EXPECT_LE(zd2.created, pre.latest);
    EXPECT_EQ(zd2.state_since, zd2.created);
    EXPECT_TRUE(sealed_half_matches(zd2));
    EXPECT_EQ(d.record(), encode_keys({zd1, zd2}));
    EXPECT_EQ(pre.run.out, "stepped: PrePublish\n" + listing({zd1, zd2}));

    // 2. Run again at once: zd2 is held, nothing changes.
    const std::string held_record = *d.record();
    Timed held = timed_tick(d);
    EXPECT_EQ(held.run.out, "no step: incoming selector zd2 published, holding until " +
                                std::to_string(zd2.created + 7200) + "\n" + listing({zd1, zd2}));
    EXPECT_EQ(d.record(), held_record);

    // 3. With the hold over, zd2 signs and zd1 retires.
    Timed sw = timed_tick(d, {"--hold-secs", "0"});
    keys = d.stored_keys();
    ASSERT_EQ(keys.size(), 2u);
    const std::uint64_t switched = keys[0].state_since;
    EXPECT_GE(switched, sw.earliest);
    EXPECT_LE(switched, sw.latest);
    StoredDkimKey retiring = zd1, active = zd2;
    retiring.state = "retiring";
    retiring.state_since = switched;
    active.state = "active";
    active.state_since = switched;
    EXPECT_EQ(d.record(), encode_keys({retiring, active}));
    EXPECT_EQ(sw.run.out, "stepped: Switch\n" + listing({retiring, active}));

    Timed held_again = timed_tick(d);
    EXPECT_EQ(held_again.run.out, "no step: outgoing selector zd1 retiring, holding until " +
                                      std::to_string(switched + 7200) + "\n" + listing({retiring, active}));

    // 4. zd1 is dropped; zd2 alone remains, its lifetime counted from its creation.
    Timed retire = timed_tick(d, {"--hold-secs", "0"});
    EXPECT_EQ(d.record(), encode_keys({active}));
    EXPECT_EQ(retire.run.out, "stepped: Retire\n" + listing({active}));

    Timed done = timed_tick(d, {"--hold-secs", "0"});
    EXPECT_EQ(done.run.out, "no step: selector zd2 within lifetime until " + std::to_string(zd2.created + 7776000) +
                                "\n" + listing({active}));
    EXPECT_EQ(d.record(), encode_keys({active}));
    EXPECT_TRUE(sealed_half_matches(d.stored_keys()[0]));
}

TEST(DkimRotateTick, AVersionOneRecordIsWrittenBackAsVersionTwo) {
    Deployment d;
    const StoredDkimKey zd1 = sealed_key("zd1", "active", 1000, 1000);
    d.store.put(dkim_key(), R"({"v":1,"selector":"zd1","created":1000,"public_spki":")" + zd1.public_spki +
                                R"(","sealed_pkcs8_pem":")" + zd1.sealed_pkcs8_pem + R"("})");
    Timed pre = timed_tick(d);
    EXPECT_TRUE(pre.run.out.starts_with("stepped: PrePublish\n")) << pre.run.out;
    auto keys = d.stored_keys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(d.record(), encode_keys({zd1, keys[1]}));
    EXPECT_TRUE(d.record()->starts_with(R"({"v":2,"keys":[{"selector":"zd1","algorithm":"rsa-sha256",)"
                                        R"("created":1000,"state":"active","state_since":1000,)"));
}

}  // namespace
}  // namespace korvel::dkim_rotate_test
