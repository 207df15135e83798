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
//
// The phase also gives, for each kind, the source record its decision rested
// on and what it left at the destination, so that the clearing of the source
// can tell a record changed since then (source_keys.h). The source is read
// before the destination; a re-sealed record is written only while the
// source still holds the record read then, the index names the source and
// the claim names this move (claim.h).
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "admin/masterkey.h"
#include "client/fdb.h"
#include "tools/reparent/move.h"

namespace korvel::reparent {

// What the phase did: its notes, in order, and what it saw of each kind.
struct KeyPhase {
    std::vector<std::string> notes;
    KeySeen dnssec;
    KeySeen dkim;
};

// The phase, or its error or refusal (its text without a final line break).
std::expected<KeyPhase, Failure> reseal(fdb::Database& db, const admin::MasterKey& master, const MoveContext& ctx);

// Runs the phase, prints its outcome and keeps what it saw in `ctx`. Gives
// the exit status when the move ends here, or none to go on.
std::optional<int> reseal_keys(const Registries& registries, MoveContext& ctx, Console& console);

// The survey's proof of the master key (before anything is written, in a
// dry run too): the source's key records as the survey read them are each
// re-sealed for the destination in memory, as the phase will re-seal them,
// and the result dropped; nothing is read or written. When one does not
// re-seal (a wrong master key, or a record that cannot be read), prints the
// phase's refusal and gives status 1; otherwise none. Without a master key
// nothing is checked (the survey refuses key material without one).
std::optional<int> prove_master_key(const MoveContext& ctx, Console& console);

}  // namespace korvel::reparent
