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

namespace {

// How one writing transaction of a recount ended.
struct CountWrite {
    // The count is stored: by this transaction, or by an earlier attempt
    // whose commit result was unknown. False: the counter is not what it
    // was when the count began, and the count is stale.
    bool stored = false;
    // An attempt wrote and its commit result was unknown: the count may have
    // been stored for a while, and the counter moved on from it.
    bool may_have_written = false;
};

// The writing transaction of one round: stores `value` (the count's bytes)
// when the counter still holds `start`, the bytes read before the count
// began. A retry after an unknown commit result that finds `value` stored
// takes it as its own. A run that failed after such a result reads the
// counter once more: `value` there is the count stored, anything else leaves
// the run's error (that unknown result) standing.
std::expected<CountWrite, AdminError> write_count(fdb::Database& db, const std::string& key,
                                                  const std::optional<std::string>& start, const std::string& value) {
    store::OwnWrites<std::string> own;  // the count's bytes, as each attempt wrote them
    auto written =
        store::run(db, [&](fdb::Transaction& tx, const store::Attempt& attempt) -> std::expected<bool, TxFailure> {
            own.begin(attempt);
            auto stored = tx.get(key);
            if (!stored) return std::unexpected(stored.error());
            if (!own.unknown().empty() && *stored == value) return true;
            if (*stored != start) return false;
            tx.set(key, value);
            own.wrote(value);
            return true;
        });
    const bool may_have_written = !own.unknown().empty();
    if (written) return CountWrite{.stored = *written, .may_have_written = may_have_written};
    if (written.error().maybe_committed() && may_have_written) {
        auto now = store::read_key(db, key);
        if (now && *now == value) return CountWrite{.stored = true, .may_have_written = true};
    }
    return std::unexpected(AdminError::from(written.error()));
}

}  // namespace

std::expected<ProvisionRegistry::Recount, AdminError> ProvisionRegistry::recount_accounts() const {
    const std::string key = Keyspace::prov_stats_accounts();
    // What the counter held before the first round whose write may have
    // applied: the value this recount reports as the one it replaced.
    std::optional<std::optional<std::string>> before_first_write;
    Recount recount;
    for (int round = 0; round < kRecountRounds; ++round) {
        auto start = store::read_key(*db, key);
        if (!start) return std::unexpected(AdminError::from(start.error()));
        auto count = count_accounts_by_index();
        if (!count) return std::unexpected(std::move(count.error()));
        recount.count = *count;
        auto written = write_count(*db, key, *start, counter_bytes(*count));
        if (!written) return std::unexpected(std::move(written.error()));
        if (!before_first_write && (written->stored || written->may_have_written)) before_first_write = *start;
        if (written->stored) {
            recount.previous = counter_value(*before_first_write);
            return recount;
        }
    }
    if (before_first_write) recount.previous = counter_value(*before_first_write);
    recount.stored = false;
    return recount;
}

}  // namespace korvel::admin
