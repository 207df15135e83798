// Step 10 of the move, the key phase: the DNSSEC and the DKIM key record of
// the zone re-sealed for the destination tenant (a private half sealed under
// one tenant never opens under another).
//
// For each kind, DNSSEC first:
//   * the destination holds no record: the source's record is re-sealed and
//     written in a transaction that re-reads the destination key and writes
//     only while it is still absent; a record that appeared meanwhile is
//     treated as below;
//   * the destination holds a record: it must open under the destination and
//     hold the same keys as the source (DNSSEC: the same roles and public
//     keys in any order; DKIM: the same active selector and TXT value); then
//     nothing is written, otherwise the move is refused.
// Nothing is ever written under the source, and no key is ever created: the
// destination's DKIM record is read the same way as the source's.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "admin/masterkey.h"
#include "client/fdb.h"
#include "tools/reparent/move.h"

namespace korvel::reparent {

// The notes of the phase, in order, or the text of its error or refusal
// (without a final line break).
std::expected<std::vector<std::string>, std::string> reseal(fdb::Database& db, const admin::MasterKey& master,
                                                            const MoveContext& ctx);

// Runs the phase and prints its outcome. Gives the exit status when the move
// ends here, or none to go on.
std::optional<int> reseal_keys(const Registries& registries, const MoveContext& ctx, Console& console);

}  // namespace korvel::reparent
