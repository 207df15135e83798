// unbind: writes a tombstone for a domain's binding, always.
#include "tools/cellops/commands.h"

namespace korvel::cellops {

Done run_unbind(const admin::CellRegistry& registry, const Request& request) {
    const std::string& domain = *request.domain;
    auto previous = registry.domain_binding(domain);
    if (!previous) return std::unexpected(std::move(previous.error()));
    auto tombstone = registry.unbind_domain(domain);
    if (!tombstone) return std::unexpected(std::move(tombstone.error()));

    const std::string epoch = std::to_string(tombstone->epoch);
    if (!*previous) {
        return Report{shown(domain) + ": was not bound here; wrote a tombstone at epoch " + epoch +
                          " anyway, so a peer's copy cannot bring it back\n",
                      0};
    }
    return Report{
        shown(domain) + ": unbound from " + shown((*previous)->cell) + " (tombstone at epoch " + epoch + ")\n", 0};
}

}  // namespace korvel::cellops
