// DKIM key rotation: advances a domain's DKIM keys one step at a time.
//
// A rotation never swaps keys in one move. It pre-publishes the incoming key
// beside the signing one, holds, switches signing to it while the outgoing
// key stays published as "retiring", holds again, and only then removes the
// outgoing key:
//
//   record holds            step when due  due when (saturating sums)
//   active A                PrePublish     now >= A.created + lifetime
//   active A, published N   Switch         now >= since(N) + hold
//   active N, retiring A    Retire         now >= since(A) + hold
//
// where since(k) is k.state_since, or k.created when that is 0. States are
// compared byte for byte: "active" or empty signs, "published" is incoming,
// "retiring" is outgoing; a key in any other state is left alone and still
// listed. The engine keeps no state: every decision is a pure function of the
// stored keys, a clock value and the policy, and only advance_rotation touches
// the database. It never creates a domain's first key.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "admin/dkimkeys.h"
#include "admin/keyerror.h"
#include "admin/masterkey.h"
#include "client/fdb.h"
#include "store/runner.h"

namespace korvel::admin {

// The step the engine decides on.
struct RotateStep {
    enum class Kind { Nothing, PrePublish, Switch, Retire };

    Kind kind = Kind::Nothing;
    std::string reason;  // why no step is taken (Nothing only)

    static RotateStep nothing(std::string why) { return {Kind::Nothing, std::move(why)}; }
    static RotateStep pre_publish() { return {Kind::PrePublish, {}}; }
    static RotateStep switch_keys() { return {Kind::Switch, {}}; }
    static RotateStep retire() { return {Kind::Retire, {}}; }

    // "PrePublish", "Switch", "Retire", or Nothing("reason") with the reason
    // in debug quoting.
    std::string debug() const;

    bool operator==(const RotateStep&) const = default;
};

struct RotatePolicy {
    std::uint64_t lifetime_secs = 7776000;  // how long an active key signs, from its `created`
    std::uint64_t hold_secs = 7200;         // how long a published or retiring key is held
};

namespace dkimkeys {

// The step due for `keys` at `now`. KeyError::Unreadable "dkim key states out
// of shape: {} active, {} published, {} retiring" unless the record holds
// exactly one active key, at most one published and at most one retiring.
// A record with both a published and a retiring key is planned from the
// published one while it is held; once it is due, the retiring key is
// retired (or held) before the switch, which would otherwise leave two
// retiring keys.
std::expected<RotateStep, KeyError> plan_rotate(const std::vector<StoredDkimKey>& keys, std::uint64_t now,
                                                const RotatePolicy& policy);

// Applies `step` to `keys` in place, stamping changed states with `now`.
// PrePublish appends `minted` (nothing happens without one); Switch turns the
// active key "retiring" and the published one "active"; Retire removes every
// "retiring" key. `minted` is dropped unless PrePublish appends it.
void apply_rotate(std::vector<StoredDkimKey>& keys, const RotateStep& step, std::uint64_t now,
                  std::optional<StoredDkimKey> minted);

// The selector of the next key: "zd" and one more than the largest N of the
// selectors "zd<N>" (N an optional "+" and decimal digits, at most
// 4294967295; the count wraps to 0 after that), or "zd1" when none counts.
std::string next_selector(const std::vector<StoredDkimKey>& keys);

// What the rotation transaction decides for the record it read (none: no
// record) when the first planning minted `minted` (or nothing): the step
// taken and the record bytes to store, or Nothing with a reason and nothing
// to store. A PrePublish writes `minted` only when its selector is the one
// next_selector gives for the record read, else nothing ("run tick again").
// Pure; exposed for tests.
struct Settled {
    RotateStep step;
    std::optional<std::string> write;
};
Settled settle_rotation(const std::optional<std::string>& stored, std::uint64_t now, const RotatePolicy& policy,
                        const std::optional<StoredDkimKey>& minted);

// Takes at most one rotation step on the DKIM key record of (tenant, domain)
// at time `now` (the wall clock's dkimkeys::now_secs() in the program). The
// record is read first, and every stored private half must open under
// `master` (dkimkeys::prove_master_key: KeyError::Decrypt or Unreadable
// naming the selector otherwise, whatever step is due). It is then planned;
// a due PrePublish mints its RSA key
// (sealed under `master`) before the one transaction that re-reads the
// record, proves its keys again when it changed since, plans again and
// writes the step. Returns the step taken, or Nothing with the reason;
// KeyError from the first reading and planning, a proof, the minting, or a
// transaction that failed for good (KeyError::Storage), in which cases
// nothing was written, unless the failure may have committed. A run takes at
// most one step (store/landing.h).
std::expected<RotateStep, KeyError> advance_rotation(fdb::Database& db, const MasterKey& master,
                                                     std::string_view tenant, std::string_view domain,
                                                     const RotatePolicy& policy, std::uint64_t now);

// The DNS form of every stored key of (tenant, domain), in stored order and
// whatever its state; empty when there is no record. KeyError from reading
// or decoding the record.
std::expected<std::vector<DkimPublic>, KeyError> public_all(fdb::Database& db, std::string_view tenant,
                                                            std::string_view domain);

}  // namespace dkimkeys
}  // namespace korvel::admin
