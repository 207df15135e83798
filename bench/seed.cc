#include "bench/seed.h"

#include "store/keyspace.h"
#include "text/json.h"

namespace korvel::bench {

using store::Keyspace;

namespace {

constexpr std::size_t kPerTransaction = 5000;

std::string domain_name(std::size_t j) {
    return std::string("customer").append(std::to_string(j)) + ".example";
}

std::string domain_id(std::size_t j) {
    const std::string n = std::to_string(100000000000 + j);
    return "00000000-0000-4000-8000-" + n;
}

}  // namespace

std::string tenant_id(std::size_t i, std::size_t tenants) {
    return std::string("t-").append(std::to_string(i % tenants));
}

admin::DomainRecord account_domain(std::size_t j, std::size_t tenants) {
    return demo::domain(domain_name(j), tenant_id(j, tenants), domain_id(j));
}

admin::AccountRecord account(std::size_t i, std::size_t tenants, std::size_t domains) {
    // Domain j belongs to tenant j mod tenants: an account of tenant t uses a
    // domain of t, so the audit finds nothing to report.
    const std::size_t t = i % tenants;
    const std::size_t j = t + tenants * ((i / tenants) % (domains / tenants));
    const std::string address = std::string("user").append(std::to_string(10000000 + i)) + "@" + domain_name(j);
    admin::AccountRecord a = demo::account(tenant_id(i, tenants), address, domain_id(j));
    a.id = std::string("00000000-0000-4000-9000-").append(std::to_string(100000000000 + i));
    a.quota_bytes = std::uint64_t{1} << 30;
    a.created_at_secs = 1718438400 + i;
    a.created_at = "2024-06-15T08:00:00Z";
    return a;
}

StoredInvite invite(std::size_t i) {
    const admin::invite::CodeHash hash = admin::invite::code_hash(std::string("bench ").append(std::to_string(i)));
    StoredInvite s;
    s.key = Keyspace::prov_invite(admin::invite::hash_bytes(hash));
    admin::InviteRecord& r = s.record;
    r.id = admin::invite::invite_id(hash);
    r.tenant_id = std::string("t-").append(std::to_string(i % 50));
    r.domain = std::string("customer").append(std::to_string(i % 700)) + ".example";
    r.quota_bytes = 1073741824;
    r.expires_at = static_cast<std::int64_t>(1760000000 + i);
    r.max_uses = static_cast<std::uint32_t>(1 + i % 5);
    r.used = static_cast<std::uint32_t>(i % 3);
    r.note = std::string("onboarding batch ").append(std::to_string(i / 1000));
    r.created_at = static_cast<std::int64_t>(1750000000 + i);
    return s;
}

std::string sieve_script(std::size_t i) {
    return "require [\"fileinto\", \"imap4flags\", \"variables\"];\n"
           "if header :contains \"subject\" [\"[list-" +
           std::to_string(i % 97) +
           "]\", \"newsletter\"] {\n"
           "  fileinto :flags \"\\\\Seen\" \"Lists.${1}\";\n  stop;\n}\n"
           "if address :domain :is \"from\" \"example" +
           std::to_string(i % 13) + ".com\" { fileinto \"Work\"; }\nkeep;\n";
}

std::string sieve_key(std::size_t i) {
    static const std::string active("prov\0sieve\0", 11), named("prov\0sievescript\0", 17);
    const std::string address = std::string("user").append(std::to_string(i)) + "@example.com";
    if (i % 2 == 0) return active + address;
    return named + address + std::string(1, '\0') + "main";
}

admin::DomainRecord domain_without_id(std::size_t i) {
    admin::DomainRecord r = demo::domain(std::string("d").append(std::to_string(1000000 + i)) + ".example",
                                         std::string("t-").append(std::to_string(i % 97)), "");
    r.selectors = {"s1"};
    r.created_at = 1718438400;
    return r;
}

std::expected<void, std::string> seed_accounts(fdb::Database& db, std::size_t n, std::size_t tenants,
                                               std::size_t domains) {
    auto shape = seed_rows(db, tenants, kPerTransaction, [&](demo::Seed& seed, std::size_t t) {
        seed.tenant(tenant_id(t, tenants), std::string("tenant ").append(std::to_string(t)));
    });
    if (!shape) return shape;
    shape = seed_rows(db, domains, kPerTransaction,
                      [&](demo::Seed& seed, std::size_t j) { seed.domain(account_domain(j, tenants)); });
    if (!shape) return shape;
    return seed_rows(db, n, kPerTransaction, [&](demo::Seed& seed, std::size_t i) {
        const admin::AccountRecord a = account(i, tenants, domains);
        seed.put(Keyspace::prov_account(a.tenant_id, a.address), a.serialize());
    });
}

std::expected<void, std::string> seed_account_ids(fdb::Database& db, std::size_t n) {
    const std::string prefix = Keyspace::prov_account_id_prefix();
    return seed_rows(db, n, 20000, [&](demo::Seed& seed, std::size_t i) {
        const std::string id = std::string("acct-").append(std::to_string(10000000 + i));
        seed.put(prefix + id, std::string("t-") + std::to_string(i % 97) + '\0' + id + "@example.com");
    });
}

std::expected<void, std::string> seed_invites(fdb::Database& db, std::size_t n) {
    return seed_rows(db, n, kPerTransaction, [&](demo::Seed& seed, std::size_t i) {
        StoredInvite s = invite(i);
        seed.put(std::move(s.key), json::encode(s.record));
    });
}

std::expected<void, std::string> seed_sieve_scripts(fdb::Database& db, std::size_t n) {
    return seed_rows(db, n, kPerTransaction,
                     [&](demo::Seed& seed, std::size_t i) { seed.put(sieve_key(i), sieve_script(i)); });
}

std::expected<void, std::string> seed_domains_without_id(fdb::Database& db, std::size_t n) {
    return seed_rows(db, n, kPerTransaction, [&](demo::Seed& seed, std::size_t i) {
        const admin::DomainRecord r = domain_without_id(i);
        const std::string json = r.serialize();
        seed.put(Keyspace::domain_index(r.domain), json);
        seed.put(Keyspace::domain(r.tenant, r.domain), json);
    });
}

}  // namespace korvel::bench
