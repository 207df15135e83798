// Steps 11 to 15 of the move: the audit row and the flip, clearing the
// source, repointing the destination's accounts, the closing line.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "tools/reparent/move.h"

namespace korvel::reparent {

// What the clearing did: the rows (and key records) it carried to the
// destination, and a standard-error line for each source key record it left
// in place.
struct Cleared {
    std::uint64_t carried = 0;
    std::vector<std::string> kept;
};

// Clears the source: first one transaction for the zone serial and the key
// records (only with a master key, as source_keys.h says), then each range in
// pages, each page one short transaction that re-reads its rows, carries to
// the destination those the copy did not carry and clears exactly the keys it
// read. A range is cleared up to the end it has when its clearing starts:
// rows written after that, past it, stay for a later run. Every transaction
// commits only while the registry names the destination and the claim this
// move (claim.h), so a run overtaken by a later move never clears what that
// move wrote.
//
// A source row was carried by the copy when the survey holds it with the
// same value. Any other row (new since the survey, or changed) is written
// under the destination when the destination still holds what the copy left
// there: nothing, for a row the survey did not have, or the surveyed value;
// a destination row that differs was written after the flip and is newer.
// A resumed move has no survey of its own, so it carries the rows the
// destination does not have.
// Each transaction is run_recorded's (ranges.h).
std::expected<Cleared, Failure> clear_source(fdb::Database& db, const MoveContext& ctx);

// Runs steps 11 to 15; gives the exit status.
int finish_move(const Registries& registries, MoveContext& ctx, Console& console);

}  // namespace korvel::reparent
