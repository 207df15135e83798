#include "admin/domain_registry.h"

#include "store/keyspace.h"
#include "store/range.h"
#include "store/runner.h"

namespace korvel::admin {

using store::Keyspace;

std::expected<std::optional<DomainRecord>, AdminError> DomainRegistry::get_by_name(std::string_view name) const {
    auto value = store::read_key(*db, Keyspace::domain_index(name));
    if (!value) return std::unexpected(AdminError::from(value.error()));
    if (!*value) return std::nullopt;
    return DomainRecord::decode(**value);
}

std::expected<Reparent, TxFailure> DomainRegistry::reparent_in(fdb::Transaction& tx, std::string_view name,
                                                               std::string_view from_tenant,
                                                               std::string_view to_tenant) {
    const std::string index_key = Keyspace::domain_index(name);
    auto stored = tx.get(index_key);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return Reparent{Reparent::Missing{}};
    auto record = DomainRecord::decode(**stored);
    if (!record) return Reparent{Reparent::Unreadable{}};
    if (record->tenant == to_tenant) return Reparent{Reparent::AlreadyThere{std::move(*record)}};
    if (record->tenant != from_tenant) return Reparent{Reparent::Elsewhere{std::move(record->tenant)}};

    const std::string old_key = Keyspace::domain(record->tenant, record->domain);
    record->tenant = std::string(to_tenant);
    auto bytes = json::encode_checked(*record);
    if (!bytes) return std::unexpected(AdminError::Internal{bytes.error().reason});
    tx.clear(old_key);
    tx.set(Keyspace::domain(to_tenant, record->domain), *bytes);
    tx.set(index_key, *bytes);
    if (!record->domain_id.empty()) tx.set(Keyspace::domain_by_id(record->domain_id), *bytes);
    return Reparent{Reparent::Moved{std::move(*record)}};
}

std::expected<Reparent, AdminError> DomainRegistry::reparent(std::string_view name, std::string_view from_tenant,
                                                             std::string_view to_tenant) const {
    auto outcome = store::run(*db, [&](fdb::Transaction& tx) { return reparent_in(tx, name, from_tenant, to_tenant); });
    if (!outcome) return std::unexpected(AdminError::from(outcome.error()));
    return std::move(*outcome);
}

std::expected<DomainScan, AdminError> DomainRegistry::scan(std::uint64_t bound) const {
    const std::string prefix = Keyspace::domain_index_prefix();
    const std::string end = Keyspace::prefix_end(prefix);
    auto result = store::run(*db, [&](fdb::Transaction& tx) -> std::expected<DomainScan, TxFailure> {
        DomainScan scan;
        auto read = store::read_range(tx, prefix, end, [&](fdb::KeyValue&& row) {
            if (scan.domains.size() >= bound) {
                scan.truncated = true;
                return false;
            }
            if (auto record = DomainRecord::decode(row.value)) {
                scan.domains.push_back(std::move(*record));
            } else {
                ++scan.undecodable;
            }
            return true;
        });
        if (!read) return std::unexpected(read.error());
        return scan;
    });
    if (!result) return std::unexpected(AdminError::from(result.error()));
    return std::move(*result);
}

}  // namespace korvel::admin
