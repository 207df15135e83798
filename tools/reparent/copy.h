// Step 9 of the move: the custom records, the audit trail and the zone
// serial, copied unchanged under the destination tenant while the registry
// still names the source.
//
// Both ranges are written in pages, each page its own transaction, so that a
// zone of any size moves. The custom-record range of the destination is
// replaced, not added to: the
// destination does not own the zone yet, so whatever it holds there is left
// over (an earlier move away, say) and must not come back to life next to
// the copied records (the first page clears the range). Every page, and the
// zone serial, is written only while the index still names the source tenant
// and the claim (claim.h) names this move, so a concurrent run that has
// already flipped the domain never loses the records written under the
// destination since, nor sees its serial go back. Audit rows are history:
// they are only added.
#pragma once

#include <optional>

#include "tools/reparent/move.h"

namespace korvel::reparent {

// Gives the exit status when the move ends here, or none to go on.
std::optional<int> copy_zone_serial(const Registries& registries, const MoveContext& ctx, Console& console);

// All of step 9: the custom records, the audit trail, then copy_zone_serial.
// Gives the exit status when the move ends here, or none to go on.
std::optional<int> copy_rows(const Registries& registries, const MoveContext& ctx, Console& console);

}  // namespace korvel::reparent
