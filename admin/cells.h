// CellRegistry: the cell map of a multi-cell deployment, for the local cell.
//
// It registers and reads cells, binds and unbinds domains with epochs and
// tombstones, places, reads, lists and lifts write-pauses, reports the age of
// the last map synchronisation, decides how this cell routes a domain and
// audits which domains it no longer owns. Each database step is one
// transaction of the runner (normal reads); a database failure is
// AdminError::Fdb, refused input AdminError::Invalid, and a refused call
// writes nothing.
//
// Names: a domain name is trimmed of Unicode white space and its ASCII
// letters lower-cased (every other byte kept). A cell id is stored and looked
// up exactly as given; where it is checked, its trimmed form is.
//
// Listings read at most kCellListBound stored values (undecodable ones count),
// in key order, over as many batches as the client hands out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/cell_records.h"
#include "admin/cell_routing.h"
#include "admin/error.h"
#include "client/fdb.h"

namespace korvel::admin {

namespace cells {
// The wall clock in milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_ms();
// The wall clock in milliseconds, none when it reads before the epoch.
std::optional<std::uint64_t> wall_ms();
// Trimmed of Unicode white space, ASCII letters lower-cased.
std::string normalize_domain(std::string_view name);
// a - b, or 0 when b is larger.
constexpr std::uint64_t minus_floor(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}
// a + b, or the largest value when that overflows.
constexpr std::uint64_t plus_saturating(std::uint64_t a, std::uint64_t b) {
    return a + b < a ? UINT64_MAX : a + b;
}
// a * b, or the largest value when that overflows.
constexpr std::uint64_t times_saturating(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}
}  // namespace cells

inline constexpr std::size_t kCellListBound = 10000;
inline constexpr std::uint64_t kDefaultStaleLimitMs = 21600000;  // six hours
inline constexpr std::uint64_t kMaxPauseMs = 300000;            // five minutes

// "cell id must not be empty" (blank after trimming), then "cell id must not
// contain NUL or '/'" (anywhere in the id as given).
std::expected<void, AdminError> validate_cell_id(std::string_view id);

class CellRegistry {
public:
    // No database work. A fresh fence state; the stale limit is the default.
    CellRegistry(std::shared_ptr<fdb::Database> database, std::string local_cell_id);

    std::string cell_id;
    std::shared_ptr<fdb::Database> db;
    std::shared_ptr<FenceState> fence;
    std::uint64_t stale_limit_ms = kDefaultStaleLimitMs;  // 0: no stale-map refusal

    // ---- Cells --------------------------------------------------------------
    // The record stored under the id as given; none when absent or undecodable.
    std::expected<std::optional<CellRecord>, AdminError> get_cell(std::string_view id) const;
    // Every decodable cell record, in key order.
    std::expected<std::vector<CellRecord>, AdminError> list_cells() const;
    // validate_cell_id, then merge_cell_record.
    std::expected<CellRecord, AdminError> put_cell(CellRecord record) const;
    // Stamps updated_ms and replaces whatever the key held.
    std::expected<CellRecord, AdminError> merge_cell_record(CellRecord record) const;
    // validate_cell_id, then, in one transaction, reads the record stored
    // under `id` (a new active record of that id when there is none), lets
    // `edit` change it, stamps updated_ms and writes it back: a change made
    // meanwhile (another operator's, the mail server's mailbox count)
    // conflicts, and the retry edits what it then reads, so a field `edit`
    // does not change is never written back stale. Gives the record as written; or none when the
    // key holds a value that does not decode as a cell record (one a newer
    // mail server wrote, say): that value is kept, `edit` is not called and
    // nothing is written, since a record rebuilt from nothing would lose
    // every field it holds. The refusal is decided from the read of the
    // transaction that would write.
    std::expected<std::optional<CellRecord>, AdminError> edit_cell(std::string_view id,
                                                                   const std::function<void(CellRecord&)>& edit) const;

    // ---- Bindings -----------------------------------------------------------
    // The stored binding, tombstones included; none when absent or undecodable.
    std::expected<std::optional<Binding>, AdminError> domain_binding_raw(std::string_view domain) const;
    // The live binding only.
    std::expected<std::optional<Binding>, AdminError> domain_binding(std::string_view domain) const;
    // Writes a live binding to `cell` (exactly as given) at the stored epoch
    // plus one (1 when nothing is stored), in the transaction that read it.
    // A stored value that does not decode is refused (Invalid), never
    // overwritten: restarting its epoch would let an older copy win; so is a
    // binding already at the largest epoch.
    std::expected<Binding, AdminError> bind_domain(std::string_view domain, std::string_view cell) const;
    // Writes a tombstone naming the last cell, at the stored epoch plus one;
    // the same refusal of an undecodable stored value.
    // Both raise the epoch by exactly one per landed call (store/landing.h).
    std::expected<Binding, AdminError> unbind_domain(std::string_view domain) const;

    // ---- Write-pauses -------------------------------------------------------
    // A pause until `until_ms`: later than now, at most kMaxPauseMs away, with
    // a reason that is not blank (stored trimmed). Replaces an earlier pause.
    std::expected<PauseRecord, AdminError> pause_domain(std::string_view domain, std::uint64_t until_ms,
                                                        std::string_view reason) const;
    // Clears the pause key, whether or not it holds anything.
    std::expected<void, AdminError> resume_domain(std::string_view domain) const;
    // The pause in force; an expired one is none (and stays stored).
    std::expected<std::optional<PauseRecord>, AdminError> domain_pause(std::string_view domain) const;
    // Every pause in force, in key order.
    std::expected<std::vector<PauseRecord>, AdminError> list_pauses() const;

    // Milliseconds since the last map synchronisation (0 when the stored time
    // is ahead of the clock); none when never synchronised.
    std::expected<std::optional<std::uint64_t>, AdminError> map_age_ms() const;

    // ---- Routing and fencing ------------------------------------------------
    // How this cell routes `domain`; one read transaction per step, no write.
    std::expected<Route, AdminError> route_for_domain(std::string_view domain) const;
    // The stale-map guard over this registry's fence state.
    std::optional<Route::Stale> guard_local() const;
    // The given names now bound to other cells; feeds the fence state when it
    // completes (a failed audit leaves it as it was).
    std::expected<FenceReport, AdminError> audit_local_ownership(const std::vector<std::string>& names) const;

private:
    // Every decodable R under [begin, end), within the listing bound.
    template <class R>
    std::expected<std::vector<R>, AdminError> list_range(const std::string& begin, const std::string& end) const;
};

}  // namespace korvel::admin
