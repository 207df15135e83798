/*
 * Keeps the cell registry in the database: cell records, per-domain bindings with epochs,
 * time-limited write-pauses and the map's sync marker. Each read goes through read_one or
 * list_range in its own transaction. Plain writes use write_key, while writes that depend on the
 * stored value go through a Landing whose body reads and decides in one transaction. Single-key
 * readers treat an undecodable record as absent, but binding rewrites refuse one. Domains are
 * trimmed and ASCII lower-cased before they form a key.
 */
#include "admin/cells.h"

#include <chrono>
#include <utility>
#include <vector>

#include "store/keyspace.h"
#include "store/landing.h"
#include "store/range.h"
#include "store/runner.h"
#include "text/quote.h"
#include "text/unicode.h"

namespace korvel::admin {

using store::Keyspace;

namespace cells {

std::optional<std::uint64_t> wall_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // Gives none for a clock before the Unix epoch. Otherwise it takes whole seconds times 1000
    // plus the leftover milliseconds, both saturating: 12.345678 s gives 12 * 1000 + 345 = 12345.
    if (since.count() < 0) return std::nullopt;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds);
    return plus_saturating(times_saturating(static_cast<std::uint64_t>(seconds.count()), 1000),
                           static_cast<std::uint64_t>(millis.count()));
}

std::uint64_t now_ms() {
    // Before the epoch this gives 0 instead of none.
    return wall_ms().value_or(0);
}

std::string normalize_domain(std::string_view name) {
    // " Drain.EXAMPLE " becomes "drain.example".
    return text::lower_ascii(text::trim(name));
}

}  // namespace cells

namespace {

// A run's failure as the registry reports it: the body's own error as it is,
// a database error as Fdb.
AdminError failed(const TxFailure& failure) {
    // A body that failed with its own AdminError keeps that error unchanged; any other failure is
    // converted.
    if (const AdminError* own = failure.body()) return *own;
    return AdminError::from(failure);
}

// The value at `key`, in one transaction.
std::expected<std::optional<std::string>, AdminError> read_one(fdb::Database& db, const std::string& key) {
    // An absent key gives none, not an error.
    auto value = store::read_key(db, key);
    if (!value) return std::unexpected(AdminError::from(value.error()));
    return std::move(*value);
}

// A stored binding that does not decode: the refusal that keeps it.
AdminError undecodable_binding(std::string_view domain) {
    return AdminError::Invalid{"the stored binding of " + std::string(domain) +
                               " does not decode; nothing was written, so its epoch cannot restart"};
}

// A stored binding at the largest epoch: one more would wrap to 0 and lose to
// every copy held elsewhere.
AdminError epochs_exhausted(std::string_view domain) {
    return AdminError::Invalid{"the stored binding of " + std::string(domain) +
                               " is at the largest epoch; nothing was written"};
}

}  // namespace

std::expected<void, AdminError> validate_cell_id(std::string_view id) {
    // Whitespace-only ids are refused, but the id is not trimmed: " here" passes and stays a
    // different cell from "here".
    if (text::trim(id).empty()) return std::unexpected(AdminError::Invalid{"cell id must not be empty"});
    if (id.find('\0') != std::string_view::npos || id.find('/') != std::string_view::npos) {
        return std::unexpected(AdminError::Invalid{"cell id must not contain NUL or '/'"});
    }
    return {};
}

// The fence is held by shared_ptr, so copies of a registry share one FenceState, and one audit
// arms the guard for all of them.
CellRegistry::CellRegistry(std::shared_ptr<fdb::Database> database, std::string local_cell_id)
    : cell_id(std::move(local_cell_id)), db(std::move(database)), fence(std::make_shared<FenceState>()) {}

template <class R>
std::expected<std::vector<R>, AdminError> CellRegistry::list_range(const std::string& begin,
                                                                    const std::string& end) const {
    auto listed = store::run(*db, [&](fdb::Transaction& tx) -> std::expected<std::vector<R>, TxFailure> {
        // Read-only: each batch is decoded while the next one is read.
        std::vector<R> records;
        // `records` lives inside the body, so each run of the body starts from an empty list; a
        // failed batch ends the run with its error.
        store::RangeStream stream(tx, begin, end, {.limit = kCellListBound, .read_ahead = true});
        while (!stream.over()) {
            auto batch = stream.next();
            if (!batch) return std::unexpected(batch.error());
            for (R& record : decode_rows<R>(batch->rows)) records.push_back(std::move(record));
        }
        return records;
    });
    if (!listed) return std::unexpected(failed(listed.error()));
    return std::move(*listed);
}

// ---- Cells -------------------------------------------------------------------

std::expected<std::optional<CellRecord>, AdminError> CellRegistry::get_cell(std::string_view id) const {
    // Absent and undecodable records both give none; only a read failure is an error.
    auto value = read_one(*db, Keyspace::cell_record(id));
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return std::nullopt;
    auto record = CellRecord::decode(**value);
    if (!record) return std::nullopt;
    return std::move(*record);
}

std::expected<std::vector<CellRecord>, AdminError> CellRegistry::list_cells() const {
    const std::string prefix = Keyspace::cell_record_prefix();
    return list_range<CellRecord>(prefix, prefix + '\xff');
}

std::expected<CellRecord, AdminError> CellRegistry::put_cell(CellRecord record) const {
    if (auto valid = validate_cell_id(record.id); !valid) return std::unexpected(std::move(valid.error()));
    return merge_cell_record(std::move(record));
}

std::expected<CellRecord, AdminError> CellRegistry::merge_cell_record(CellRecord record) const {
    if (auto valid = validate_cell_id(record.id); !valid) return std::unexpected(std::move(valid.error()));
    // Stamped with the current time, then written without reading the stored record here,
    // replacing any record for that id.
    record.updated_ms = cells::now_ms();
    const std::string key = Keyspace::cell_record(record.id);
    auto bytes = json::encode_checked(record);
    // An encode failure returns Invalid before anything is written.
    if (!bytes) return std::unexpected(AdminError::Invalid{bytes.error().message()});
    auto written = store::write_key<AdminError>(*db, key, std::string_view(*bytes));
    if (!written) return std::unexpected(failed(written.error()));
    return record;
}

std::expected<std::optional<CellRecord>, AdminError> CellRegistry::edit_cell(
    std::string_view id, const std::function<void(CellRecord&)>& edit) const {
    if (auto valid = validate_cell_id(id); !valid) return std::unexpected(std::move(valid.error()));
    const std::string key = Keyspace::cell_record(id);
    using Edited = std::optional<CellRecord>;
    store::Landing<Edited> landing;
    auto written = landing.write_key(
        *db, key,
        [&](fdb::Reads, const store::Held& stored) -> std::expected<store::Decision<Edited>, TxFailure> {
            // An absent record starts as one that holds only the id, so `edit` works on a blank
            // record.
            CellRecord record{.id = std::string(id)};
            if (stored) {
                auto decoded = CellRecord::decode(*stored);
                // Kept as it is: what it holds cannot be carried over.
                if (!decoded) return store::Decision<Edited>::keep(std::nullopt);
                record = std::move(*decoded);
            }
            edit(record);
            record.updated_ms = cells::now_ms();
            auto bytes = json::encode_checked(record);
            if (!bytes) return std::unexpected(AdminError::Invalid{bytes.error().message()});
            return store::Decision<Edited>::put(std::move(record), std::move(*bytes));
        });
    if (!written) return std::unexpected(failed(written.error()));
    // None means the stored record did not decode and nothing was written; otherwise this is the
    // record as written.
    return std::move(*written);
}

// ---- Bindings ----------------------------------------------------------------

std::expected<std::optional<Binding>, AdminError> CellRegistry::domain_binding_raw(std::string_view domain) const {
    // Tombstones come back from here; undecodable values read as absent.
    auto value = read_one(*db, Keyspace::cell_domain(cells::normalize_domain(domain)));
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return std::nullopt;
    auto binding = Binding::decode(**value);
    if (!binding) return std::nullopt;
    return std::move(*binding);
}

std::expected<std::optional<Binding>, AdminError> CellRegistry::domain_binding(std::string_view domain) const {
    auto binding = domain_binding_raw(domain);
    // A tombstone reads as no binding; errors and absence pass through.
    if (binding && *binding && (*binding)->deleted) return std::nullopt;
    return binding;
}

namespace {

// Reads the binding at `key` and writes the one `next` makes of it (given
// the stored binding or none), in one transaction: a concurrent change of the
// same binding conflicts, and the retry works the epoch out anew. So a
// landed call raises the epoch by exactly one, and another writer's binding
// is never replaced unseen.
template <class Next>
std::expected<Binding, AdminError> rewrite_binding(fdb::Database& db, const std::string& key,
                                                   std::string_view domain, Next&& next) {
    store::Landing<Binding> landing;
    auto written = landing.write_key(
        db, key, [&](fdb::Reads, const store::Held& stored) -> std::expected<store::Decision<Binding>, TxFailure> {
            std::optional<Binding> previous;
            if (stored) {
                auto decoded = Binding::decode(*stored);
                // An undecodable binding is refused, not overwritten, since writing would restart
                // its epoch at 1.
                if (!decoded) return std::unexpected(undecodable_binding(domain));
                previous = std::move(*decoded);
            }
            if (previous && previous->epoch == UINT64_MAX) return std::unexpected(epochs_exhausted(domain));
            Binding binding = next(previous);
            // The epoch comes from the stored binding, whatever `next` returned: none gives 1, and
            // epoch 7 gives 8.
            binding.epoch = previous ? previous->epoch + 1 : 1;
            binding.updated_ms = cells::now_ms();
            auto bytes = json::encode_checked(binding);
            if (!bytes) return std::unexpected(AdminError::Invalid{bytes.error().message()});
            return store::Decision<Binding>::put(std::move(binding), std::move(*bytes));
        });
    if (!written) return std::unexpected(failed(written.error()));
    return std::move(*written);
}

}  // namespace

std::expected<Binding, AdminError> CellRegistry::bind_domain(std::string_view domain, std::string_view cell) const {
    const std::string name = cells::normalize_domain(domain);
    if (name.empty() || text::trim(cell).empty()) {
        return std::unexpected(AdminError::Invalid{"domain and cell must not be empty"});
    }
    // The cell was checked trimmed but is stored as given.
    return rewrite_binding(*db, Keyspace::cell_domain(name), name, [&](const std::optional<Binding>&) {
        return Binding{.tenant = name, .cell = std::string(cell), .deleted = false};
    });
}

std::expected<Binding, AdminError> CellRegistry::unbind_domain(std::string_view domain) const {
    const std::string name = cells::normalize_domain(domain);
    if (name.empty()) return std::unexpected(AdminError::Invalid{"domain must not be empty"});
    // A tombstone keeps the last cell, or an empty one if there was none; unbinding a domain that
    // was never bound still writes epoch 1.
    return rewrite_binding(*db, Keyspace::cell_domain(name), name, [&](const std::optional<Binding>& previous) {
        return Binding{.tenant = name, .cell = previous ? previous->cell : std::string(), .deleted = true};
    });
}

// ---- Write-pauses --------------------------------------------------------------

std::expected<PauseRecord, AdminError> CellRegistry::pause_domain(std::string_view domain, std::uint64_t until_ms,
                                                                  std::string_view reason) const {
    const std::string name = cells::normalize_domain(domain);
    if (name.empty()) return std::unexpected(AdminError::Invalid{"domain must not be empty"});
    const std::uint64_t now = cells::now_ms();
    // A pause must end in the future and within kMaxPauseMs of now. The message rounds down to
    // whole seconds, so asking for 90500 ms shows as 90s.
    if (until_ms <= now) {
        return std::unexpected(AdminError::Invalid{"the pause would already have expired; nothing was written"});
    }
    if (until_ms - now > kMaxPauseMs) {
        return std::unexpected(AdminError::Invalid{"a write-pause may not exceed " +
                                                   std::to_string(kMaxPauseMs / 1000) + "s (asked for " +
                                                   std::to_string((until_ms - now) / 1000) + "s)"});
    }
    const std::string_view trimmed = text::trim(reason);
    if (trimmed.empty()) {
        return std::unexpected(
            AdminError::Invalid{"a pause must carry a reason; it will be the only explanation anyone finds in a log"});
    }
    // The reason is stored trimmed. The write replaces any pause already set for the domain.
    const PauseRecord record{.domain = name, .until_ms = until_ms, .set_at_ms = now, .reason = std::string(trimmed)};
    const std::string key = Keyspace::domain_pause(name);
    auto bytes = json::encode_checked(record);
    if (!bytes) return std::unexpected(AdminError::Invalid{"encode pause: " + bytes.error().message()});
    auto written = store::write_key<AdminError>(*db, key, std::string_view(*bytes));
    if (!written) return std::unexpected(failed(written.error()));
    return record;
}

std::expected<void, AdminError> CellRegistry::resume_domain(std::string_view domain) const {
    const std::string key = Keyspace::domain_pause(cells::normalize_domain(domain));
    // There is no read first, so resuming a domain with no pause is not refused.
    auto cleared = store::write_key<AdminError>(*db, key, std::nullopt);
    if (!cleared) return std::unexpected(failed(cleared.error()));
    return {};
}

std::expected<std::optional<PauseRecord>, AdminError> CellRegistry::domain_pause(std::string_view domain) const {
    auto value = read_one(*db, Keyspace::domain_pause(cells::normalize_domain(domain)));
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return std::nullopt;
    auto pause = PauseRecord::decode(**value);
    // A pause ends at until_ms itself: a pause until N + 1 is in force at N and gone at N + 1.
    // Undecodable and expired pauses read as none but stay stored.
    if (!pause || cells::now_ms() >= pause->until_ms) return std::nullopt;
    return std::move(*pause);
}

std::expected<std::vector<PauseRecord>, AdminError> CellRegistry::list_pauses() const {
    // `now` is read once before the listing, so every record is judged against the same instant.
    const std::uint64_t now = cells::now_ms();
    const std::string prefix = Keyspace::domain_pause_prefix();
    auto pauses = list_range<PauseRecord>(prefix, Keyspace::prefix_end(prefix));
    if (!pauses) return pauses;
    std::erase_if(*pauses, [&](const PauseRecord& p) { return p.until_ms <= now; });
    return pauses;
}

std::expected<std::optional<std::uint64_t>, AdminError> CellRegistry::map_age_ms() const {
    auto value = read_one(*db, Keyspace::cell_map_sync());
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return std::nullopt;
    const std::optional<std::uint64_t> synced = map_sync_time(**value);
    // A missing marker and an undecodable marker both give none, which the audit reports as never
    // synchronised when peers exist.
    if (!synced) return std::nullopt;
    return cells::minus_floor(cells::now_ms(), *synced);
}

}  // namespace korvel::admin
