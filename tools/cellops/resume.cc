// resume: lifts a domain's write-pause (whether or not one is in force).
#include "tools/cellops/commands.h"

namespace korvel::cellops {

Done run_resume(const admin::CellRegistry& registry, const Request& request) {
    auto resumed = registry.resume_domain(*request.domain);
    if (!resumed) return std::unexpected(std::move(resumed.error()));
    return Report{shown(*request.domain) + ": writes resumed on " + shown(request.local_cell_id) + "\n", 0};
}

}  // namespace korvel::cellops
