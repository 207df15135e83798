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

#include <expected>
#include <optional>
#include <string>

#include "tools/reparent/move.h"

namespace korvel::reparent {

// Gives the exit status when the move ends here, or none to go on.
std::optional<int> copy_zone_serial(const Registries& registries, const MoveContext& ctx, Console& console);

// All of step 9: the custom records, the audit trail, then copy_zone_serial.
// Gives the exit status when the move ends here, or none to go on.
std::optional<int> copy_rows(const Registries& registries, const MoveContext& ctx, Console& console);

// Just before the flip, while the registry still names the source: withdraws
// from the destination the copy of each surveyed custom record, and of the
// zone serial, that the source no longer holds (the mail server deleted it
// after the survey; the copy must not bring it back). The destination holds
// nothing of the mail server's before the flip, so a copy found there holding
// the surveyed value is this move's; one already gone was withdrawn by an
// earlier attempt of the same transaction. The survey forgets what is
// withdrawn, so a record the source gains again before the flip is carried by
// the clearing like any new one. Each page commits only while the registry
// names the source and the claim this move. Gives true when a page was
// refused for that (the flip then says why), or how a page failed.
std::expected<bool, Failure> withdraw_deleted(fdb::Database& db, MoveContext& ctx);

}  // namespace korvel::reparent
