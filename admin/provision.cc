/*
 * Implements the JSON formats of the tenant and account records and the provisioning registry's
 * listings, lookups and domain-id repoint. A listing goes list_accounts or list_tenants, then
 * scan_page, then page_rows: page_rows reads page size + 1 raw rows in one transaction to learn
 * whether more remain, and scan_page decodes them, dropping rows that fail. Lookups read one key
 * and treat a record that does not decode like a missing one. The repoint runs a read-and-decide
 * closure through store::Landing, so the account row and the index rows it mends commit together
 * or not at all.
 */
#include "admin/provision.h"

#include <algorithm>
#include <utility>

#include "store/keyspace.h"
#include "store/landing.h"
#include "store/range.h"
#include "store/runner.h"
#include "text/unicode.h"

namespace korvel::admin {

using store::Keyspace;

const json::Format<TenantRecord>& TenantRecord::json_format() {
    using R = TenantRecord;
    // Built once, on the first call, and shared by every later encode and decode; C++ makes that
    // first initialization thread-safe.
    static const json::Format<R> format("TenantRecord", {
                                                            json::field<&R::id>("id").required(),
                                                            json::field<&R::name>("name").required(),
                                                            json::field<&R::status>("status").required(),
                                                            json::field<&R::plan_id>("planId").required(),
                                                            json::field<&R::home_cell>("homeCell").required(),
                                                            json::field<&R::created_at_secs>("createdAtSecs"),
                                                            json::field<&R::created_at>("createdAt"),
                                                        });
    return format;
}

const json::Format<Coexistence>& Coexistence::json_format() {
    using R = Coexistence;
    static const json::Format<R> format("Coexistence", {
                                                           json::field<&R::phase>("phase").required(),
                                                           json::field<&R::relay_to>("relayTo"),
                                                           json::field<&R::relay_host>("relayHost"),
                                                       });
    return format;
}

const json::Format<AccountRecord>& AccountRecord::json_format() {
    using R = AccountRecord;
    // Fields are written in this order; "coexistence" and "settings" are left out when empty, and
    // the others are always written.
    static const json::Format<R> format("AccountRecord",
                                        {
                                            json::field<&R::id>("id").required(),
                                            json::field<&R::tenant_id>("tenantId").required(),
                                            json::field<&R::address>("address").required(),
                                            json::field<&R::domain>("domain").required(),
                                            json::field<&R::domain_id>("domainId"),
                                            json::field<&R::display_name>("displayName"),
                                            json::field<&R::status>("status").required(),
                                            json::field<&R::quota_bytes>("quotaBytes"),
                                            json::field<&R::aliases>("aliases"),
                                            json::field<&R::created_at_secs>("createdAtSecs"),
                                            json::field<&R::created_at>("createdAt"),
                                            json::field<&R::coexistence>("coexistence").skip_if_empty(),
                                            json::field<&R::settings>("settings").skip_if_empty(),
                                        });
    return format;
}

std::string AccountRecord::serialize() const {
    // Goes through AccountRecord::json_format, so the output matches the field list above.
    return json::encode(*this);
}

namespace {

// True when an address-index value holds the account `id`: an account entry
// (not a group entry) read as a document tree, as the index is read.
bool holds_account(std::string_view value, std::string_view id) {
    auto tree = json::parse_tree(value);
    if (!tree) return false;
    // A value with no "entity" member, or with any entity other than "group", is still tried as an
    // account.
    if (const json::Value* entity = tree->find("entity")) {
        if (entity->kind == json::Kind::String && entity->text == "group") return false;
    }
    auto account = json::read<AccountRecord>(*tree);
    return account && account->id == id;
}

}  // namespace

ProvisionRegistry::ProvisionRegistry(std::shared_ptr<fdb::Database> db)
    : db(std::move(db)), cred_cache(CredCache::from_env()) {}

namespace {

// Where a page of the tenant's accounts begins: right after the cursor's row.
std::string accounts_from(std::string_view tenant_id, std::optional<std::string_view> cursor) {
    if (!cursor) return Keyspace::prov_account_prefix(tenant_id);
    std::string begin = Keyspace::prov_account(tenant_id, *cursor);
    begin += '\0';
    return begin;
}

}  // namespace

std::expected<Page<AccountRecord>, AdminError> ProvisionRegistry::list_accounts(std::string_view tenant_id,
                                                                                std::optional<std::string_view> cursor,
                                                                                std::uint64_t page_size) const {
    return scan_page<AccountRecord>(Keyspace::prov_account_prefix(tenant_id), accounts_from(tenant_id, cursor),
                                    page_size);
}

std::expected<Page<TenantRecord>, AdminError> ProvisionRegistry::list_tenants(std::optional<std::string_view> cursor,
                                                                              std::uint64_t page_size) const {
    std::string prefix = Keyspace::prov_tenant_prefix();
    std::string begin = prefix;
    // The same rule as accounts_from: without a cursor the scan starts at the prefix, and with one
    // it starts just past that tenant's key.
    if (cursor) {
        begin = Keyspace::prov_tenant(*cursor);
        begin += '\0';
    }
    return scan_page<TenantRecord>(prefix, begin, page_size);
}

std::expected<Page<std::string>, AdminError> ProvisionRegistry::page_rows(std::string_view prefix,
                                                                          std::string_view begin,
                                                                          std::uint64_t page_size) const {
    // Bounds the page: a size of 0 becomes 1, and 500 becomes kMaxPage (200).
    const std::size_t n = static_cast<std::size_t>(std::clamp<std::uint64_t>(page_size, 1, kMaxPage));
    // The exclusive upper bound of the prefix's range, so the scan never reads rows outside it.
    const std::string end = Keyspace::prefix_end(prefix);
    auto rows = store::run(*db, [&](fdb::Transaction& tx) -> std::expected<std::vector<fdb::KeyValue>, TxFailure> {
        // The extra row only shows that another page exists; it is not returned.
        return store::read_rows(tx, begin, end, n + 1);
    });
    if (!rows) return std::unexpected(AdminError::from(rows.error()));

    Page<std::string> page;
    // With rows a, b and c and n = 2, the page returns a and b.
    const std::size_t examined = std::min(rows->size(), n);
    for (std::size_t i = 0; i < examined; ++i) page.items.push_back(std::move((*rows)[i].value));
    // The cursor is the suffix of the last returned row (b in the example), not of the extra row.
    // The next call starts at b\0, so it begins at c. Every row lies between the prefix and
    // prefix_end, so the prefix can be cut off each key.
    if (rows->size() > n) page.next_cursor = (*rows)[n - 1].key.substr(prefix.size());
    return page;
}

std::expected<std::optional<TenantRecord>, AdminError> ProvisionRegistry::get_tenant(std::string_view tenant_id) const {
    auto value = store::read_key(*db, Keyspace::prov_tenant(tenant_id));
    if (!value) return std::unexpected(AdminError::from(value.error()));
    // A missing row and an undecodable row both come back as none; only a store failure is an
    // error.
    if (!*value) return std::nullopt;
    auto record = json::decode<TenantRecord>(**value);
    if (!record) return std::nullopt;
    return std::move(*record);
}

std::expected<std::optional<std::string>, AdminError> ProvisionRegistry::tenant_id_by_name(
    std::string_view name) const {
    auto value = store::read_key(*db, Keyspace::prov_tenant_name(name));
    if (!value) return std::unexpected(AdminError::from(value.error()));
    if (!*value) return std::nullopt;
    // Invalid UTF-8 in the stored id is replaced rather than rejected.
    return text::lossy_utf8(**value);
}

std::expected<std::optional<AccountRecord>, AdminError> ProvisionRegistry::repoint_account_domain_id(
    std::string_view tenant_id, std::string_view address, std::string_view domain_id) const {
    const std::string key = Keyspace::prov_account(tenant_id, address);
    // An owned copy, so the closure does not depend on the caller's view.
    const std::string new_id(domain_id);
    using Repointed = std::optional<AccountRecord>;
    store::Landing<Repointed> landing;
    using Decided = std::expected<store::Decision<Repointed>, TxFailure>;
    // The closure decides from the stored value: keep commits nothing, and put writes the account
    // and its riders.
    auto written = landing.write_key(*db, key, [&](fdb::Reads tx, const store::Held& stored) -> Decided {
        // An absent or undecodable account gives none and writes nothing, not even index rows.
        if (!stored) return store::Decision<Repointed>::keep(std::nullopt);
        auto account = json::decode<AccountRecord>(*stored);
        if (!account) return store::Decision<Repointed>::keep(std::nullopt);
        account->domain_id = new_id;
        auto bytes = json::encode_checked(*account);
        // Encoding fails when, for example, domain_id is not UTF-8. The error aborts the
        // transaction, so nothing is written.
        if (!bytes) return std::unexpected(AdminError::Internal{bytes.error().reason});
        // The index rows are copies of the account: they commit with it.
        store::Riders rows;
        // Each index row is read in the same transaction. It is written when it is absent, or when
        // it holds this account (same id) with bytes that differ. Rows holding another account, a
        // group or unreadable data are left as they are.
        auto index = [&](const std::string& addr) -> std::expected<void, fdb::Error> {
            const std::string addr_key = Keyspace::prov_addr(addr);
            auto entry = tx.get(addr_key);
            if (!entry) return std::unexpected(entry.error());
            if (!*entry || (holds_account(**entry, account->id) && **entry != *bytes)) rows.set(addr_key, *bytes);
            return {};
        };
        // The primary address is handled first, then each alias. A read error on any of them
        // aborts the whole decision.
        if (auto st = index(account->address); !st) return std::unexpected(st.error());
        for (const std::string& alias : account->aliases) {
            if (auto st = index(alias); !st) return std::unexpected(st.error());
        }
        // A re-run that finds the account and its rows repointed commits
        // nothing; one that finds only rows to mend writes the account again
        // as it is with them.
        if (*stored == *bytes && rows.empty()) return store::Decision<Repointed>::keep(std::move(*account));
        // The account row is rewritten even when only index rows changed, so it commits together
        // with them.
        return store::Decision<Repointed>::put(std::move(*account), std::move(*bytes), std::move(rows));
    });
    if (!written) return std::unexpected(AdminError::from(written.error()));
    // The account as decided, or none when nothing was found to repoint.
    return std::move(*written);
}

}  // namespace korvel::admin
