// pause: holds a domain's writes still for the window (at most 300 s).
#include "tools/cellops/commands.h"

namespace korvel::cellops {

Done run_pause(const admin::CellRegistry& registry, const Request& request) {
    using admin::cells::plus_saturating;
    using admin::cells::times_saturating;
    const std::uint64_t until_ms = plus_saturating(admin::cells::now_ms(), times_saturating(request.secs, 1000));
    auto pause = registry.pause_domain(*request.domain, until_ms, *request.reason);
    if (!pause) return std::unexpected(std::move(pause.error()));
    return Report{shown(pause->domain) + ": WRITES PAUSED for " + std::to_string(request.secs) + "s — " +
                      shown(pause->reason) + "\nReads are unaffected. It lifts itself at " +
                      std::to_string(pause->until_ms) + " even if nothing lifts it; `resume` lifts it now.\n",
                  0};
}

}  // namespace korvel::cellops
