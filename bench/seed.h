// Seeding for the benchmarks: the rows each whole-range program walks, many
// of them, written straight through the client in large transactions.
//
// Records are made with the demonstration's makers (demo/deployment.h) and
// written with its Seed, a batch at a time: row i of a kind is always the
// same bytes, so runs and sizes compare.
#pragma once

#include <cstddef>
#include <string>

#include "admin/domain_record.h"
#include "admin/invite.h"
#include "admin/provision.h"
#include "client/fdb.h"
#include "demo/deployment.h"

namespace korvel::bench {

// Writes the rows `fill(seed, i)` adds for i in [0, n), `per_tx` values of i
// to a transaction; the client's error text on failure.
template <class Fill>
std::expected<void, std::string> seed_rows(fdb::Database& db, std::size_t n, std::size_t per_tx, Fill&& fill) {
    for (std::size_t base = 0; base < n; base += per_tx) {
        demo::Seed seed;
        for (std::size_t i = base; i < n && i < base + per_tx; ++i) fill(seed, i);
        if (auto written = seed.write(db); !written) return written;
    }
    return {};
}

// ---- Records, row i -----------------------------------------------------------

// The tenant of row i when rows are spread over `tenants` tenants.
std::string tenant_id(std::size_t i, std::size_t tenants);

// An account of tenant_id(i, tenants) in one of `domains` domains
// (domain(j, ...)), with that domain's id.
admin::AccountRecord account(std::size_t i, std::size_t tenants, std::size_t domains);
// Domain j of the accounts, filed under the tenant its accounts use.
admin::DomainRecord account_domain(std::size_t j, std::size_t tenants);

// An invite as korvel-invite stores it, with its key.
struct StoredInvite {
    std::string key;
    admin::InviteRecord record;
};
StoredInvite invite(std::size_t i);

// A stored Sieve script of a few hundred bytes, like the filters users keep.
std::string sieve_script(std::size_t i);
// Its key: even rows are active scripts, odd ones named "main".
std::string sieve_key(std::size_t i);

// A domain without an id (as korvel-backfill-domainids finds them).
admin::DomainRecord domain_without_id(std::size_t i);

// ---- Whole kinds --------------------------------------------------------------

// n accounts in `tenants` tenants and `domains` domains: tenant rows, the
// domains' three copies, and each account's row (the tenant's account range
// korvel-domain-reparent audit walks).
std::expected<void, std::string> seed_accounts(fdb::Database& db, std::size_t n, std::size_t tenants,
                                               std::size_t domains);
// n account-id index entries (what korvel-backfill-account-count counts).
std::expected<void, std::string> seed_account_ids(fdb::Database& db, std::size_t n);
// n invites.
std::expected<void, std::string> seed_invites(fdb::Database& db, std::size_t n);
// n stored Sieve scripts, half active, half named.
std::expected<void, std::string> seed_sieve_scripts(fdb::Database& db, std::size_t n);
// n domains without an id: their index and tenant copies.
std::expected<void, std::string> seed_domains_without_id(fdb::Database& db, std::size_t n);

}  // namespace korvel::bench
