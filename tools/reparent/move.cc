/*
 * Drives one domain move through its phases in a fixed order. prepare_move surveys and may end the
 * run, claim_move takes or resumes the claim, the copy and key re-seal steps run only for a fresh
 * move, and finish_move completes it. Every step returns an optional exit status, and a present
 * one ends the run at once, so each later step runs only after all earlier ones let it through.
 * The two note builders give the operator text about what stands after a failure. build_keys
 * derives the paired source and destination keys that the steps share.
 */
#include "tools/reparent/move.h"

#include <variant>

#include "store/keyspace.h"
#include "tools/reparent/claim.h"
#include "tools/reparent/copy.h"
#include "tools/reparent/finish.h"
#include "tools/reparent/keys.h"
#include "tools/reparent/survey.h"

namespace korvel::reparent {

using store::Keyspace;

// Must run after domain, source_tenant and dest_tenant are set; the two keys of each pair come
// from the same Keyspace function and differ only in the tenant passed.
void MoveContext::build_keys() {
    source_rr_prefix = Keyspace::dns_rrset_prefix(source_tenant, domain);
    dest_rr_prefix = Keyspace::dns_rrset_prefix(dest_tenant, domain);
    source_audit_prefix = Keyspace::dns_audit_prefix(source_tenant, domain);
    dest_audit_prefix = Keyspace::dns_audit_prefix(dest_tenant, domain);
    source_zone_key = Keyspace::dns_zone(source_tenant, domain);
    dest_zone_key = Keyspace::dns_zone(dest_tenant, domain);
    source_dnssec_key = Keyspace::dns_key(source_tenant, domain);
    dest_dnssec_key = Keyspace::dns_key(dest_tenant, domain);
    source_dkim_key = Keyspace::dkim_key(source_tenant, domain);
    dest_dkim_key = Keyspace::dkim_key(dest_tenant, domain);
}

std::string unknown_result_note(const MoveContext& ctx, bool may_have_committed) {
    // An empty string when the commit surely did not apply, so a caller can test empty() to choose
    // its own text, as claim_move does.
    if (!may_have_committed) return "";
    return "The result of that commit is unknown: what it wrote may or may not be stored.\nA dry run "
           "(korvel-domain-reparent --domain " +
           shown(ctx.domain) + " --to-tenant " + shown(ctx.dest_tenant) +
           ") shows where the move stands; running this move again is safe.\n";
}

std::string what_stands_note(const MoveContext& ctx, const Failure& failure) {
    // A resumed move's claim is already flipped, and a plain refusal that is not about the key
    // records would be met again on a rerun, so neither gets the note.
    if (ctx.resumed || (failure.refused && !failure.key_refused)) return "";
    return "What the move wrote before this step stands (its claim on " + shown(ctx.domain) +
           ", pending, and any rows it copied); " +
           (failure.key_refused ? "once the refusal is resolved, running this move again finishes it.\n"
                                : "running this move again finishes it.\n");
}

namespace {

// Takes the claim before anything is written; gives the status when the move
// ends here.
std::optional<int> claim_move(const Registries& registries, const MoveContext& ctx, Console& console) {
    // A resumed run takes over the claim left by the earlier run whose flip committed; a fresh run
    // takes a new one.
    auto taken = ctx.resumed ? resume_claim(*registries.domains.db, ctx) : take_claim(*registries.domains.db, ctx);
    if (taken) return std::nullopt;
    // A ClaimRefused carries finished operator text; any other error is a store Failure, reported
    // with the domain.
    if (const auto* refused = std::get_if<ClaimRefused>(&taken.error())) {
        console.err(refused->text);
    } else {
        const Failure& failure = std::get<Failure>(taken.error());
        // After an unknown result another run may have moved the domain
        // meanwhile: the note says how to look instead.
        const std::string note = unknown_result_note(ctx, failure.may_have_committed);
        // With no note the claim surely did not commit, so nothing changed and the source still
        // owns the domain.
        console.err("cannot claim the move of " + shown(ctx.domain) + ": " + failure.text + "\n" +
                    (note.empty() ? "Nothing has moved: the registry still names " + shown(ctx.source_tenant) + ".\n"
                                  : note));
    }
    // Every failure to claim ends the run with status 1.
    return 1;
}

}  // namespace

int run_move(const MoveRequest& request, const Registries& registries, Console& console) {
    MoveContext ctx;
    if (auto end = prepare_move(request, registries, ctx, console)) return *end;
    if (auto end = claim_move(registries, ctx, console)) return *end;
    // A resumed move copied and re-sealed before its flip, so only the finish remains.
    if (!ctx.resumed) {
        if (auto end = copy_rows(registries, ctx, console)) return *end;
        if (auto end = reseal_keys(registries, ctx, console)) return *end;
    }
    return finish_move(registries, ctx, console);
}

}  // namespace korvel::reparent
