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

// How one writing transaction of a recount ended.
struct CountWrite {
    // The count is stored: by this transaction, or found in the counter
    // after a commit of unknown result, with the index counted then holding
    // as many keys. False: the counter is not what it was when the count
    // began, and the count is stale.
    bool stored = false;
    // An attempt wrote and its commit result was unknown: the count may have
    // been stored for a while, and the counter moved on from it.
    bool may_have_written = false;
};

// A round's write, judged by the counter. The counter's value proves nothing:
// the mail server moves it by one with every account made or removed, so it
// can reach the count, or come back to the value the round started from, by
// itself. That value ends the round with the unknown result (had the count
// been stored, and the counter moved back there since, storing the count
// again would be wrong). Any other value lets the round decide again from
// what it reads, whether the write applied or not: a counter that moved
// elsewhere makes the count stale, and one that holds the count is checked
// against the index (write_count).
struct CounterWrite {
    store::KeyWrite write;

    explicit CounterWrite(store::KeyWrite w) : write(std::move(w)) {}

    store::Landed judge(const store::Held& now) const {
        if (now == write.before && now != write.after) return store::Landed::Unknown;
        return store::Landed::Superseded;
    }
};

// The keys of the account-id index, counted within `tx`: one snapshot,
// unlike count_accounts_by_index. An index too large to read within one
// transaction's lifetime fails as too old, and after five such attempts the
// run ends with the unknown result.
fdb::Result<std::uint64_t> count_index_in(fdb::Reads tx) {
    const std::string prefix = Keyspace::prov_account_id_prefix();
    std::uint64_t n = 0;
    auto read = store::read_range(tx, prefix, Keyspace::prefix_end(prefix), [&](fdb::KeyValue&&) {
        ++n;
        return true;
    });
    if (!read) return std::unexpected(read.error());
    return n;
}

// The writing transaction of one round: stores `count` when the counter
// still holds `start`, the bytes read before the count began. After a commit
// of unknown result, a counter that holds the count is no proof that the
// count was stored: the attempt counts the index in its own transaction, and
// the count stands only when the two agree; otherwise the round ends with
// the unknown result.
std::expected<CountWrite, AdminError> write_count(fdb::Database& db, const std::string& key,
                                                  const std::optional<std::string>& start, std::uint64_t count) {
    const std::string value = counter_bytes(count);
    store::Landing<CounterWrite, bool> landing;
    auto written = landing.write_key(
        db, key,
        [&](fdb::Reads tx, const store::Held& stored) -> std::expected<store::Decision<bool>, TxFailure> {
            if (landing.unsure() && stored == value) {
                auto now = count_index_in(tx);
                if (!now) return std::unexpected(now.error());
                if (*now != count) return std::unexpected(store::Undecided{});
                return store::Decision<bool>::keep(true);
            }
            if (stored != start) return store::Decision<bool>::keep(false);
            // The counter holds the count already: nothing to write.
            if (stored == value) return store::Decision<bool>::keep(true);
            return store::Decision<bool>::put(true, value, store::Returns::Maybe);
        });
    if (!written) return std::unexpected(AdminError::from(written.error()));
    return CountWrite{.stored = *written, .may_have_written = landing.unsure()};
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
        auto written = write_count(*db, key, *start, *count);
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
