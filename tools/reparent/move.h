// The domain move: one domain, with everything its zone owns under its
// tenant, from the tenant that owns it (the source) to another tenant (the
// destination), keeping its domain id.
//
// The steps, each its own transaction or transactions:
//    1-3  find the domain and the destination; stop when there is nothing to
//         do (survey.cc)
//    4-8  survey the source, print the plan and the accounts, refuse key
//         material without a master key or that the master key does not
//         open; a dry run ends here (survey.cc)
//    9    take the move's claim on the domain (claim.h), then copy the
//         custom records, the audit trail and the zone serial in pages
//         (copy.cc)
//    10   re-seal the DNSSEC and DKIM keys for the destination (keys.cc)
//    11   record the move in the destination's audit trail, withdraw the
//         copies of records deleted under the source since the survey
//         (copy.cc), then flip the registry: the point of no return
//         (finish.cc)
//    12   carry what the source gained since the survey (and key records
//         changed since the key phase), clear the source in pages
//         (finish.cc, source_keys.cc)
//    13   repoint the destination's accounts
//    14   the move's row in the destination's audit trail: written in step
//         11, before the flip (finish.cc)
//    15   report
//
// The move's audit row is written just before the flip, its key noted in the
// claim (and withdrawn when the flip is known not to have committed). The claim records the flip in
// the flip's own transaction, so a move that stops after its flip leaves
// durable word of its source tenant: a later run with the same arguments
// finds it when the registry already names the destination, and finishes the
// clearing and the repointing (a resumed move: steps 9 and 10 are skipped,
// they were done before the flip). Every write of a run commits only while
// the claim is that run's, so two runs of one domain never both write, and a
// move never starts from a tenant whose own arrival has not finished.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "admin/domain_record.h"
#include "admin/domain_registry.h"
#include "admin/masterkey.h"
#include "admin/provision.h"
#include "tools/reparent/console.h"
#include "tools/reparent/ranges.h"

namespace korvel::reparent {

// What the operator asked for (the command line, already checked).
struct MoveRequest {
    std::string domain;     // trimmed and lower-cased
    std::string to_tenant;  // trimmed; a tenant id or a tenant name
    bool apply = false;
    bool skip_accounts = false;
    const admin::MasterKey* master_key = nullptr;  // none without KORVEL_DNS_MASTER_KEY_FILE
};

// The registries one run works with.
struct Registries {
    const admin::DomainRegistry& domains;
    const admin::ProvisionRegistry& provision;
};

// What the key phase saw of one kind of key record: the source's record its
// decision rested on, and what it left at the destination (the record it
// wrote or kept). None stands for no record.
struct KeySeen {
    std::optional<std::string> source;
    std::optional<std::string> dest;

    bool operator==(const KeySeen&) const = default;
};

// The values one move carries from step to step.
struct MoveContext {
    std::string domain;
    admin::DomainRecord record;  // as read from the index in step 1
    std::string source_tenant;
    std::string dest_tenant;
    const admin::MasterKey* master_key = nullptr;
    bool apply = false;
    bool skip_accounts = false;
    // The registry already names the destination: an earlier move from
    // source_tenant stopped after its flip, and this run finishes it.
    bool resumed = false;
    // This run's id in the claim on the domain (claim.h).
    std::string run;

    std::string source_rr_prefix, dest_rr_prefix;
    std::string source_audit_prefix, dest_audit_prefix;
    std::string source_zone_key, dest_zone_key;
    std::string source_dnssec_key, dest_dnssec_key;
    std::string source_dkim_key, dest_dkim_key;

    // The survey, as raw bytes.
    Rows custom_rows;
    Rows audit_rows;
    std::optional<std::string> zone_serial;
    std::optional<std::string> source_dnssec_record;
    std::optional<std::string> source_dkim_record;

    // Filled by the key phase; none when it did not run (no master key, or a
    // resumed move).
    std::optional<KeySeen> dnssec_seen;
    std::optional<KeySeen> dkim_seen;

    std::vector<AccountMatch> to_repoint;  // destination accounts whose domainId differs from the record's
    std::vector<AccountMatch> also_using;  // source accounts naming the domain

    // Builds the ten keys from domain, source_tenant and dest_tenant.
    void build_keys();
};

// What the operator is told after a step failed: when a write of it may have
// been stored (its commit's result is unknown), that what it wrote may or may
// not be stored, the dry run that shows where the move stands, and that
// running the move again is safe; nothing for any other failure.
std::string unknown_result_note(const MoveContext& ctx, bool may_have_committed);

// What stands when a step after the claim and before the flip gives up (the
// store failed, whatever the step's own commit did): the move's claim, still
// pending, and what its earlier steps copied, which a rerun finishes. After
// a refusal of the key records themselves (Failure::key_refused: keys that
// differ, a record that does not open) the same stands, and a rerun finishes
// once the operator has resolved what the refusal names. "" for any other
// refusal (Failure::refused: the claim may be another run's, or a rerun
// meets the same refusal) and in a resumed move, whose claim is flipped.
// Printed only by the steps between the claim and the flip.
std::string what_stands_note(const MoveContext& ctx, const Failure& failure);

// Runs the move; returns the exit status (0 or 1).
int run_move(const MoveRequest& request, const Registries& registries, Console& console);

}  // namespace korvel::reparent
