/*
 * Decides how this cell handles a domain and audits which domains it may still serve.
 * route_for_domain reads the binding, then the peer list, the target cell, or the pause and the
 * stale-map guard. audit_local_ownership reads the peers, the map's sync age and each name's
 * binding, then writes the FenceState that guard_stale reads. Until an audit has written that
 * state, the guard never refuses.
 */
#include "admin/cell_routing.h"

#include <utility>

#include "admin/cells.h"

namespace korvel::admin {

// The release store of `observed` pairs with the guard's acquire load, so a guard that sees it set
// also sees the values stored before it. A missing sync time is stored as 0, which the guard reads
// as never synchronised.
void FenceState::update(std::uint64_t peer_count, std::optional<std::uint64_t> last_sync) {
    peers.store(peer_count, std::memory_order_relaxed);
    last_sync_ms.store(last_sync.value_or(0), std::memory_order_relaxed);
    observed.store(true, std::memory_order_release);
}

std::optional<Route::Stale> guard_stale(std::uint64_t stale_limit_ms, const FenceState& fence,
                                        const std::function<std::optional<std::uint64_t>()>& clock) {
    // The clock is read only once a nonzero sync time is known.
    if (stale_limit_ms == 0) return std::nullopt;
    if (!fence.observed.load(std::memory_order_acquire)) return std::nullopt;
    if (fence.peers.load(std::memory_order_relaxed) == 0) return std::nullopt;
    const std::uint64_t last_sync = fence.last_sync_ms.load(std::memory_order_relaxed);
    if (last_sync == 0) {
        CELL_ROUTE_STALE.fetch_add(1, std::memory_order_relaxed);
        return Route::Stale{.age = std::nullopt, .limit = stale_limit_ms};
    }
    const std::optional<std::uint64_t> now = clock();
    if (!now) return std::nullopt;
    const std::uint64_t age = cells::minus_floor(*now, last_sync);
    // An age equal to the limit passes: with limit 1000, age 1000 passes and age 1001 gives
    // Stale{1001, 1000}.
    if (age <= stale_limit_ms) return std::nullopt;
    CELL_ROUTE_STALE.fetch_add(1, std::memory_order_relaxed);
    return Route::Stale{.age = age, .limit = stale_limit_ms};
}

namespace {

// Registered cells other than `self`, compared byte for byte.
std::uint64_t count_peers(const std::vector<CellRecord>& cells, const std::string& self) {
    std::uint64_t peers = 0;
    for (const CellRecord& cell : cells) peers += cell.id != self ? 1 : 0;
    return peers;
}

}  // namespace

std::optional<Route::Stale> CellRegistry::guard_local() const {
    return guard_stale(stale_limit_ms, *fence, cells::wall_ms);
}

std::expected<Route, AdminError> CellRegistry::route_for_domain(std::string_view domain) const {
    auto binding = domain_binding(domain);
    if (!binding) return std::unexpected(std::move(binding.error()));

    // No live binding, which includes a tombstone or an undecodable value: a lone cell gets Local,
    // but once any peer is registered the route is Unknown.
    if (!*binding) {
        auto cells = list_cells();
        if (!cells) return std::unexpected(std::move(cells.error()));
        if (count_peers(*cells, cell_id) == 0) return Route{Route::Local{}};
        return Route{Route::Unknown{}};
    }

    // Only status Down defers; a target cell that is unregistered or undecodable is Unknown.
    if ((*binding)->cell != cell_id) {
        auto cell = get_cell((*binding)->cell);
        if (!cell) return std::unexpected(std::move(cell.error()));
        if (!*cell) return Route{Route::Unknown{}};
        if ((*cell)->status == CellStatus::Down) return Route{Route::RemoteDown{std::move(**cell)}};
        return Route{Route::Remote{std::move(**cell)}};
    }

    // The pause is checked before the guard, so a paused domain stays Paused even on a stale map.
    auto pause = domain_pause(domain);
    if (!pause) return std::unexpected(std::move(pause.error()));
    if (*pause) return Route{Route::Paused{(*pause)->until_ms}};
    if (auto stale = guard_local()) return Route{*stale};
    return Route{Route::Local{}};
}

std::expected<FenceReport, AdminError> CellRegistry::audit_local_ownership(
    const std::vector<std::string>& names) const {
    auto cells = list_cells();
    if (!cells) return std::unexpected(std::move(cells.error()));
    const std::uint64_t peers = count_peers(*cells, cell_id);

    auto age = map_age_ms();
    if (!age) return std::unexpected(std::move(age.error()));

    FenceReport report{.sync_age_ms = *age, .fenced = {}, .unbound = {}, .checked = names.size(), .peers = peers,
                       .never_synced = peers > 0 && !*age};
    for (const std::string& name : names) {
        const std::string domain = cells::normalize_domain(name);
        auto binding = domain_binding(domain);
        if (!binding) return std::unexpected(std::move(binding.error()));
        if (*binding && (*binding)->cell != cell_id) {
            report.fenced.push_back(FencedDomain{domain, (*binding)->cell, (*binding)->epoch});
        } else if (!*binding && peers > 0) {
            report.unbound.push_back(domain);
        }
    }

    // Reached only if every read succeeded, so a failed audit leaves the fence unchanged. The sync
    // time is rebuilt from the age: age 3000 at now N gives N - 3000.
    std::optional<std::uint64_t> last_sync;
    if (*age) last_sync = cells::minus_floor(cells::now_ms(), **age);
    fence->update(peers, last_sync);
    return report;
}

}  // namespace korvel::admin
