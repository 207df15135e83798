// Steps 1 to 8 of the move: finding the domain and the destination, the
// survey of what the zone owns under its source tenant, the plan, the refusal
// of key material without a master key or under a master key that does not
// open it, the account lists, and the dry run. Nothing here writes.
#pragma once

#include <optional>

#include "tools/reparent/move.h"

namespace korvel::reparent {

// Runs steps 1 to 8. Gives the exit status when the run ends here (a refusal,
// nothing to do, a dry run), or none when the move goes on with `ctx` filled.
std::optional<int> prepare_move(const MoveRequest& request, const Registries& registries, MoveContext& ctx,
                                Console& console);

}  // namespace korvel::reparent
