// Test support for korvel-dkim-rotate's end-to-end tests (header only): the
// built program, a master key file, a domain seeded with sealed DKIM keys,
// and the check that a stored key's published half belongs to its sealed
// private half.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "admin/dkimkeys.h"
#include "admin/masterkey.h"
#include "demo/deployment.h"
#include "dns/dnssec.h"
#include "store/keyspace.h"
#include "testing/key_file.h"
#include "testing/run_program.h"
#include "testing/store_fixture.h"
#include "text/json.h"

namespace korvel::admin {
// A key in failure messages: its stored JSON.
inline void PrintTo(const StoredDkimKey& key, std::ostream* os) {
    *os << json::encode(key);
}
}  // namespace korvel::admin

namespace korvel::dkim_rotate_test {

inline const std::string kProgram = std::string(KORVEL_TOOLS_DIR) + "/korvel-dkim-rotate";
inline const std::string kMasterHex = "8899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677";
inline constexpr std::string_view kDomain = "mail.example";
inline constexpr std::string_view kTenant = "t-mail";

inline const admin::MasterKey& master() {
    static const admin::MasterKey key = *admin::MasterKey::from_hex(kMasterHex);
    return key;
}

inline std::string dkim_key() {
    return store::Keyspace::dkim_key(kTenant, kDomain);
}

inline std::uint64_t wall_secs() {
    return admin::dkimkeys::now_secs();
}

// A real key of kTenant's kDomain, sealed under master(); minted once per
// selector, then copied with the given state and times.
inline admin::StoredDkimKey sealed_key(const std::string& selector, std::string state, std::uint64_t created,
                                       std::uint64_t state_since) {
    static std::map<std::string, admin::StoredDkimKey> minted;
    auto found = minted.find(selector);
    if (found == minted.end()) {
        auto key = admin::dkimkeys::mint_key(master(), kTenant, kDomain, selector, 0, "");
        EXPECT_TRUE(key) << key.error().display();
        found = minted.emplace(selector, key.value_or(admin::StoredDkimKey{})).first;
    }
    admin::StoredDkimKey key = found->second;
    key.state = std::move(state);
    key.created = created;
    key.state_since = state_since;
    return key;
}

// A fresh store holding kDomain under kTenant (and the master key file), and
// runs of the program against it.
struct Deployment {
    testing::FreshStore store;
    std::string key_file = store.dir() + "/master.key";

    Deployment() {
        testing::write_key_file(key_file, kMasterHex + "\n");
        domain(kDomain, kTenant);
    }

    void domain(std::string_view name, std::string_view tenant) {
        demo::Seed seed;
        seed.domain(demo::domain(name, tenant, "5d0c3a7e-1f42-4b8e-9a61-2c7d8e9f0a1b"));
        EXPECT_TRUE(seed.write(*store.db()));
    }
    void keys(const std::vector<admin::StoredDkimKey>& keys) {
        store.put(dkim_key(), admin::dkimkeys::encode_keys(keys));
    }
    std::optional<std::string> record() { return store.get(dkim_key()); }
    std::vector<admin::StoredDkimKey> stored_keys() {
        auto keys = admin::dkimkeys::decode_keys(record().value_or(""));
        EXPECT_TRUE(keys);
        return keys.value_or(std::vector<admin::StoredDkimKey>());
    }

    testing::ProgramRun run(const std::vector<std::string>& args,
                            std::map<std::string, std::optional<std::string>> env = {}) {
        env.emplace("KORVEL_ENGINE_FAULTS", std::nullopt);
        return testing::run_program(kProgram, args, {.env = std::move(env)});
    }
    testing::ProgramRun show() { return run({"show", "--domain", std::string(kDomain)}); }
    testing::ProgramRun tick(std::vector<std::string> extra = {},
                             std::map<std::string, std::optional<std::string>> env = {}) {
        std::vector<std::string> args = {"tick", "--domain", std::string(kDomain), "--master-key-file", key_file};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args, std::move(env));
    }
};

// The listing line of a key, as the program prints it (ASCII selectors and
// values only).
inline std::string listing_line(const admin::StoredDkimKey& key) {
    std::string selector = key.selector;
    if (selector.size() < 8) selector.resize(8, ' ');
    const std::string txt = "v=DKIM1; k=rsa; p=" + key.public_spki;
    return "  " + selector + " " + txt.substr(0, 48) + "\u2026\n";
}

// True when the key's sealed half opens under its own slot of kTenant's
// kDomain, under no other selector or tenant, and is the private key of its
// published SubjectPublicKeyInfo (RSA, 2048 bits, exponent 65537).
inline bool sealed_half_matches(const admin::StoredDkimKey& key) {
    auto blob = dnssec::b64_decode(key.sealed_pkcs8_pem);
    if (!blob) return false;
    using admin::dkimkeys::aad_for;
    if (master().open(aad_for(kTenant, kDomain, key.selector + "0"), *blob)) return false;
    if (master().open(aad_for("t-other", kDomain, key.selector), *blob)) return false;
    if (master().open(aad_for(kTenant, "other.example", key.selector), *blob)) return false;
    auto pem = master().open(aad_for(kTenant, kDomain, key.selector), *blob);
    if (!pem) return false;

    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!pkey) return false;
    BIGNUM* exponent = nullptr;
    const bool rsa_2048 = EVP_PKEY_is_a(pkey, "RSA") && EVP_PKEY_get_bits(pkey) == 2048 &&
                          EVP_PKEY_get_bn_param(pkey, "e", &exponent) == 1 && BN_get_word(exponent) == 65537;
    BN_free(exponent);
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(pkey, &der);
    EVP_PKEY_free(pkey);
    if (len <= 0) return false;
    const std::string derived(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return rsa_2048 && dnssec::b64(derived) == key.public_spki;
}

}  // namespace korvel::dkim_rotate_test
