// How the local cell routes a domain, and what an ownership audit learned.
//
// Route is the answer of CellRegistry::route_for_domain (admin/cells.h).
// FenceState is what the last CellRegistry::audit_local_ownership saw of the
// peers and of the map's freshness; the stale-map guard reads it. Its fields
// are separate atomics: update() writes `observed` last, the guard reads it
// first.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "admin/cell_records.h"

namespace korvel::admin {

struct Route {
    // This cell serves the domain.
    struct Local {};
    // Bound to another registered cell that is not down: mail goes there.
    struct Remote {
        CellRecord cell;
    };
    // Bound to another registered cell that is down: mail is deferred.
    struct RemoteDown {
        CellRecord cell;
    };
    // No live binding while other cells are registered, or bound to a cell
    // that is not registered: refused, not served here.
    struct Unknown {};
    // Bound here, but the map is too old to confirm it: refused. `age` is
    // none when the map was never synchronised.
    struct Stale {
        std::optional<std::uint64_t> age;
        std::uint64_t limit = 0;
        bool operator==(const Stale&) const = default;
    };
    // Bound here, and a write-pause is in force until `until_ms`.
    struct Paused {
        std::uint64_t until_ms = 0;
    };

    std::variant<Local, Remote, RemoteDown, Unknown, Stale, Paused> outcome;

    template <class K>
    const K* get_if() const {
        return std::get_if<K>(&outcome);
    }
};

// What the last ownership audit fed in. Shared by every holder of a registry.
struct FenceState {
    std::atomic<std::uint64_t> peers{0};
    std::atomic<std::uint64_t> last_sync_ms{0};  // 0: never synchronised
    std::atomic<bool> observed{false};

    // Stores `peers`, then the sync time (0 for none), then `observed`.
    void update(std::uint64_t peer_count, std::optional<std::uint64_t> last_sync);
};

// One audited domain that is now bound to another cell.
struct FencedDomain {
    std::string domain{};  // trimmed, ASCII lower-cased
    std::string cell{};    // as stored in the binding
    std::uint64_t epoch = 0;
    bool operator==(const FencedDomain&) const = default;
};

struct FenceReport {
    std::optional<std::uint64_t> sync_age_ms;  // none: no sync marker
    std::vector<FencedDomain> fenced;          // in the order given
    // The audited names (trimmed, ASCII lower-cased) that no live binding
    // claims while peers are registered, in the order given: the route
    // refuses them (Route::Unknown), so they are not ours to serve either.
    std::vector<std::string> unbound;
    std::uint64_t checked = 0;                 // names given
    std::uint64_t peers = 0;                   // registered cells other than this one
    bool never_synced = false;                 // peers > 0 and no sync marker
};

// Stale-map refusals so far in this process; nothing reads it but metrics.
inline std::atomic<std::uint64_t> CELL_ROUTE_STALE{0};

// The stale-map guard over a fence state: none, or the refusal (counted in
// CELL_ROUTE_STALE). `clock` gives the wall clock in milliseconds, none when
// it reads before the Unix epoch; it is called only when the age matters.
std::optional<Route::Stale> guard_stale(std::uint64_t stale_limit_ms, const FenceState& fence,
                                        const std::function<std::optional<std::uint64_t>()>& clock);

}  // namespace korvel::admin
