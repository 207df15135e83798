#include "demo/deployment.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <utility>

#include "admin/dkimkeys.h"
#include "admin/dnskeys.h"
#include "dns/crypto.h"
#include "dns/dnssec.h"
#include "store/keyspace.h"
#include "store/runner.h"
#include "text/json.h"

namespace korvel::demo {

using store::Keyspace;

void Seed::tenant(std::string_view id, std::string_view name) {
    admin::TenantRecord record;
    record.id = std::string(id);
    record.name = std::string(name);
    put(Keyspace::prov_tenant(id), json::encode(record));
    put(Keyspace::prov_tenant_name(name), std::string(id));
}

void Seed::account(const admin::AccountRecord& account) {
    const std::string json = account.serialize();
    put(Keyspace::prov_account(account.tenant_id, account.address), json);
    put(Keyspace::prov_addr(account.address), json);
    for (const std::string& alias : account.aliases) put(Keyspace::prov_addr(alias), json);
}

void Seed::domain(const admin::DomainRecord& record) {
    const std::string json = record.serialize();
    put(Keyspace::domain_index(record.domain), json);
    put(Keyspace::domain(record.tenant, record.domain), json);
    if (!record.domain_id.empty()) put(Keyspace::domain_by_id(record.domain_id), json);
}

void Seed::audit_row(std::string_view tenant, std::string_view zone, std::uint32_t sequence,
                     const admin::ZoneChange& change) {
    put(Keyspace::dns_audit(tenant, zone, static_cast<std::uint64_t>(change.at_millis), sequence),
        json::encode(change));
}

void Seed::put(std::string key, std::string value) {
    rows_.push_back(fdb::KeyValue{std::move(key), std::move(value)});
}

std::expected<void, std::string> Seed::write(fdb::Database& db) const {
    auto done = store::run(db, [&](fdb::Transaction& tx) -> std::expected<void, store::TxError<store::NoBodyError>> {
        for (const fdb::KeyValue& row : rows_) tx.set(row.key, row.value);
        return {};
    });
    if (!done) return std::unexpected(done.error().text());
    return {};
}

admin::AccountRecord account(std::string_view tenant, std::string_view address, std::string_view domain_id) {
    admin::AccountRecord a;
    a.id = "acct-" + std::string(address);
    a.tenant_id = std::string(tenant);
    a.address = std::string(address);
    a.domain = std::string(address.substr(address.find('@') + 1));
    a.domain_id = std::string(domain_id);
    a.display_name = std::string(address.substr(0, address.find('@')));
    return a;
}

admin::DomainRecord domain(std::string_view name, std::string_view tenant, std::string_view domain_id) {
    admin::DomainRecord d;
    d.domain_id = std::string(domain_id);
    d.domain = std::string(name);
    d.tenant = std::string(tenant);
    return d;
}

namespace {

// A fresh P-256 private key as PKCS#8 DER.
std::expected<crypto::SecretBytes, std::string> fresh_p256() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                            &EVP_PKEY_free);
    if (!key) return std::unexpected(crypto::openssl_error("P-256 key generation failed"));
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(EVP_PKEY2PKCS8(key.get()),
                                                                                   &PKCS8_PRIV_KEY_INFO_free);
    unsigned char* der = nullptr;
    const int length = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der) : -1;
    if (length <= 0) return std::unexpected(crypto::openssl_error("PKCS#8 encoding failed"));
    crypto::SecretBytes out(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length)));
    OPENSSL_clear_free(der, static_cast<std::size_t>(length));
    return out;
}

}  // namespace

std::expected<std::string, std::string> dnssec_record(const admin::MasterKey& master, std::string_view tenant,
                                                      std::string_view zone, std::uint64_t created) {
    admin::KeyRecord record;
    record.v = 1;
    for (std::string_view role : {"ksk", "zsk"}) {
        auto pkcs8 = fresh_p256();
        if (!pkcs8) return std::unexpected(pkcs8.error());
        auto signer = dnssec::RingSigner::from_pkcs8(pkcs8->view());
        if (!signer) return std::unexpected(signer.error().display());
        auto sealed = master.seal(admin::dnskeys::aad_for(tenant, zone, role), pkcs8->view());
        if (!sealed) return std::unexpected(sealed.error().display());
        record.keys.push_back(admin::StoredKey{
            .role = std::string(role),
            .algorithm = 13,
            .created = created,
            .public_key = dnssec::b64(signer->public_key_bytes()),
            .sealed_pkcs8 = dnssec::b64(*sealed),
            .state = "active",
            .state_since = created,
        });
    }
    return admin::dnskeys::encode_record(record);
}

namespace {

// What the two backfills find to do in the demonstration deployment: the
// account-id index entry of every account the seed holds (the key's account
// id, the value the tenant id and address that end its account key), a
// counter that has fallen behind, and a domain that still has no domain id.
void add_backfill_examples(Seed& seed, std::string_view tenant, std::uint64_t created) {
    const std::string accounts("prov\0acct\0", 10);
    std::vector<fdb::KeyValue> entries;
    for (const fdb::KeyValue& row : seed.rows()) {
        if (!row.key.starts_with(accounts)) continue;
        if (auto account = json::decode<admin::AccountRecord>(row.value)) {
            entries.push_back({Keyspace::prov_account_id_prefix() + account->id, row.key.substr(accounts.size())});
        }
    }
    const std::uint64_t stale = entries.empty() ? 0 : entries.size() - 1;
    for (fdb::KeyValue& entry : entries) seed.put(std::move(entry.key), std::move(entry.value));
    std::string counter(8, '\0');
    for (std::size_t i = 0; i < 8; ++i) counter[i] = static_cast<char>((stale >> (8 * i)) & 0xFF);
    seed.put(Keyspace::prov_stats_accounts(), std::move(counter));

    admin::DomainRecord without_id = domain("initech.example", tenant, "");
    without_id.created_at = created;
    seed.domain(without_id);
}

}  // namespace

std::expected<Seed, std::string> demo_deployment(const admin::MasterKey& master) {
    constexpr std::string_view kLegacy = "t-acme-legacy";
    constexpr std::string_view kAcme = "t-acme";
    constexpr std::string_view kGlobex = "t-globex";
    constexpr std::string_view kDomainId = "7f3a9c1e-4b2d-4e8f-9a61-2c5d8e0b1f47";
    constexpr std::uint64_t kCreated = 1718438400;  // 2024-06-15

    Seed seed;
    seed.tenant(kAcme, kDemoDestination);
    seed.tenant(kLegacy, "acme-legacy");
    seed.tenant(kGlobex, "globex");

    admin::DomainRecord acme = domain(kDemoDomain, kLegacy, kDomainId);
    acme.created_at = kCreated;
    acme.dns_mode = admin::DnsMode::Internal;
    seed.domain(acme);
    seed.domain(domain("globex.example", kGlobex, "b81e4f0a-93c7-4d2e-8b5f-6a0c1d9e7f32"));

    // acme's people use the domain filed under acme-legacy: alice still
    // carries the id of a domain deleted long ago, bob none at all.
    seed.account(account(kAcme, "alice@acme.example", "0d4c2b1a-dead-4bee-8f00-000000000000"));
    seed.account(account(kAcme, "bob@acme.example", ""));
    seed.account(account(kAcme, "carol@acme.example", kDomainId));
    seed.account(account(kLegacy, "postmaster@acme.example", kDomainId));
    seed.account(account(kGlobex, "hank@globex.example", "b81e4f0a-93c7-4d2e-8b5f-6a0c1d9e7f32"));

    const std::string rr = Keyspace::dns_rrset_prefix(kLegacy, kDemoDomain);
    seed.put(rr + std::string("@\0MX", 4), R"(["10 mx1.acme.example."])");
    seed.put(rr + std::string("www\0A", 5), R"(["192.0.2.10"])");
    seed.put(rr + std::string("_dmarc\0TXT", 10), R"(["v=DMARC1; p=quarantine"])");
    seed.put(Keyspace::dns_zone(kLegacy, kDemoDomain), "2024061503");

    const admin::Actor operator_actor{"api:ops@acme.example"};
    std::int64_t at = static_cast<std::int64_t>(kCreated) * 1000;
    seed.audit_row(
        kLegacy, kDemoDomain, 0,
        admin::ZoneChange{
            at, operator_actor.text, admin::dnsaudit::Action::Upsert, "@", "MX", {}, {"10 mx1.acme.example."}});
    seed.audit_row(
        kLegacy, kDemoDomain, 0,
        admin::ZoneChange{
            at + 60000, operator_actor.text, admin::dnsaudit::Action::Upsert, "www", "A", {}, {"192.0.2.10"}});

    auto dnssec = dnssec_record(master, kLegacy, kDemoDomain, kCreated);
    if (!dnssec) return std::unexpected(dnssec.error());
    seed.put(Keyspace::dns_key(kLegacy, kDemoDomain), std::move(*dnssec));
    auto dkim = admin::dkimkeys::generate_record(master, kLegacy, kDemoDomain);
    if (!dkim) return std::unexpected(dkim.error().display());
    seed.put(Keyspace::dkim_key(kLegacy, kDemoDomain), std::move(*dkim));
    add_backfill_examples(seed, kGlobex, kCreated);
    return seed;
}

}  // namespace korvel::demo
