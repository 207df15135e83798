// bind: binds a domain to a registered cell. Three transactions: the
// registration check, the previous binding (for the report), the bind.
#include "text/quote.h"
#include "tools/cellops/commands.h"

namespace korvel::cellops {

Done run_bind(const admin::CellRegistry& registry, const Request& request) {
    const std::string& domain = *request.domain;
    const std::string& cell = *request.cell;
    auto registered = registry.get_cell(cell);
    if (!registered) return std::unexpected(std::move(registered.error()));
    if (!*registered) {
        return Report{"refusing: no cell " + text::debug_quote(cell) + " is registered. Add it with `put` first.\n", 1};
    }
    auto previous = registry.domain_binding(domain);
    if (!previous) return std::unexpected(std::move(previous.error()));
    auto bound = registry.bind_domain(domain, cell);
    if (!bound) return std::unexpected(std::move(bound.error()));

    const std::string epoch = " (epoch " + std::to_string(bound->epoch) + ")\n";
    if (!*previous) return Report{shown(domain) + ": bound to " + shown(bound->cell) + epoch, 0};
    if ((*previous)->cell == bound->cell) return Report{shown(domain) + ": already " + shown(bound->cell) + epoch, 0};
    return Report{shown(domain) + ": " + shown((*previous)->cell) + " -> " + shown(bound->cell) + epoch, 0};
}

}  // namespace korvel::cellops
