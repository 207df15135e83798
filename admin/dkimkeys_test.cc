#include "admin/dkimkeys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "dns/dnssec.h"
#include "store/keyspace.h"
#include "testing/store_fixture.h"

namespace korvel::admin::dkimkeys {
namespace {

MasterKey test_master(char digit = '7') {
    auto key = MasterKey::from_hex(std::string(64, digit));
    EXPECT_TRUE(key);
    return std::move(*key);
}

StoredDkimKey key_in(std::string selector, std::string state) {
    return StoredDkimKey{.selector = std::move(selector),
                         .algorithm = "rsa-sha256",
                         .created = 100,
                         .state = std::move(state),
                         .state_since = 0,
                         .public_spki = "PUB",
                         .sealed_pkcs8_pem = "SEALED"};
}

TEST(DecodeKeys, ReadsBothVersions) {
    const char* v2 =
        R"({"v":2,"keys":[{"selector":"zd1","algorithm":"rsa-sha256","created":10,"state":"retiring",)"
        R"("state_since":20,"public_spki":"P1","sealed_pkcs8_pem":"S1"},{"selector":"zd2","algorithm":"x",)"
        R"("created":30,"public_spki":"P2","sealed_pkcs8_pem":"S2","extra":[1,{"a":null}]}]})";
    auto keys = decode_keys(v2);
    ASSERT_TRUE(keys) << keys.error().display();
    ASSERT_EQ(keys->size(), 2u);
    EXPECT_EQ((*keys)[0], (StoredDkimKey{"zd1", "rsa-sha256", 10, "retiring", 20, "P1", "S1"}));
    EXPECT_EQ((*keys)[1], (StoredDkimKey{"zd2", "x", 30, "", 0, "P2", "S2"}));

    struct Case {
        const char* what;
        const char* bytes;
        StoredDkimKey key;
    };
    const Case v1_cases[] = {
        {"full",
         R"({"v":1,"selector":"s1","algorithm":"rsa-sha1","created":77,"public_spki":"P","sealed_pkcs8_pem":"S"})",
         {"s1", "rsa-sha1", 77, "active", 77, "P", "S"}},
        {"defaults",
         R"({"v":1,"selector":"s1","public_spki":"P","sealed_pkcs8_pem":"S"})",
         {"s1", "rsa-sha256", 0, "active", 0, "P", "S"}},
        {"nulls are absent",
         R"({"v":1,"selector":"s1","algorithm":null,"created":null,"public_spki":"P","sealed_pkcs8_pem":"S"})",
         {"s1", "rsa-sha256", 0, "active", 0, "P", "S"}},
        {"keys ignored",
         R"({"v":1,"keys":[{"selector":"zd9","algorithm":"a","created":1,"public_spki":"X","sealed_pkcs8_pem":"Y"}],"selector":"s1","public_spki":"P","sealed_pkcs8_pem":"S"})",
         {"s1", "rsa-sha256", 0, "active", 0, "P", "S"}},
        {"array form", R"([1,[],"s1","rsa-sha256",5,"P","S"])", {"s1", "rsa-sha256", 5, "active", 5, "P", "S"}},
        {"white space around",
         " \n{\"v\":1,\"selector\":\"s1\",\"public_spki\":\"P\",\"sealed_pkcs8_pem\":\"S\"}\t ",
         {"s1", "rsa-sha256", 0, "active", 0, "P", "S"}},
    };
    for (const auto& c : v1_cases) {
        auto got = decode_keys(c.bytes);
        ASSERT_TRUE(got) << c.what << ": " << got.error().display();
        ASSERT_EQ(got->size(), 1u) << c.what;
        EXPECT_EQ((*got)[0], c.key) << c.what;
    }
}

TEST(DecodeKeys, RefusesWhatItCannotRead) {
    struct Case {
        const char* bytes;
        const char* text_prefix;  // of the KeyError::Unreadable text
    };
    const Case cases[] = {
        {R"({"v":1,"selector":null,"public_spki":"P","sealed_pkcs8_pem":"S"})", "v1 record is missing its key"},
        {R"({"v":1,"public_spki":"P","sealed_pkcs8_pem":"S"})", "v1 record is missing its key"},
        {R"({"v":1,"selector":"s","sealed_pkcs8_pem":"S"})", "v1 record is missing its key"},
        {R"({"v":1,"selector":"s","public_spki":"P"})", "v1 record is missing its key"},
        {R"({"v":2})", "v2 record holds no keys"},
        {R"({"v":2,"keys":[]})", "v2 record holds no keys"},
        {R"({"v":3,"keys":[]})", "unknown dkim record version 3"},
        {R"({"v":0})", "unknown dkim record version 0"},
        {R"({"keys":[]})", "missing field `v`"},
        {R"({"v":2,"v":2})", "duplicate field `v`"},
        {R"({"v":2,"keys":[{"selector":"a","selector":"b"}]})", "duplicate field `selector`"},
        {R"({"v":2,"keys":[{"algorithm":"a","created":1,"public_spki":"P","sealed_pkcs8_pem":"S"}]})",
         "missing field `selector`"},
        {R"({"v":2,"keys":null})", "invalid type: null"},
        {R"({"v":2,"keys":[{"selector":"a","algorithm":"a","created":-1,"public_spki":"P","sealed_pkcs8_pem":"S"}]})",
         "invalid"},
        {R"({"v":2,"keys":[{"selector":"a","algorithm":"a","created":1.0,"public_spki":"P","sealed_pkcs8_pem":"S"}]})",
         "invalid"},
        {R"({"v":2,"keys":[{"selector":"a","algorithm":"a","created":18446744073709551616,"public_spki":"P","sealed_pkcs8_pem":"S"}]})",
         "invalid"},
        {R"({"v":4294967296})", "invalid"},
        {R"({"v":1,"selector":5,"public_spki":"P","sealed_pkcs8_pem":"S"})", "invalid type"},
        {R"({"v":2} x)", ""},
        {R"("v")", "invalid type"},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto got = decode_keys(c.bytes);
        ASSERT_FALSE(got) << c.bytes;
        EXPECT_EQ(got.error().kind(), KeyError::Kind::Unreadable) << c.bytes;
        EXPECT_TRUE(got.error().text().starts_with(c.text_prefix)) << c.bytes << " -> " << got.error().text();
    }
}

TEST(EncodeKeys, WritesVersionTwoCompactly) {
    EXPECT_EQ(encode_keys({StoredDkimKey{"zd1", "rsa-sha256", 5, "", 0, "P\"", "S\n"}}),
              R"({"v":2,"keys":[{"selector":"zd1","algorithm":"rsa-sha256","created":5,"state":"","state_since":0,)"
              R"("public_spki":"P\"","sealed_pkcs8_pem":"S\n"}]})");
    EXPECT_EQ(encode_keys({}), R"({"v":2})");

    // A version-1 record is written back as version 2; unknown keys are dropped.
    auto v1 = decode_keys(R"({"v":1,"selector":"s1","public_spki":"P","sealed_pkcs8_pem":"S","note":1})");
    ASSERT_TRUE(v1);
    EXPECT_EQ(encode_keys(*v1),
              R"({"v":2,"keys":[{"selector":"s1","algorithm":"rsa-sha256","created":0,"state":"active",)"
              R"("state_since":0,"public_spki":"P","sealed_pkcs8_pem":"S"}]})");

    std::vector<StoredDkimKey> keys = {key_in("zd2", "published"), key_in("zd1", "active")};
    auto back = decode_keys(encode_keys(keys));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, keys);
}

TEST(ActiveOf, FindsTheOneSigningKey) {
    struct Case {
        std::vector<const char*> states;
        int active;         // index of the key found, or -1
        const char* error;  // when none is found
    };
    const Case cases[] = {
        {{"active"}, 0, nullptr},
        {{""}, 0, nullptr},
        {{"published", "active", "retiring"}, 1, nullptr},
        {{"retiring", ""}, 1, nullptr},
        {{}, -1, "dkim record has no active key"},
        {{"published", "retiring"}, -1, "dkim record has no active key"},
        {{"Active", "ACTIVE", " active"}, -1, "dkim record has no active key"},
        {{"active", ""}, -1, "dkim record has two active keys"},
        {{"active", "published", "active"}, -1, "dkim record has two active keys"},
    };
    for (const auto& c : cases) {
        std::vector<StoredDkimKey> keys;
        for (std::size_t i = 0; i < c.states.size(); ++i) keys.push_back(key_in("zd" + std::to_string(i), c.states[i]));
        auto found = active_of(keys);
        if (c.active >= 0) {
            ASSERT_TRUE(found) << c.states.size();
            EXPECT_EQ(*found, &keys[static_cast<std::size_t>(c.active)]);
        } else {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error(), KeyError::unreadable(c.error));
        }
    }
}

TEST(PublicOf, PutsTheSpkiTextVerbatim) {
    auto key = key_in("sel", "published");
    key.algorithm = "ed25519-sha256";
    key.public_spki = "MIIB+/=\n";
    EXPECT_EQ(public_of(key), (DkimPublic{"sel", "v=DKIM1; k=rsa; p=MIIB+/=\n"}));
}

// Runs a shell command; its standard output, or none when it failed.
std::optional<std::string> run(const std::string& command) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    return pclose(p) == 0 ? std::optional(out) : std::nullopt;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(GenerateRecord, MintsOneSealedRsaKeyThatOpensslReads) {
    MasterKey master = test_master();
    auto seconds = [] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    };
    const std::uint64_t earliest = seconds();
    auto bytes = generate_record(master, "t1", "example.com");
    const std::uint64_t latest = seconds();
    ASSERT_TRUE(bytes) << bytes.error().display();
    auto keys = decode_keys(*bytes);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 1u);
    const StoredDkimKey& key = (*keys)[0];
    EXPECT_EQ(key.selector, "zd1");
    EXPECT_EQ(key.algorithm, "rsa-sha256");
    EXPECT_EQ(key.state, "active");
    EXPECT_EQ(key.state_since, key.created);
    EXPECT_GE(key.created, earliest);  // Unix seconds of the wall clock
    EXPECT_LE(key.created, latest);
    EXPECT_EQ(key.public_spki.size(), 392u);
    EXPECT_EQ(encode_keys(*keys), *bytes);
    auto active = active_of(*keys);
    ASSERT_TRUE(active);
    EXPECT_EQ(*active, &(*keys)[0]);

    // The private half opens only in its own slot.
    auto blob = dnssec::b64_decode(key.sealed_pkcs8_pem);
    ASSERT_TRUE(blob);
    EXPECT_FALSE(master.open(aad_for("t2", "example.com", "zd1"), *blob));
    EXPECT_FALSE(master.open(aad_for("t1", "example.com", "zd2"), *blob));
    EXPECT_FALSE(master.open(dnskeys::aad_for("t1", "example.com", "zd1"), *blob));
    auto pem = master.open(aad_for("t1", "example.com", "zd1"), *blob);
    ASSERT_TRUE(pem) << pem.error().display();

    // RFC 7468 form: boundary lines, 64-character body lines, LF only.
    std::string text(pem->view());
    const std::string begin = "-----BEGIN PRIVATE KEY-----\n", end = "-----END PRIVATE KEY-----\n";
    ASSERT_TRUE(text.starts_with(begin));
    ASSERT_TRUE(text.ends_with(end));
    EXPECT_EQ(text.find('\r'), std::string::npos);
    std::string body = text.substr(begin.size(), text.size() - begin.size() - end.size());
    std::size_t at = 0;
    while (at < body.size()) {
        std::size_t nl = body.find('\n', at);
        ASSERT_NE(nl, std::string::npos);
        bool last = nl + 1 == body.size();
        if (!last) {
            EXPECT_EQ(nl - at, 64u);
        }
        EXPECT_LE(nl - at, 64u);
        at = nl + 1;
    }

    // The openssl command reads both halves, and they are one key pair.
    char dir[] = "/tmp/korvel-dkim-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    std::ofstream(d + "/key.pem", std::ios::binary) << text;
    auto spki = dnssec::b64_decode(key.public_spki);
    ASSERT_TRUE(spki);
    std::ofstream(d + "/spki.der", std::ios::binary) << *spki;

    auto described = run("openssl pkey -in " + d + "/key.pem -noout -text 2>/dev/null");
    ASSERT_TRUE(described);
    EXPECT_NE(described->find("Private-Key: (2048 bit, 2 primes)"), std::string::npos);
    EXPECT_NE(described->find("publicExponent: 65537"), std::string::npos);
    ASSERT_TRUE(run("openssl pkey -in " + d + "/key.pem -pubout -outform DER -out " + d + "/derived.der"));
    ASSERT_TRUE(
        run("openssl pkey -pubin -inform DER -in " + d + "/spki.der -pubout -outform DER -out " + d + "/reread.der"));
    EXPECT_EQ(slurp(d + "/derived.der"), *spki);
    EXPECT_EQ(slurp(d + "/reread.der"), *spki);
    run("rm -rf '" + d + "'");

    // The TXT value carries exactly that public key.
    EXPECT_EQ(public_of(key).txt, "v=DKIM1; k=rsa; p=" + dnssec::b64(*spki));

    // Every mint is a new key.
    auto again = generate_record(master, "t1", "example.com");
    ASSERT_TRUE(again);
    auto keys2 = decode_keys(*again);
    ASSERT_TRUE(keys2);
    EXPECT_NE((*keys2)[0].public_spki, key.public_spki);
}

TEST(MintKey, TakesSelectorStateAndTime) {
    MasterKey master = test_master();
    auto key = mint_key(master, "t", "d.example", "zd7", 1234, "published");
    ASSERT_TRUE(key) << key.error().display();
    EXPECT_EQ(key->selector, "zd7");
    EXPECT_EQ(key->state, "published");
    EXPECT_EQ(key->created, 1234u);
    EXPECT_EQ(key->state_since, 1234u);
    auto blob = dnssec::b64_decode(key->sealed_pkcs8_pem);
    ASSERT_TRUE(blob);
    EXPECT_TRUE(master.open(aad_for("t", "d.example", "zd7"), *blob));
}

class DkimStore : public ::testing::Test {
protected:
    testing::FreshStore store_;
    fdb::Database& db() { return *store_.db(); }
    MasterKey master_ = test_master('c');

    static std::string key_of(std::string_view tenant, std::string_view domain) {
        return store::Keyspace::dkim_key(tenant, domain);
    }
    // A key whose private half is `plain`, sealed for (tenant, domain, selector).
    StoredDkimKey sealed(std::string_view tenant, std::string_view domain, std::string selector, std::string state,
                         std::string_view plain) {
        auto blob = master_.seal(aad_for(tenant, domain, selector), plain);
        EXPECT_TRUE(blob);
        StoredDkimKey key = key_in(std::move(selector), std::move(state));
        key.public_spki = "SPKI-of-" + key.selector;
        key.sealed_pkcs8_pem = dnssec::b64(*blob);
        return key;
    }
    std::string opened(std::string_view aad, const StoredDkimKey& key) {
        auto blob = dnssec::b64_decode(key.sealed_pkcs8_pem);
        if (!blob) return "<not base64>";
        auto plain = master_.open(aad, *blob);
        return plain ? std::string(plain->view()) : "<does not open>";
    }
};

TEST_F(DkimStore, ReadRawTellsAbsentFromEmpty) {
    auto none = read_raw(db(), "t1", "example.com");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    store_.put(key_of("t1", "example.com"), "");
    auto empty = read_raw(db(), "t1", "example.com");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, std::optional<std::string>(""));
    EXPECT_FALSE(*read_raw(db(), "t1", "Example.com"));  // names are used exactly as given
}

TEST_F(DkimStore, EnsureMintsOnceAndThenOnlyReads) {
    auto first = ensure(db(), master_, "t1", "example.com");
    ASSERT_TRUE(first) << first.error().display();
    auto stored = store_.get(key_of("t1", "example.com"));
    ASSERT_TRUE(stored);
    auto keys = decode_keys(*stored);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_EQ((*keys)[0].selector, "zd1");
    EXPECT_EQ((*keys)[0].state, "active");
    EXPECT_EQ((*keys)[0].state_since, (*keys)[0].created);
    EXPECT_EQ(*first, public_of((*keys)[0]));
    EXPECT_TRUE(first->txt.starts_with("v=DKIM1; k=rsa; p=MIIBIjAN"));
    EXPECT_EQ(opened(aad_for("t1", "example.com", "zd1"), (*keys)[0]).substr(0, 27), "-----BEGIN PRIVATE KEY-----");

    auto second = ensure(db(), master_, "t1", "example.com");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(store_.get(key_of("t1", "example.com")), stored);
    EXPECT_EQ(store_.dump().size(), 1u);
}

TEST_F(DkimStore, EnsureReportsStoredRecordsAndNeverWritesOverThem) {
    const std::string v1 = R"({"v":1,"selector":"old","public_spki":"P1","sealed_pkcs8_pem":"S1"})";
    const std::string two_active = encode_keys({key_in("zd1", "active"), key_in("zd2", "")});
    const std::string none_active = encode_keys({key_in("zd1", "retiring")});
    struct Case {
        std::string stored;
        std::optional<DkimPublic> result;
        std::optional<KeyError> error;
    };
    const Case cases[] = {
        {v1, DkimPublic{"old", "v=DKIM1; k=rsa; p=P1"}, std::nullopt},
        {two_active, std::nullopt, KeyError::unreadable("dkim record has two active keys")},
        {none_active, std::nullopt, KeyError::unreadable("dkim record has no active key")},
        {R"({"v":2})", std::nullopt, KeyError::unreadable("v2 record holds no keys")},
        {"", std::nullopt, std::nullopt},  // unreadable, with the reader's message
    };
    for (const auto& c : cases) {
        store_.put(key_of("t1", "d.example"), c.stored);
        auto got = ensure(db(), master_, "t1", "d.example");
        if (c.result) {
            ASSERT_TRUE(got) << c.stored;
            EXPECT_EQ(*got, *c.result);
        } else {
            ASSERT_FALSE(got) << c.stored;
            EXPECT_EQ(got.error().kind(), KeyError::Kind::Unreadable);
            if (c.error) {
                EXPECT_EQ(got.error(), *c.error);
            }
        }
        EXPECT_EQ(store_.get(key_of("t1", "d.example")), c.stored);
    }
}

TEST_F(DkimStore, ConcurrentEnsuresAgreeOnOneStoredKey) {
    // Commits that conflict, or whose result is unknown (applied or not), are
    // retried: a commit known by its receipt to have applied gives its record,
    // and any other retry re-reads and keeps what is stored. Every caller
    // ends with the one stored key.
    const char* const fault_sets[] = {"",
                                      "conflict=0.5",
                                      "unknown_applied=0.5",
                                      "conflict=0.3,unknown_unapplied=0.3",
                                      "unknown_plan=u",
                                      "unknown_plan=a"};
    for (std::size_t set = 0; set < std::size(fault_sets); ++set) {
        const char* faults = fault_sets[set];
        const std::string domain = "race" + std::to_string(set) + ".example";
        std::optional<std::expected<DkimPublic, KeyError>> results[3];
        {
            std::vector<std::thread> threads;
            // Each caller on its own handle, as separate processes would be.
            unsigned long seed = 1;
            for (auto& r : results) {
                threads.emplace_back(
                    [&, db = store_.db_with_faults(faults, seed++)] { r = ensure(*db, master_, "t1", domain); });
            }
            for (auto& t : threads) t.join();
        }
        auto stored = store_.get(key_of("t1", domain));
        ASSERT_TRUE(stored) << faults;
        auto keys = decode_keys(*stored);
        ASSERT_TRUE(keys) << faults;
        ASSERT_EQ(keys->size(), 1u) << faults;
        for (auto& r : results) {
            ASSERT_TRUE(r) << faults;
            ASSERT_TRUE(*r) << faults << ": " << r->error().display();
            EXPECT_EQ(**r, public_of((*keys)[0])) << faults;
        }
    }
    // The handles are closed: no receipt stays.
    const std::string receipts = store::Keyspace::receipt_prefix();
    EXPECT_EQ(store_.dump(receipts, store::Keyspace::prefix_end(receipts)), std::vector<fdb::KeyValue>{});
}

// A first commit reported unknown that did not apply leaves the key empty.
// Its receipt is absent, so the retry decides again from the empty key: the
// record minted for the call is stored, once, and given.
TEST_F(DkimStore, EnsureOnAnEmptyKeyAfterAnUnappliedCommitStoresTheRecordItMinted) {
    std::optional<DkimPublic> given;
    {
        auto faulty = store_.db_with_faults("unknown_plan=u");
        auto got = ensure(*faulty, master_, "t1", "example.com");
        ASSERT_TRUE(got) << got.error().display();
        given = *got;
    }
    // The record alone: the handle's close took its receipt away.
    const auto rows = store_.dump();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].key, key_of("t1", "example.com"));
    auto keys = decode_keys(rows[0].value);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_EQ(*given, public_of((*keys)[0]));
    EXPECT_NE(opened(aad_for("t1", "example.com", (*keys)[0].selector), (*keys)[0]), "<does not open>");
    // Asked again, the call gives the stored record and writes nothing.
    auto again = ensure(db(), master_, "t1", "example.com");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *given);
    EXPECT_EQ(store_.dump(), rows);
}

TEST_F(DkimStore, ResealMovesEveryPrivateHalfAndKeepsEverythingElse) {
    std::vector<StoredDkimKey> keys = {sealed("tA", "example.com", "zd1", "retiring", "pem one"),
                                       sealed("tA", "example.com", "zd2", "active", "pem two"),
                                       sealed("tA", "example.com", "zd3", "published", "pem three")};
    keys[1].state_since = 0;
    const std::string stored = encode_keys(keys);
    store_.put(key_of("tA", "example.com"), stored);

    auto moved = reseal_for_tenant(db(), master_, "tA", "tB", "example.com");
    ASSERT_TRUE(moved && *moved) << (moved ? "" : moved.error().display());
    EXPECT_EQ(store_.dump().size(), 1u);  // nothing written
    auto out = decode_keys(**moved);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), keys.size());
    const char* plains[] = {"pem one", "pem two", "pem three"};
    std::vector<StoredDkimKey> expected = keys;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto& key = (*out)[i];
        EXPECT_EQ(opened(aad_for("tB", "example.com", key.selector), key), plains[i]);
        EXPECT_EQ(opened(aad_for("tA", "example.com", key.selector), key), "<does not open>");
        expected[i].sealed_pkcs8_pem = key.sealed_pkcs8_pem;
    }
    EXPECT_EQ(**moved, encode_keys(expected));

    // A version-1 record comes back as version 2, its key active.
    const StoredDkimKey one = sealed("tA", "v1.example", "s1", "", "pem v1");
    store_.put(key_of("tA", "v1.example"),
               R"({"v":1,"selector":"s1","created":9,"public_spki":"P","sealed_pkcs8_pem":")" + one.sealed_pkcs8_pem +
                   R"("})");
    auto v1 = reseal_for_tenant(db(), master_, "tA", "tB", "v1.example");
    ASSERT_TRUE(v1 && *v1);
    auto v1_keys = decode_keys(**v1);
    ASSERT_TRUE(v1_keys);
    ASSERT_EQ(v1_keys->size(), 1u);
    EXPECT_EQ((*v1)->substr(0, 15), R"({"v":2,"keys":[)");
    EXPECT_EQ((*v1_keys)[0].state, "active");
    EXPECT_EQ((*v1_keys)[0].state_since, 9u);
    EXPECT_EQ(opened(aad_for("tB", "v1.example", "s1"), (*v1_keys)[0]), "pem v1");

    // Same tenant on both sides: succeeds exactly when every key opens there.
    EXPECT_TRUE(reseal_for_tenant(db(), master_, "tA", "tA", "example.com"));
    store_.put(key_of("tB", "example.com"), stored);  // copied unread: sealed for tA
    auto probe = reseal_for_tenant(db(), master_, "tB", "tB", "example.com");
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().kind(), KeyError::Kind::Decrypt);

    auto none = reseal_for_tenant(db(), master_, "tC", "tB", "example.com");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(DkimStore, ResealRefusesWhatDoesNotOpen) {
    const StoredDkimKey ok = sealed("tA", "d", "zd1", "active", "pem");
    StoredDkimKey not_base64 = ok;
    not_base64.sealed_pkcs8_pem = "AAAA#";
    StoredDkimKey spaced = ok;  // white space and "=" are skipped by the lenient reader
    spaced.sealed_pkcs8_pem = ok.sealed_pkcs8_pem.substr(0, 8) + " \n=" + ok.sealed_pkcs8_pem.substr(8);
    const StoredDkimKey other_tenant = sealed("tX", "d", "zd2", "retiring", "pem");
    StoredDkimKey other_selector = sealed("tA", "d", "zd9", "retiring", "pem");
    other_selector.selector = "zd2";
    StoredDkimKey too_short = ok;
    too_short.sealed_pkcs8_pem = dnssec::b64("short");
    MasterKey wrong = test_master('d');
    const std::string aead = "AEAD open failed (wrong master key, or a ciphertext moved between slots)";

    struct Case {
        const char* what;
        std::vector<StoredDkimKey> keys;
        const MasterKey& master;
        std::optional<KeyError> error;  // none: succeeds
    };
    const Case cases[] = {
        {"not base64", {ok, not_base64}, master_, KeyError::unreadable("sealed pem is not base64")},
        {"blanks inside the base64", {spaced}, master_, std::nullopt},
        {"sealed for another tenant", {ok, other_tenant}, master_, KeyError::decrypt(aead)},
        {"sealed for another selector", {other_selector, ok}, master_, KeyError::decrypt(aead)},
        {"blob too short", {too_short}, master_, KeyError::decrypt("too short")},
        {"another master key", {ok}, wrong, KeyError::decrypt(aead)},
    };
    for (const auto& c : cases) {
        const std::string stored = encode_keys(c.keys);
        store_.put(key_of("tA", "d"), stored);
        auto moved = reseal_for_tenant(db(), c.master, "tA", "tB", "d");
        if (c.error) {
            ASSERT_FALSE(moved) << c.what;
            EXPECT_EQ(moved.error(), *c.error) << c.what;
        } else {
            ASSERT_TRUE(moved && *moved) << c.what;
        }
        EXPECT_EQ(store_.get(key_of("tA", "d")), stored);
        EXPECT_FALSE(store_.get(key_of("tB", "d")));
    }

    store_.put(key_of("tA", "d"), R"({"v":2,"keys":[{"selector":"zd1"}]})");
    auto unreadable = reseal_for_tenant(db(), master_, "tA", "tB", "d");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind(), KeyError::Kind::Unreadable);
}

}  // namespace
}  // namespace korvel::admin::dkimkeys
