// list: every registered cell, one line each, in key order.
#include "tools/cellops/commands.h"

namespace korvel::cellops {

Done run_list(const admin::CellRegistry& registry, const Request& request) {
    auto cells = registry.list_cells();
    if (!cells) return std::unexpected(std::move(cells.error()));
    Report report;
    if (cells->empty()) report.out = "no cells registered (single-cell deployment; every route is local)\n";
    for (const admin::CellRecord& cell : *cells) {
        report.out += describe(cell);
        if (cell.id == request.local_cell_id) report.out += " <- this cell";
        report.out += '\n';
    }
    return report;
}

}  // namespace korvel::cellops
