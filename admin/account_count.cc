// Account counting: ProvisionRegistry's count of the account-id index and the
// stored account counter.
#include "admin/provision.h"
#include "store/keyspace.h"
#include "store/landing.h"
#include "store/range.h"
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

}  // namespace

std::expected<std::uint64_t, AdminError> ProvisionRegistry::count_accounts_by_index() const {
    const std::string prefix = Keyspace::prov_account_id_prefix();
    const std::string end = Keyspace::prefix_end(prefix);
    // A page is one want-all batch of at most kCountPage rows; the next one
    // starts after its last key while it was full or the client reported more.
    auto read_page = [&](fdb::Transaction& tx, const store::Attempt&, const std::string& cursor,
                         store::Backlog& backlog) -> fdb::Result<store::WalkPage<std::string>> {
        store::RangeStream stream(
            tx, cursor, end, {.limit = static_cast<std::size_t>(kCountPage), .follow = false, .backlog = &backlog});
        auto batch = stream.next();
        if (!batch) return std::unexpected(batch.error());
        store::WalkPage<std::string> page{.rows = std::move(batch->rows), .next = std::nullopt};
        const bool full = page.rows.size() == static_cast<std::size_t>(kCountPage);
        if (!page.rows.empty() && (full || batch->more)) page.next = page.rows.back().key + '\0';
        return page;
    };
    std::uint64_t total = 0;
    auto counted = store::walk_pages(*db, prefix, read_page, [&](fdb::KeyValue&&) {
        ++total;
        return true;
    });
    if (!counted) return std::unexpected(AdminError::from(counted.error()));
    return total;
}

std::expected<std::optional<std::uint64_t>, AdminError> ProvisionRegistry::account_count() const {
    auto value = store::read_key(*db, Keyspace::prov_stats_accounts());
    if (!value) return std::unexpected(AdminError::from(value.error()));
    const auto n = counter_value(*value);
    if (!n || *n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*n);
}

namespace {

// The writing transaction of one round: stores `count` when the counter
// still holds `start`, the bytes read before the count began. True when the
// count is stored (or the counter held it already); false when the counter
// moved meanwhile, and the count is stale.
std::expected<bool, AdminError> write_count(fdb::Database& db, const std::string& key,
                                            const std::optional<std::string>& start, std::uint64_t count) {
    const std::string value = counter_bytes(count);
    store::Landing<bool> landing;
    auto written = landing.write_key(
        db, key, [&](fdb::Reads, const store::Held& stored) -> std::expected<store::Decision<bool>, TxFailure> {
            if (stored != start) return store::Decision<bool>::keep(false);
            // The counter holds the count already: nothing to write.
            if (stored == value) return store::Decision<bool>::keep(true);
            return store::Decision<bool>::put(true, value);
        });
    if (!written) return std::unexpected(AdminError::from(written.error()));
    return *written;
}

}  // namespace

std::expected<ProvisionRegistry::Recount, AdminError> ProvisionRegistry::recount_accounts() const {
    const std::string key = Keyspace::prov_stats_accounts();
    Recount recount;
    for (int round = 0; round < kRecountRounds; ++round) {
        auto start = store::read_key(*db, key);
        if (!start) return std::unexpected(AdminError::from(start.error()));
        auto count = count_accounts_by_index();
        if (!count) return std::unexpected(std::move(count.error()));
        recount.count = *count;
        auto written = write_count(*db, key, *start, *count);
        if (!written) return std::unexpected(std::move(written.error()));
        if (*written) {
            recount.previous = counter_value(*start);
            return recount;
        }
    }
    recount.stored = false;
    return recount;
}

}  // namespace korvel::admin
