#include "admin/dkimkeys.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>

#include "dns/crypto.h"
#include "dns/dnssec.h"
#include "store/keyspace.h"
#include "store/landing.h"
#include "store/runner.h"
#include "text/quote.h"

namespace korvel::admin {

const json::Format<StoredDkimKey>& StoredDkimKey::json_format() {
    static const json::Format<StoredDkimKey> format(
        "StoredDkimKey", {
                             json::field<&StoredDkimKey::selector>("selector").required(),
                             json::field<&StoredDkimKey::algorithm>("algorithm").required(),
                             json::field<&StoredDkimKey::created>("created").required(),
                             json::field<&StoredDkimKey::state>("state"),
                             json::field<&StoredDkimKey::state_since>("state_since"),
                             json::field<&StoredDkimKey::public_spki>("public_spki").required(),
                             json::field<&StoredDkimKey::sealed_pkcs8_pem>("sealed_pkcs8_pem").required(),
                         });
    return format;
}

namespace {
// The version-1 fields are read, never written.
bool never(const DkimRecord&) {
    return true;
}
}  // namespace

const json::Format<DkimRecord>& DkimRecord::json_format() {
    static const json::Format<DkimRecord> format(
        "DkimRecord", {
                          json::field<&DkimRecord::v>("v").required(),
                          json::field<&DkimRecord::keys>("keys").skip_if_empty(),
                          json::field<&DkimRecord::selector>("selector").skip_if(never),
                          json::field<&DkimRecord::algorithm>("algorithm").skip_if(never),
                          json::field<&DkimRecord::created>("created").skip_if(never),
                          json::field<&DkimRecord::public_spki>("public_spki").skip_if(never),
                          json::field<&DkimRecord::sealed_pkcs8_pem>("sealed_pkcs8_pem").skip_if(never),
                      });
    return format;
}

namespace dkimkeys {
namespace {

constexpr std::string_view kAlgorithm = "rsa-sha256";
constexpr std::string_view kActive = "active";
constexpr int kModulusBits = 2048;

bool counts_as_active(const StoredDkimKey& key) {
    return key.state.empty() || key.state == kActive;
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

std::unexpected<KeyError> storage_failure(std::string_view what) {
    return std::unexpected(KeyError::storage(crypto::openssl_error(what)));
}

// The private key as PKCS#8 PEM, written through memory that is wiped on release.
std::expected<crypto::SecretBytes, KeyError> private_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_secmem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return storage_failure("PKCS#8 encoding failed");
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    if (len <= 0 || data == nullptr) return storage_failure("PKCS#8 encoding failed");
    return crypto::SecretBytes(std::string_view(data, static_cast<std::size_t>(len)));
}

std::expected<std::string, KeyError> public_der(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key, &der);
    if (len <= 0) return storage_failure("SubjectPublicKeyInfo encoding failed");
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

}  // namespace

std::uint64_t now_secs() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::expected<std::vector<StoredDkimKey>, KeyError> decode_keys(std::string_view bytes) {
    auto record = json::decode<DkimRecord>(bytes);
    if (!record) return std::unexpected(KeyError::unreadable(record.error().message()));
    switch (record->v) {
        case 1: {
            if (!record->selector || !record->public_spki || !record->sealed_pkcs8_pem)
                return std::unexpected(KeyError::unreadable("v1 record is missing its key"));
            std::uint64_t created = record->created.value_or(0);
            std::vector<StoredDkimKey> keys(1);
            keys[0] = StoredDkimKey{
                .selector = std::move(*record->selector),
                .algorithm = record->algorithm ? std::move(*record->algorithm) : std::string(kAlgorithm),
                .created = created,
                .state = std::string(kActive),
                .state_since = created,
                .public_spki = std::move(*record->public_spki),
                .sealed_pkcs8_pem = std::move(*record->sealed_pkcs8_pem),
            };
            return keys;
        }
        case 2:
            if (record->keys.empty()) return std::unexpected(KeyError::unreadable("v2 record holds no keys"));
            return std::move(record->keys);
        default:
            return std::unexpected(KeyError::unreadable("unknown dkim record version " + std::to_string(record->v)));
    }
}

std::string encode_keys(const std::vector<StoredDkimKey>& keys) {
    DkimRecord record;
    record.v = 2;
    record.keys = keys;
    return json::encode(record);
}

std::expected<StoredDkimKey, KeyError> mint_key(const MasterKey& master, std::string_view tenant,
                                                std::string_view domain, std::string_view selector, std::uint64_t now,
                                                std::string_view state) {
    // OpenSSL's defaults for RSA are two primes and exponent 65537.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(kModulusBits)));
    if (!key) return storage_failure("RSA key generation failed");
    auto pem = private_pem(key.get());
    if (!pem) return std::unexpected(pem.error());
    auto spki = public_der(key.get());
    if (!spki) return std::unexpected(spki.error());
    auto sealed = master.seal(aad_for(tenant, domain, selector), pem->view());
    if (!sealed) return std::unexpected(sealed.error());
    return StoredDkimKey{
        .selector = std::string(selector),
        .algorithm = std::string(kAlgorithm),
        .created = now,
        .state = std::string(state),
        .state_since = now,
        .public_spki = dnssec::b64(*spki),
        .sealed_pkcs8_pem = dnssec::b64(*sealed),
    };
}

std::expected<std::string, KeyError> generate_record(const MasterKey& master, std::string_view tenant,
                                                     std::string_view domain) {
    auto key = mint_key(master, tenant, domain, kFirstSelector, 0, kActive);
    if (!key) return std::unexpected(key.error());
    // The key is created when it exists: the clock is read after the (slow)
    // generation, not before it.
    key->created = key->state_since = now_secs();
    return encode_keys({std::move(*key)});
}

std::expected<const StoredDkimKey*, KeyError> active_of(const std::vector<StoredDkimKey>& keys) {
    const StoredDkimKey* found = nullptr;
    for (const auto& key : keys) {
        if (!counts_as_active(key)) continue;
        if (found) return std::unexpected(KeyError::unreadable("dkim record has two active keys"));
        found = &key;
    }
    if (!found) return std::unexpected(KeyError::unreadable("dkim record has no active key"));
    return found;
}

DkimPublic public_of(const StoredDkimKey& key) {
    return DkimPublic{.selector = key.selector, .txt = "v=DKIM1; k=rsa; p=" + key.public_spki};
}

namespace {

// The public form of the active key of stored record bytes.
std::expected<DkimPublic, KeyError> public_of_record(std::string_view bytes) {
    auto keys = decode_keys(bytes);
    if (!keys) return std::unexpected(keys.error());
    auto active = active_of(*keys);
    if (!active) return std::unexpected(active.error());
    return public_of(**active);
}

}  // namespace

std::expected<std::optional<std::string>, KeyError> read_raw(fdb::Database& db, std::string_view tenant,
                                                             std::string_view domain) {
    return read_stored_key(db, store::Keyspace::dkim_key(tenant, domain));
}

std::expected<DkimPublic, KeyError> ensure(fdb::Database& db, const MasterKey& master, std::string_view tenant,
                                           std::string_view domain) {
    auto stored = read_raw(db, tenant, domain);
    if (!stored) return std::unexpected(stored.error());
    if (*stored) return public_of_record(**stored);

    // Minted once, before the transaction; a retry stores the same bytes.
    auto minted = generate_record(master, tenant, domain);
    if (!minted) return std::unexpected(minted.error());
    // What is asked is that a record exist, whichever it is: any record found
    // is kept and given, and the write goes only into an empty key, so it
    // never replaces another writer's record.
    const std::string key = store::Keyspace::dkim_key(tenant, domain);
    using Failure = store::TxError<store::NoBodyError>;
    store::Landing<std::string> landing;
    auto kept = landing.write_key(
        db, key, [&](fdb::Reads, const store::Held& now) -> std::expected<store::Decision<std::string>, Failure> {
            if (now) return store::Decision<std::string>::keep(*now);
            return store::Decision<std::string>::put(*minted, *minted);
        });
    if (!kept) return std::unexpected(KeyError::storage(kept.error()));
    return public_of_record(*kept);
}

std::expected<std::optional<std::string>, KeyError> reseal_for_tenant(fdb::Database& db, const MasterKey& master,
                                                                      std::string_view from_tenant,
                                                                      std::string_view to_tenant,
                                                                      std::string_view domain) {
    auto stored = read_raw(db, from_tenant, domain);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::nullopt;
    return reseal_record(master, **stored, from_tenant, to_tenant, domain);
}

std::expected<crypto::SecretBytes, KeyError> open_private(const MasterKey& master, std::string_view tenant,
                                                          std::string_view domain, const StoredDkimKey& key) {
    auto blob = dnssec::b64_decode(key.sealed_pkcs8_pem);
    if (!blob) return std::unexpected(KeyError::unreadable("sealed pem is not base64"));
    return master.open(aad_for(tenant, domain, key.selector), *blob);
}

std::expected<void, KeyError> prove_master_key(const MasterKey& master, std::string_view tenant,
                                               std::string_view domain, const std::vector<StoredDkimKey>& keys) {
    for (const StoredDkimKey& key : keys) {
        auto pem = open_private(master, tenant, domain, key);
        if (pem) continue;
        // A message in its own quoting: the stored selector escaped as a
        // report escapes stored text.
        const std::string text = "selector " + text::terminal_safe(key.selector) + ": " + pem.error().text();
        return std::unexpected(pem.error().kind() == KeyError::Kind::Decrypt ? KeyError::decrypt(text)
                                                                             : KeyError::unreadable(text));
    }
    return {};
}

std::expected<std::string, KeyError> reseal_record(const MasterKey& master, std::string_view stored,
                                                   std::string_view from_tenant, std::string_view to_tenant,
                                                   std::string_view domain) {
    auto keys = decode_keys(stored);
    if (!keys) return std::unexpected(keys.error());
    for (StoredDkimKey& key : *keys) {
        auto pem = open_private(master, from_tenant, domain, key);
        if (!pem) return std::unexpected(pem.error());
        auto sealed = master.seal(aad_for(to_tenant, domain, key.selector), pem->view());
        if (!sealed) return std::unexpected(sealed.error());
        key.sealed_pkcs8_pem = dnssec::b64(*sealed);
    }
    return encode_keys(*keys);
}

}  // namespace dkimkeys
}  // namespace korvel::admin
