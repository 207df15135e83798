// route: how this cell routes a domain. Every outcome exits 0.
#include "tools/cellops/commands.h"

namespace korvel::cellops {

namespace {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

Done run_route(const admin::CellRegistry& registry, const Request& request) {
    using admin::Route;
    auto route = registry.route_for_domain(*request.domain);
    if (!route) return std::unexpected(std::move(route.error()));
    const std::string domain = shown(*request.domain);  // as printed
    std::string line = std::visit(
        Overload{
            [&](const Route::Local&) { return domain + ": LOCAL (" + shown(request.local_cell_id) + ")\n"; },
            [&](const Route::Remote& r) {
                return domain + ": REMOTE -> " + shown(r.cell.id) + " (" +
                       (r.cell.smtp.empty() ? std::string("-") : shown(r.cell.smtp)) + ")\n";
            },
            [&](const Route::RemoteDown& r) {
                return domain + ": REMOTE -> " + shown(r.cell.id) + " — that cell is " +
                       std::string(admin::display_name(r.cell.status)) +
                       ", so mail for this domain is deferred rather than served here\n";
            },
            [&](const Route::Unknown&) {
                return domain +
                       ": UNKNOWN — no binding. With peers registered this is REFUSED, not served locally. Bind it "
                       "if this cell owns it.\n";
            },
            [&](const Route::Stale& s) {
                const std::string age = s.age ? std::to_string(*s.age) + "ms" : "never synced";
                return domain + ": REFUSED — the map is stale (age " + age + ", limit " + std::to_string(s.limit) +
                       "ms). This cell has lost touch with its peers and will not claim a domain it cannot confirm "
                       "it still owns.\n";
            },
            [&](const Route::Paused& p) {
                return domain +
                       ": PAUSED — this cell owns it and is holding its WRITES still (a tenant move). Reads are "
                       "being served normally; deliveries get 451 and senders retry. It lifts by itself in " +
                       std::to_string(seconds_left(p.until_ms, admin::cells::now_ms())) +
                       "s even if nothing lifts it.\n";
            },
        },
        route->outcome);
    return Report{std::move(line), 0};
}

}  // namespace korvel::cellops
