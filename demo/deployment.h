// Writing a deployment's records through the library: tenants, accounts,
// domains, DNS rows, audit rows and sealed keys, in the stored forms the
// mail server reads. The demonstration program seeds its deployment with it,
// and the tests of the tools seed theirs.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "admin/dnsaudit.h"
#include "admin/domain_record.h"
#include "admin/invite.h"
#include "admin/masterkey.h"
#include "admin/provision.h"
#include "client/fdb.h"

namespace korvel::demo {

// Rows gathered in order, then written in one transaction.
class Seed {
public:
    // The tenant record and its name row.
    void tenant(std::string_view id, std::string_view name);
    // The account row, the address-index rows of its address and aliases and
    // (for an account with an id) its account-id index row.
    void account(const admin::AccountRecord& account);
    // The three copies of a domain record (by id only with a domainId).
    void domain(const admin::DomainRecord& record);
    // One audit row of (tenant, zone).
    void audit_row(std::string_view tenant, std::string_view zone, std::uint32_t sequence,
                   const admin::ZoneChange& change);
    void put(std::string key, std::string value);

    const std::vector<fdb::KeyValue>& rows() const { return rows_; }

    // Sets every row in one transaction of the runner; the client's error
    // text on failure.
    std::expected<void, std::string> write(fdb::Database& db) const;

private:
    std::vector<fdb::KeyValue> rows_;
};

// An active account of `tenant` at `address`, its domain the part after "@".
admin::AccountRecord account(std::string_view tenant, std::string_view address, std::string_view domain_id);

// A domain record as the registry stores it.
admin::DomainRecord domain(std::string_view name, std::string_view tenant, std::string_view domain_id);

// A DNSSEC key record of (tenant, zone) holding a fresh P-256 "ksk" and
// "zsk", their private halves sealed under `master` for that tenant.
std::expected<std::string, std::string> dnssec_record(const admin::MasterKey& master, std::string_view tenant,
                                                      std::string_view zone, std::uint64_t created);

// The stored Sieve scripts of acme's people, as the mail server keeps them:
// alice's and carol's active scripts parse; bob's named script "old-spam",
// written before the parser checked its require lines, no longer does.
void sieve_scripts(Seed& seed);

// The demonstration deployment: tenants "acme" and "acme-legacy" (and
// "globex"), the domain acme.example filed under acme-legacy while acme's
// accounts use it, with custom DNS records, a zone serial, an audit trail,
// DNSSEC and DKIM keys sealed under `master`, and the Sieve scripts above.
std::expected<Seed, std::string> demo_deployment(const admin::MasterKey& master);

// ---- Signup invites ------------------------------------------------------------
// An invite stored as the invite program stores it: under the hash of `code`,
// its id the code's short id.
void add_invite(Seed& seed, std::string_view code, admin::InviteRecord record);
// The demonstration's invites (part of demo_deployment): one usable, one
// whose uses are spent, one expired.
void add_demo_invites(Seed& seed);

// The demonstration domain and the tenant name it belongs in.
inline constexpr std::string_view kDemoDomain = "acme.example";
inline constexpr std::string_view kDemoDestination = "acme";

}  // namespace korvel::demo
