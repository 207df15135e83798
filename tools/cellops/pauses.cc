// pauses: the write-pauses in force, in key order.
#include "tools/cellops/commands.h"

namespace korvel::cellops {

Done run_pauses(const admin::CellRegistry& registry, const Request& request) {
    auto pauses = registry.list_pauses();
    if (!pauses) return std::unexpected(std::move(pauses.error()));
    if (pauses->empty()) return Report{"no write-pause is in force on " + shown(request.local_cell_id) + "\n", 0};
    const std::uint64_t now = admin::cells::now_ms();
    Report report;
    for (const admin::PauseRecord& p : *pauses) {
        report.out += shown(p.domain) + ": paused, " + std::to_string(seconds_left(p.until_ms, now)) + "s left — " +
                      shown(p.reason) + "\n";
    }
    return report;
}

}  // namespace korvel::cellops
