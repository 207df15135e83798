// The move's claim on a domain: which move of it is under way, or arrived
// last. Every run that writes anything of a zone holds it, so two runs that
// want different things of one domain cannot both write.
//
// Stored at "reparent" 00 "move" 00 <domain>, a key of this program alone
// (the mail server never reads it), as
//
//   <state> 00 <source tenant> 00 <destination tenant> 00 <run> 00 <row>
//
// with state "pending" (the registry may still name the source) or "flipped"
// (this program's flip to the destination committed), the random id of the
// run that holds it, and the key of the move's row in the destination's audit
// trail once it is written (empty before). A claim is never
// removed: a flipped one records the latest ownership change this program
// made, and is what a later run trusts to find a move that stopped after its
// flip.
//
// The rules:
//   * a move from S to T takes the claim before it writes anything, in a
//     transaction that also finds the registry naming S. It takes over a
//     pending claim, even one of another run of the same move (that run
//     never flipped: all it wrote is copies under a tenant that does not own
//     the zone, and its further writes now fail, so the copies under the
//     destination are exactly this run's; the audit row of a pending move
//     of another source or destination goes, as that move never happened);
//     it is refused while the claim says that the domain arrived at S from a
//     tenant that still holds some of the zone (the arrival has not
//     finished, and its finishing run must carry those rows first);
//   * a run that finishes a move whose flip committed (the registry names
//     T, the claim is flipped from S to T) takes the claim over the same way;
//   * every later write of a run (copies, key records, the flip, each page
//     of the clearing) commits only while the claim is still this run's, and
//     the registry names the tenant that step expects;
//   * the flip sets the claim to flipped in its own transaction.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/fdb.h"
#include "tools/reparent/move.h"
#include "tools/reparent/ranges.h"

namespace korvel::reparent {

struct Claim {
    std::string source;
    std::string dest;
    bool flipped = false;
    std::string run;  // the id of the run that holds it
    std::string row;  // the key of the move's audit row; empty before it is written

    bool operator==(const Claim&) const = default;
};

std::string claim_key(std::string_view domain);
// A new run id: 32 random hexadecimal digits.
std::string new_run_id();
std::string encode_claim(const Claim& claim);
// None for a value that is not a claim.
std::optional<Claim> decode_claim(std::string_view value);

// The claim as `tx` reads it; none when there is none (or it does not decode).
fdb::Result<std::optional<Claim>> read_claim(fdb::Reads tx, std::string_view domain);

// True when `tenant` holds any row of the zone: a custom record, an audit
// row, the zone serial or a key record.
fdb::Result<bool> holds_zone(fdb::Reads tx, std::string_view tenant, std::string_view zone);

// Why a move from the registry's tenant may not start, as the claim and the
// zone's rows tell within `tx`: none when it may.
struct Unfinished {
    Claim claim;  // the arrival that has not finished
};
fdb::Result<std::optional<Unfinished>> unfinished_arrival(fdb::Reads tx, const MoveContext& ctx);

// The refusal a move meets when `unfinished` stands in its way (ends in a
// line break).
std::string unfinished_text(const MoveContext& ctx, const Unfinished& unfinished);

// Step 8's check, read only: gives the refusal text, or none.
std::expected<std::optional<std::string>, std::string> check_claim(fdb::Database& db, const MoveContext& ctx);

// Takes (or joins) the claim for the move from ctx.source_tenant to
// ctx.dest_tenant, as above. Fails with the refusal text (ending in a line
// break) or how the run failed.
struct ClaimRefused {
    std::string text;
};
std::expected<void, std::variant<ClaimRefused, Failure>> take_claim(fdb::Database& db, const MoveContext& ctx);

// A finishing run's take-over of a flipped claim (see above); fails as
// take_claim does.
std::expected<void, std::variant<ClaimRefused, Failure>> resume_claim(fdb::Database& db, const MoveContext& ctx);

// Within `tx`: none when the claim is this run's and the registry names
// `owner`; else the refusal, as text.
fdb::Result<std::optional<std::string>> claim_lost(fdb::Reads tx, const MoveContext& ctx, std::string_view owner);

// Within `tx`: the tenant the index names for `domain`; none when there is
// no readable entry.
fdb::Result<std::optional<std::string>> index_tenant(fdb::Reads tx, std::string_view domain);

// Why `claim` (as read) is not this run's: none when it is.
std::optional<std::string> claim_refusal(const MoveContext& ctx, const std::optional<Claim>& claim);

// claim_lost as a precondition of a write.
Precondition while_claimed(const MoveContext& ctx, std::string owner);

}  // namespace korvel::reparent
