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
    // The account-id index: tenant id, 00, primary address.
    if (!account.id.empty()) put(Keyspace::prov_account_id(account.id), account.tenant_id + '\0' + account.address);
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

void sieve_scripts(Seed& seed) {
    const std::string active("prov\0sieve\0", 11);
    const std::string named("prov\0sievescript\0", 17);
    seed.put(active + "alice@acme.example",
             "require [\"fileinto\", \"imap4flags\"];\n"
             "if header :contains \"List-Id\" \"<announce.acme.example>\" {\n"
             "  fileinto :flags \"\\\\Seen\" \"Lists/Announce\";\n"
             "  stop;\n"
             "}\n");
    seed.put(active + "carol@acme.example",
             "require \"vacation\";\n"
             "vacation :days 7 :subject \"Out of office\" \"I am away until Monday.\";\n");
    seed.put(named + "bob@acme.example" + std::string(1, '\0') + "old-spam",
             "if header :contains \"Subject\" \"[SPAM]\" {\n"
             "  fileinto \"Junk\";\n"
             "}\n");
}

namespace {

// What the two backfills find to do in the demonstration deployment: a
// counter that has fallen one behind the accounts the seed holds (each with
// its account-id index entry, written by Seed::account), and a domain that
// still has no domain id.
void add_backfill_examples(Seed& seed, std::string_view tenant, std::uint64_t created) {
    const std::string index = Keyspace::prov_account_id_prefix();
    std::uint64_t accounts = 0;
    for (const fdb::KeyValue& row : seed.rows()) accounts += row.key.starts_with(index) ? 1 : 0;
    const std::uint64_t stale = accounts == 0 ? 0 : accounts - 1;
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
    add_demo_invites(seed);
    sieve_scripts(seed);

    add_backfill_examples(seed, kGlobex, kCreated);
    return seed;
}

void add_invite(Seed& seed, std::string_view code, admin::InviteRecord record) {
    const admin::invite::CodeHash hash = admin::invite::code_hash(code);
    record.id = admin::invite::invite_id(hash);
    seed.put(Keyspace::prov_invite(admin::invite::hash_bytes(hash)), json::encode(record));
}

void add_demo_invites(Seed& seed) {
    constexpr std::int64_t kIssued = 1718438400;  // 2024-06-15
    auto invite = [&](std::string_view tenant, std::string_view domain, std::optional<std::int64_t> expires,
                      std::uint32_t max_uses, std::uint32_t used, std::string_view note) {
        admin::InviteRecord r;
        r.tenant_id = std::string(tenant);
        r.domain = std::string(domain);
        r.quota_bytes = std::uint64_t{1024} * 1048576;
        r.expires_at = expires;
        r.max_uses = max_uses;
        r.used = used;
        r.note = std::string(note);
        r.created_at = kIssued;
        return r;
    };
    add_invite(seed, "h7rkx2mq-4ptw9bzc-n3fva8ey-5sdgu6jk",
               invite("t-acme-legacy", kDemoDomain, std::nullopt, 5, 1, "new hires, June"));
    add_invite(seed, "q9dwe3tn-b6yhm2xa-k8pcr4vz-7gsj5fua",
               invite("t-acme-legacy", kDemoDomain, kIssued + 14 * 86400, 1, 1, "alice's sign-up"));
    add_invite(seed, "z2hqp6wd-t9nek3rx-m5cya8bg-4vjs7fup",
               invite("t-globex", "globex.example", kIssued + 14 * 86400, 3, 0, "contractor pilot"));
}

}  // namespace korvel::demo
