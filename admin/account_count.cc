// Account counting: ProvisionRegistry's count of the account-id index and the
// stored account counter.
#include "admin/provision.h"
#include "store/keyspace.h"
#include "store/runner.h"

namespace korvel::admin {

using store::Keyspace;

namespace {

// The first 8 bytes of a counter value as a signed number; none when the
// value is absent or shorter.
std::optional<std::int64_t> counter_value(const std::optional<std::string>& value) {
    if (!value || value->size() < 8) return std::nullopt;
    std::uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>((*value)[static_cast<std::size_t>(i)]);
    return static_cast<std::int64_t>(n);
}

std::string counter_bytes(std::uint64_t n) {
    std::string bytes(8, '\0');
    for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return bytes;
}

// One page of the count: how many rows the range read gave, the last key,
// and whether the client reported more rows.
struct CountPage {
    std::uint64_t rows = 0;
    std::string last_key;
    bool more = false;
};

}  // namespace

std::expected<std::uint64_t, AdminError> ProvisionRegistry::count_accounts_by_index() const {
    const std::string prefix = Keyspace::prov_account_id_prefix();
    const auto end = fdb::KeySelector::first_greater_or_equal(Keyspace::prefix_end(prefix));
    std::string cursor = prefix;
    std::uint64_t total = 0;
    for (;;) {
        auto page = store::run(*db, [&](fdb::Transaction& tx) -> std::expected<CountPage, TxFailure> {
            auto batch = tx.get_range(fdb::KeySelector::first_greater_or_equal(cursor), end,
                                      {.limit = kCountPage, .mode = FDB_STREAMING_MODE_WANT_ALL, .iteration = 1});
            if (!batch) return std::unexpected(batch.error());
            CountPage counted{.rows = batch->rows.size(), .last_key = {}, .more = batch->more};
            if (!batch->rows.empty()) counted.last_key = std::move(batch->rows.back().key);
            return counted;
        });
        if (!page) return std::unexpected(AdminError::from(page.error()));
        total += page->rows;
        const bool full = page->rows == static_cast<std::uint64_t>(kCountPage);
        if (page->rows == 0 || !(full || page->more)) return total;
        cursor = std::move(page->last_key);
        cursor += '\0';
    }
}

std::expected<std::optional<std::uint64_t>, AdminError> ProvisionRegistry::account_count() const {
    auto value = store::read_key(*db, Keyspace::prov_stats_accounts());
    if (!value) return std::unexpected(AdminError::from(value.error()));
    const auto n = counter_value(*value);
    if (!n || *n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*n);
}

std::expected<ProvisionRegistry::Recount, AdminError> ProvisionRegistry::recount_accounts() const {
    auto count = count_accounts_by_index();
    if (!count) return std::unexpected(std::move(count.error()));
    const std::string key = Keyspace::prov_stats_accounts();
    const std::string value = counter_bytes(*count);
    auto previous = store::run(*db, [&](fdb::Transaction& tx) -> std::expected<std::optional<std::int64_t>, TxFailure> {
        auto stored = tx.get(key);
        if (!stored) return std::unexpected(stored.error());
        tx.set(key, value);
        return counter_value(*stored);
    });
    if (!previous) return std::unexpected(AdminError::from(previous.error()));
    return Recount{.count = *count, .previous = *previous};
}

}  // namespace korvel::admin
