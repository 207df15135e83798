// Tenants and accounts: their stored records and the provisioning registry.
//
// A TenantRecord is stored under Keyspace::prov_tenant(id); an AccountRecord
// under Keyspace::prov_account(tenant id, address), and the same JSON under
// Keyspace::prov_addr of its address and of each alias. The mail server reads
// and writes the same rows.
//
// AccountRecord is written (serialize) with "id", "tenantId", "address",
// "domain", "domainId", "displayName", "status", "quotaBytes", "aliases",
// "createdAtSecs" and "createdAt" always, then "coexistence" when present and
// "settings" when not empty. Readers follow text/json.h; a record that fails
// in any member reads as absent (lookups) or is skipped (listings).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/credcache.h"
#include "admin/error.h"
#include "client/fdb.h"
#include "settings/settings.h"
#include "text/json.h"

namespace korvel::ldap {
class Directory;
}

namespace korvel::admin {

class WebhookRegistry;
class OAuthKeySource;
struct InviteRecord;

class AddressEntry;  // admin/group.h

enum class TenantStatus { Active, Suspended, Deprovisioning };
inline constexpr std::string_view kTenantStatusNames[] = {"active", "suspended", "deprovisioning"};
constexpr json::EnumNames json_enum(TenantStatus) {
    return {"TenantStatus", kTenantStatusNames};
}

enum class AccountStatus { Active, Suspended, Locked, Maintenance, Deleted };
inline constexpr std::string_view kAccountStatusNames[] = {"active", "suspended", "locked", "maintenance", "deleted"};
constexpr json::EnumNames json_enum(AccountStatus) {
    return {"AccountStatus", kAccountStatusNames};
}

enum class MigrationPhase { Pending, Migrating, Dual, Cutover, RolledBack };
inline constexpr std::string_view kMigrationPhaseNames[] = {"pending", "migrating", "dual", "cutover", "rolled_back"};
constexpr json::EnumNames json_enum(MigrationPhase) {
    return {"MigrationPhase", kMigrationPhaseNames};
}

struct TenantRecord {
    std::string id;  // also the last segment of its key
    std::string name;
    TenantStatus status = TenantStatus::Active;
    std::string plan_id;
    std::string home_cell;
    std::uint64_t created_at_secs = 0;
    std::string created_at;

    bool operator==(const TenantRecord&) const = default;
    static const json::Format<TenantRecord>& json_format();
};

// An account's migration state.
struct Coexistence {
    MigrationPhase phase = MigrationPhase::Pending;
    std::string relay_to;
    std::string relay_host;

    bool operator==(const Coexistence&) const = default;
    static const json::Format<Coexistence>& json_format();
};

struct AccountRecord {
    std::string id;
    std::string tenant_id;
    std::string address;  // the primary address, also the last segment of its key
    std::string domain;
    std::string domain_id;
    std::string display_name;
    AccountStatus status = AccountStatus::Active;
    std::uint64_t quota_bytes = 0;
    std::vector<std::string> aliases;
    std::uint64_t created_at_secs = 0;
    std::string created_at;
    std::optional<Coexistence> coexistence;
    settings::SettingsMap settings;

    bool operator==(const AccountRecord&) const = default;
    static const json::Format<AccountRecord>& json_format();

    std::string serialize() const;
};

// One page of a listing, and where the next page starts (none: the listing
// has no further rows). The cursor is the key suffix of the last row the page
// examined (an account's address, a tenant's id), so a walk goes on past rows
// that do not decode or whose record disagrees with its key.
template <class R>
struct Page {
    std::vector<R> items;
    std::optional<std::string> next_cursor;
};

class ProvisionRegistry {
public:
    // The registry over `db`, with the credential cache the environment asks
    // for (CredCache::from_env) and no other optional service.
    explicit ProvisionRegistry(std::shared_ptr<fdb::Database> db);

    std::shared_ptr<fdb::Database> db;
    std::shared_ptr<CredCache> cred_cache;
    std::shared_ptr<OAuthKeySource> oauth;
    std::shared_ptr<ldap::Directory> ldap;
    std::shared_ptr<WebhookRegistry> webhooks;

    // Largest page; a page size of 0 counts as 1.
    static constexpr std::uint64_t kMaxPage = 200;

    // One page of the tenant's accounts, in address order, starting after
    // `cursor` (from the start without one).
    std::expected<Page<AccountRecord>, AdminError> list_accounts(std::string_view tenant_id,
                                                                 std::optional<std::string_view> cursor,
                                                                 std::uint64_t page_size) const;
    // One page of all tenants, in id order.
    std::expected<Page<TenantRecord>, AdminError> list_tenants(std::optional<std::string_view> cursor,
                                                               std::uint64_t page_size) const;

    // One page of the rows under `prefix` from `begin` on, decoded as R. One
    // transaction: reads until it holds page size + 1 rows or the range ends;
    // decodes the first page-size rows, skipping those that do not decode.
    template <class R>
    std::expected<Page<R>, AdminError> scan_page(std::string_view prefix, std::string_view begin,
                                                 std::uint64_t page_size) const {
        auto rows = page_rows(prefix, begin, page_size);
        if (!rows) return std::unexpected(std::move(rows.error()));
        Page<R> page;
        page.next_cursor = std::move(rows->next_cursor);
        for (const std::string& value : rows->items) {
            if (auto record = json::decode<R>(value)) page.items.push_back(std::move(*record));
        }
        return page;
    }

    // The tenant's record; none when absent or unreadable.
    std::expected<std::optional<TenantRecord>, AdminError> get_tenant(std::string_view tenant_id) const;

    // The id stored for a tenant name (invalid UTF-8 replaced by U+FFFD); none
    // when the name has no row.
    std::expected<std::optional<std::string>, AdminError> tenant_id_by_name(std::string_view name) const;

    // Sets the account's domainId, in its account row and in the index rows of
    // its address and aliases, in one transaction. An index row is written
    // only when it is absent or holds this same account (same id); a row that
    // holds another account, a group or something unreadable is left alone.
    // Gives the account as written, or none when it is absent or unreadable
    // (nothing is written then). A `domain_id` that is not UTF-8 cannot be
    // stored as JSON: that fails (AdminError::Fdb carrying the Internal error)
    // and nothing is written. The write runs through store/landing.h.
    std::expected<std::optional<AccountRecord>, AdminError> repoint_account_domain_id(std::string_view tenant_id,
                                                                                      std::string_view address,
                                                                                      std::string_view domain_id) const;

    // ---- Signup invites (admin/invite.h; defined in admin/invite.cc) ----------
    // Makes a code, stores a copy of `record` under its hash with `id` set to
    // the short id, and gives the code. The key is the hash of a code nobody
    // else has seen (store/landing.h).
    std::expected<std::string, AdminError> create_invite(const InviteRecord& record) const;
    // The invite stored under the hash of `code` as typed; none when absent or
    // unreadable. Its id as stored.
    std::expected<std::optional<InviteRecord>, AdminError> get_invite(std::string_view code) const;
    // Every readable invite, in key (code hash) order; an empty stored id is
    // given the one of its key. Read page by page, one transaction a page.
    std::expected<std::vector<InviteRecord>, AdminError> list_invites() const;
    // Clears the key of `code`; true when a value (readable or not) was there
    // (store/landing.h).
    std::expected<bool, AdminError> revoke_invite(std::string_view code) const;
    // Clears the first invite in key order whose id is `id` (trimmed, ASCII
    // lower-cased); true only when the clearing transaction found that invite
    // still there with that id.
    std::expected<bool, AdminError> revoke_invite_by_id(std::string_view id) const;

    // ---- Account lookup and password change (admin/account.cc) ------------
    // The account whose id the account-id index names (its value: tenant id,
    // 00, primary address, decoded lossily). None when the index row or the
    // account row is absent or unreadable, or the index value has no 00 byte.
    std::expected<std::optional<AccountRecord>, AdminError> account_by_id(std::string_view id) const;
    // The address-index entry of the address, fully Unicode-lower-cased (not
    // trimmed); none when absent or unreadable.
    std::expected<std::optional<AddressEntry>, AdminError> resolve_address(std::string_view address) const;
    // The account whose login address this is; none for a group entry, an
    // unreadable entry or no entry.
    std::expected<std::optional<AccountRecord>, AdminError> account_by_address(std::string_view address) const;
    // True when the registry's directory owns the (lower-cased) address;
    // false without a directory.
    bool ldap_owns(std::string_view address) const;
    // Hashes the password (in the argon2 pool, before any transaction) and
    // stores it as the account's credential; see store_credential. Refuses a
    // directory-owned account and a password shorter than 8 bytes
    // (AdminError::Invalid). False when the account does not exist or is gone
    // by the time the credential would be written: nothing is written then.
    std::expected<bool, AdminError> set_password(std::string_view id, std::string_view password) const;
    // The write step of set_password, one transaction: re-reads the account
    // through the account-id index and, when it is still there, sets the
    // credential of `id` and clears the failed-login counters of the
    // account's address and aliases (as stored), its application passwords
    // and its sessions; otherwise writes nothing and gives false
    // (store/landing.h).
    std::expected<bool, AdminError> store_credential(std::string_view id, std::string_view phc) const;

    // ---- Account counting -------------------------------------------------
    // The account-id index (Keyspace::prov_account_id_prefix) holds one key
    // per account; the account counter (Keyspace::prov_stats_accounts) holds
    // their number as 8 bytes, a little-endian signed 64-bit integer. Bytes
    // after the eighth are ignored.

    // Rows of the account-id index read per page, each page in a transaction
    // of its own.
    static constexpr int kCountPage = 10000;

    // The number of keys in the account-id index, counted page by page (only
    // keys are looked at). A page goes on from the key after the last one
    // read while the page came full or the client reports more rows, so a
    // batch the client cuts short never ends the count early. Not one
    // snapshot: each page reads at its own version.
    std::expected<std::uint64_t, AdminError> count_accounts_by_index() const;

    // The stored counter; none when it is absent, shorter than 8 bytes or
    // negative.
    std::expected<std::optional<std::uint64_t>, AdminError> account_count() const;

    // Counts of the index a recount makes, each followed by its writing
    // transaction, before it gives up on a counter that keeps moving.
    static constexpr int kRecountRounds = 5;

    // What recount_accounts found and stored.
    struct Recount {
        std::uint64_t count = 0;
        // The counter as it was before the recount's first write: none when
        // absent or shorter than 8 bytes; a negative value as it was.
        std::optional<std::int64_t> previous;
        // False when the counter changed during each of kRecountRounds counts:
        // every count was stale, none was written, and `count` is the last.
        bool stored = true;
    };

    // Counts the index (count_accounts_by_index), then, in one transaction,
    // reads the counter and overwrites it with the count (a plain set, not an
    // atomic add). Every account creation raises the counter in the
    // transaction that adds its index key, so a counter that changed between
    // the start of the count and the writing transaction means the count
    // missed a change: it is not written, and the index is counted again, up
    // to kRecountRounds times (then Recount::stored is false). After a commit
    // of unknown result its receipt tells whether the count was stored
    // (store/landing.h). Nothing is written when counting fails.
    std::expected<Recount, AdminError> recount_accounts() const;

private:
    // The values of a page's first page-size rows (undecoded) and its cursor.
    std::expected<Page<std::string>, AdminError> page_rows(std::string_view prefix, std::string_view begin,
                                                           std::uint64_t page_size) const;
};

}  // namespace korvel::admin
