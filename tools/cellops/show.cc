// show: one cell record, or "no such cell" (status 1).
#include "tools/cellops/commands.h"

namespace korvel::cellops {

Done run_show(const admin::CellRegistry& registry, const Request& request) {
    auto cell = registry.get_cell(*request.cell);
    if (!cell) return std::unexpected(std::move(cell.error()));
    if (!*cell) return Report{"no such cell: " + shown(*request.cell) + "\n", 1};
    return Report{describe(**cell) + "\n", 0};
}

}  // namespace korvel::cellops
