// The source's DNSSEC and DKIM key records at the clearing of the source
// (step 12, with a master key): a record the mail server created or rotated
// under the source after the key phase read it is carried to the destination
// rather than cleared, so no key material is lost.
//
// Within the clearing transaction, for each kind:
//   * the source holds no record, or the record the key phase saw: it is
//     cleared;
//   * it holds another record (changed, or new): while the destination still
//     holds what the key phase left there, the record is re-sealed for the
//     destination, written there, and the source's is cleared; when the
//     destination changed too, or the record does not re-seal, the source's
//     record is left in place and the reason is given.
// A resumed move has no key phase of its own: a source record is carried
// where the destination has none, cleared where the destination holds every
// key it holds (the same roles or selectors, algorithms and public halves, in
// any order and whatever their states and times), carried over a destination
// record whose keys it all holds, and otherwise left in place.
//
// Re-sealing works on the bytes this transaction read: no second read, no
// second transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "admin/masterkey.h"
#include "client/fdb.h"
#include "tools/reparent/move.h"

namespace korvel::reparent {

// What the clearing did with one kind of source key record.
struct SourceKey {
    bool carried = false;             // re-sealed and written under the destination
    std::optional<std::string> kept;  // left in place: the standard-error line saying why
};

// True when every key of the record `inner` (its role or selector, its
// algorithm and its public half) is also in the record `outer`; false when
// either does not decode.
bool dnssec_keys_within(std::string_view inner, std::string_view outer);
bool dkim_keys_within(std::string_view inner, std::string_view outer);

// Within `tx`, writing through `writes`: the DNSSEC record, then the DKIM
// record, as above.
fdb::Result<SourceKey> settle_dnssec_key(fdb::Reads tx, Writes& writes, const admin::MasterKey& master,
                                         const MoveContext& ctx);
fdb::Result<SourceKey> settle_dkim_key(fdb::Reads tx, Writes& writes, const admin::MasterKey& master,
                                       const MoveContext& ctx);

}  // namespace korvel::reparent
