#include "tools/reparent/keys.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "admin/dkimkeys.h"
#include "admin/dnskeys.h"
#include "tools/reparent/claim.h"
#include "tools/reparent/source_keys.h"

namespace korvel::reparent {

namespace {

using admin::KeyError;

// What a look at the destination concluded.
enum class Verdict {
    Written,  // the re-sealed record was stored
    Nothing,  // the source has no record: nothing to write
    Same,     // the destination holds the same keys
    Again,    // the destination changed under us: look again
};
using Step = std::expected<Verdict, Failure>;

// A tenant's DNSSEC keys as sorted "role:public" texts; empty without a record.
std::expected<std::optional<std::vector<std::string>>, KeyError> dnssec_keys(fdb::Database& db, std::string_view tenant,
                                                                             std::string_view zone) {
    auto status = admin::dnskeys::key_status(db, tenant, zone);
    if (!status) return std::unexpected(status.error());
    if (!*status) return std::nullopt;
    std::vector<std::string> keys;
    for (const admin::KeyStatus& key : **status) keys.push_back(key.role + ":" + key.public_key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

// The published form of a tenant's active DKIM key, read without creating
// anything; none without a record.
std::expected<std::optional<admin::DkimPublic>, KeyError> dkim_public(fdb::Database& db, std::string_view tenant,
                                                                      std::string_view domain) {
    auto raw = admin::dkimkeys::read_raw(db, tenant, domain);
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) return std::nullopt;
    auto keys = admin::dkimkeys::decode_keys(**raw);
    if (!keys) return std::unexpected(keys.error());
    auto active = admin::dkimkeys::active_of(*keys);
    if (!active) return std::unexpected(active.error());
    return admin::dkimkeys::public_of(**active);
}

// Writes the re-sealed record while the destination key still holds
// `replacing` (none: absent) and the source still holds `source`, the record
// read before re-sealing (the re-seal reads it again in a transaction of its
// own). A destination that already holds `resealed` needs no write. Nothing
// but this run writes the destination's key records while the claim,
// checked in the same transaction, is this run's.
Step store_resealed(fdb::Database& db, const MoveContext& ctx, const std::string& source_key,
                    const std::string& dest_key, const std::optional<std::string>& source,
                    const std::optional<std::string>& resealed, KeySeen& seen,
                    const std::optional<std::string>& replacing = std::nullopt) {
    if (!resealed) {
        if (source) return Verdict::Again;  // the source lost its record meanwhile
        seen = KeySeen{};
        return Verdict::Nothing;
    }
    const Precondition claimed = while_claimed(ctx, ctx.source_tenant);
    store::Landing<bool> landing;
    using Decision = store::Decision<bool>;
    auto written = landing.write_key(
        db, dest_key, [&](fdb::Reads tx, const store::Held& stored) -> std::expected<Decision, TxRefusal> {
            if (auto holds = claimed(tx); !holds) return std::unexpected(holds.error());
            auto now = tx.get(source_key);
            if (!now) return std::unexpected(now.error());
            if (*now != source) return Decision::keep(false);
            if (stored == resealed) return Decision::keep(true);
            if (stored != replacing) return Decision::keep(false);
            return Decision::put(true, resealed);
        });
    if (!written) return std::unexpected(failure_of(written.error()));
    if (!*written) return Verdict::Again;
    seen = KeySeen{source, resealed};
    return Verdict::Written;
}

// One kind of key record, as the phase handles it.
struct Kind {
    const std::string& source_key;
    const std::string& dest_key;
    // The record of `from` re-sealed for `to`; none when `from` has none.
    std::function<std::expected<std::optional<std::string>, KeyError>(std::string_view from, std::string_view to)>
        reseal;
    // How the phase ends when the source's record does not re-seal, or the
    // destination's does not open under the destination (key_failure).
    std::function<Failure(const KeyError&)> cannot_reseal;
    std::function<Failure(const KeyError&)> does_not_open;
    // Both hold a record that opens: Same, Again, or a refusal.
    std::function<Step()> compare;
    // Every key of the first stored record is in the second (source_keys.h).
    bool (*keys_within)(std::string_view inner, std::string_view outer);
};

Step key_step(fdb::Database& db, const MoveContext& ctx, const Kind& kind, KeySeen& seen) {
    auto source = get_one(db, kind.source_key);
    if (!source) return std::unexpected(source.error());
    auto dest = get_one(db, kind.dest_key);
    if (!dest) return std::unexpected(dest.error());
    if (!*dest) {
        auto resealed = kind.reseal(ctx.source_tenant, ctx.dest_tenant);
        if (!resealed) return std::unexpected(kind.cannot_reseal(resealed.error()));
        return store_resealed(db, ctx, kind.source_key, kind.dest_key, *source, *resealed, seen);
    }
    auto probe = kind.reseal(ctx.dest_tenant, ctx.dest_tenant);
    if (!probe) return std::unexpected(kind.does_not_open(probe.error()));
    if (!*probe) return Verdict::Again;
    Step verdict = kind.compare();
    if (verdict && *verdict == Verdict::Same) seen = KeySeen{std::move(*source), std::move(*dest)};
    if (!verdict && verdict.error().refused && *source && kind.keys_within(**dest, **source)) {
        // The keys differ, but every key the destination holds is still the
        // source's: a run of this move re-sealed an earlier state of the
        // source's record there and stopped before its flip, and the source
        // has gained a key since. The source's record, re-sealed, replaces
        // it; no key is lost. (A store that failed ends the phase.)
        auto resealed = kind.reseal(ctx.source_tenant, ctx.dest_tenant);
        if (!resealed) return std::unexpected(kind.cannot_reseal(resealed.error()));
        return store_resealed(db, ctx, kind.source_key, kind.dest_key, *source, *resealed, seen, *dest);
    }
    return verdict;
}

// A key error that ends the phase: the store (or the sealing) failed, and the
// phase gives up as on any failure of its store, with `text`; or, for a
// record that does not open or cannot be read, it refuses with `text`.
Failure key_failure(const KeyError& e, const std::string& text) {
    if (e.kind() == KeyError::Kind::Storage) return Failure{text, e.may_have_committed()};
    return Failure::key_refusal(text);
}

// The same where the refusal blames the key record: a store that failed
// says only that, in the error's own words.
Failure refused_unless_store_failed(const KeyError& e, const std::string& refusal) {
    return key_failure(e, e.kind() == KeyError::Kind::Storage ? e.display() : refusal);
}

// The refusals when the source's record does not re-seal: the master key is
// not the one that sealed it, or the record cannot be read.
std::string dnssec_reseal_refused(const MoveContext& ctx, const KeyError& e) {
    return "REFUSING: could not re-seal " + shown(ctx.domain) + "'s DNSSEC keys (" + e.display() +
           ").\nThe master key on this host is not the one that sealed them, or the record is corrupt. "
           "Moving them unread would leave a zone that can never be signed again.";
}

std::string dkim_reseal_refused(const MoveContext& ctx, const KeyError& e) {
    return "REFUSING: could not re-seal " + shown(ctx.domain) + "'s DKIM key (" + e.display() +
           ").\nThe master key on this host is not the one that sealed it, or the record is corrupt. "
           "Moving it unread would leave outbound mail signed by a key nobody can verify.";
}

std::string key_material_untouched(const MoveContext& ctx) {
    return "Nothing has moved: the registry still names " + shown(ctx.source_tenant) +
           " and the source\nkey material is untouched.\n";
}

// Prints how the key phase ended: its refusal or failure, then what stands
// (the claim and the copies, after a refusal of the key records too).
void print_key_failure(const MoveContext& ctx, const Failure& failure, Console& console) {
    console.err(failure.text + "\n" + key_material_untouched(ctx) + what_stands_note(ctx, failure) +
                unknown_result_note(ctx, failure.may_have_committed));
}

Step dnssec_step(fdb::Database& db, const admin::MasterKey& master, const MoveContext& ctx, KeySeen& seen) {
    const Kind kind{
        .source_key = ctx.source_dnssec_key,
        .dest_key = ctx.dest_dnssec_key,
        .reseal =
            [&](std::string_view from, std::string_view to) {
                return admin::dnskeys::reseal_for_tenant(db, master, from, to, ctx.domain);
            },
        .cannot_reseal =
            [&](const KeyError& e) { return refused_unless_store_failed(e, dnssec_reseal_refused(ctx, e)); },
        .does_not_open =
            [&](const KeyError& e) {
                return refused_unless_store_failed(
                    e, "REFUSING: " + shown(ctx.domain) + " already has a DNSSEC key record under " +
                           shown(ctx.dest_tenant) + " and it does not open there (" + e.display() +
                           ").\nOverwriting it would destroy key material nothing else holds. "
                           "Investigate before re-running.");
            },
        .compare = [&]() -> Step {
            auto source = dnssec_keys(db, ctx.source_tenant, ctx.domain);
            if (!source) {
                return std::unexpected(
                    key_failure(source.error(), "cannot read the source's DNSSEC keys: " + source.error().display()));
            }
            auto destination = dnssec_keys(db, ctx.dest_tenant, ctx.domain);
            if (!destination) {
                return std::unexpected(key_failure(destination.error(), "cannot read the destination's DNSSEC keys: " +
                                                                            destination.error().display()));
            }
            if (!*destination) return Verdict::Again;
            if (source->value_or(std::vector<std::string>{}) == **destination) return Verdict::Same;
            return std::unexpected(Failure::key_refusal(
                "REFUSING: " + shown(ctx.domain) + " has DNSSEC keys under BOTH " + shown(ctx.source_tenant) + " and " +
                shown(ctx.dest_tenant) +
                ", and they are DIFFERENT keys.\nThis is not a resumed move — the destination holds a pair minted "
                "separately. Continuing would keep the destination's keys and clear the source's, leaving a zone "
                "signed by a key the parent's DS does not name, which is dark to every validating resolver.\nDecide "
                "which pair is the real one before re-running."));
        },
        .keys_within = &dnssec_keys_within,
    };
    return key_step(db, ctx, kind, seen);
}

Step dkim_step(fdb::Database& db, const admin::MasterKey& master, const MoveContext& ctx, KeySeen& seen) {
    const Kind kind{
        .source_key = ctx.source_dkim_key,
        .dest_key = ctx.dest_dkim_key,
        .reseal =
            [&](std::string_view from, std::string_view to) {
                return admin::dkimkeys::reseal_for_tenant(db, master, from, to, ctx.domain);
            },
        .cannot_reseal =
            [&](const KeyError& e) { return refused_unless_store_failed(e, dkim_reseal_refused(ctx, e)); },
        .does_not_open =
            [&](const KeyError& e) {
                return refused_unless_store_failed(
                    e, "REFUSING: " + shown(ctx.domain) + " already has a DKIM key record under " +
                           shown(ctx.dest_tenant) + " and it does not open there (" + e.display() +
                           ").\nOverwriting it would replace the private half of a key whose public "
                           "half is published in DNS.");
            },
        .compare = [&]() -> Step {
            auto source = dkim_public(db, ctx.source_tenant, ctx.domain);
            if (!source) {
                return std::unexpected(
                    key_failure(source.error(), "cannot read the source's DKIM key: " + source.error().display()));
            }
            auto destination = dkim_public(db, ctx.dest_tenant, ctx.domain);
            if (!destination) {
                return std::unexpected(key_failure(
                    destination.error(), "cannot read the destination's DKIM key: " + destination.error().display()));
            }
            if (!*destination) return Verdict::Again;
            if (*source && (*source)->txt == (*destination)->txt && (*source)->selector == (*destination)->selector) {
                return Verdict::Same;
            }
            return std::unexpected(Failure::key_refusal(
                "REFUSING: " + shown(ctx.domain) + " has DKIM keys under BOTH " + shown(ctx.source_tenant) + " and " +
                shown(ctx.dest_tenant) +
                ", and they are DIFFERENT keys.\nContinuing would leave outbound mail signed by a key the published " +
                shown((*destination)->selector) +
                " TXT does not name, so every signature would fail at the receiver.\nDecide which key is the real one "
                "before re-running."));
        },
        .keys_within = &dkim_keys_within,
    };
    return key_step(db, ctx, kind, seen);
}

// Runs one kind's step until the destination holds still long enough to
// decide.
template <class StepFn>
Step settle(StepFn step) {
    for (;;) {
        Step verdict = step();
        if (!verdict || *verdict != Verdict::Again) return verdict;
    }
}

}  // namespace

std::expected<KeyPhase, Failure> reseal(fdb::Database& db, const admin::MasterKey& master, const MoveContext& ctx) {
    KeyPhase phase;
    Step dnssec = settle([&] { return dnssec_step(db, master, ctx, phase.dnssec); });
    if (!dnssec) return std::unexpected(dnssec.error());
    if (*dnssec == Verdict::Written) phase.notes.push_back("re-sealed DNSSEC keys for the destination tenant");
    if (*dnssec == Verdict::Same)
        phase.notes.push_back("skipped  DNSSEC keys (already sealed for the destination, same keys)");

    Step dkim = settle([&] { return dkim_step(db, master, ctx, phase.dkim); });
    if (!dkim) return std::unexpected(dkim.error());
    if (*dkim == Verdict::Written) phase.notes.push_back("re-sealed DKIM key for the destination tenant");
    if (*dkim == Verdict::Same)
        phase.notes.push_back("skipped  DKIM key (already sealed for the destination, same key)");
    return phase;
}

std::optional<int> reseal_keys(const Registries& registries, MoveContext& ctx, Console& console) {
    if (!ctx.master_key) return std::nullopt;
    auto phase = reseal(*registries.domains.db, *ctx.master_key, ctx);
    if (!phase) {
        print_key_failure(ctx, phase.error(), console);
        return 1;
    }
    std::string text;
    for (const std::string& note : phase->notes) text += note + "\n";
    console.out(text);
    ctx.dnssec_seen = std::move(phase->dnssec);
    ctx.dkim_seen = std::move(phase->dkim);
    return std::nullopt;
}

std::optional<int> prove_master_key(const MoveContext& ctx, Console& console) {
    if (!ctx.master_key) return std::nullopt;
    std::optional<std::string> refusal;
    if (ctx.source_dnssec_record) {
        auto resealed = admin::dnskeys::reseal_record(*ctx.master_key, *ctx.source_dnssec_record, ctx.source_tenant,
                                                      ctx.dest_tenant, ctx.domain);
        if (!resealed) refusal = dnssec_reseal_refused(ctx, resealed.error());
    }
    if (!refusal && ctx.source_dkim_record) {
        auto resealed = admin::dkimkeys::reseal_record(*ctx.master_key, *ctx.source_dkim_record, ctx.source_tenant,
                                                       ctx.dest_tenant, ctx.domain);
        if (!resealed) refusal = dkim_reseal_refused(ctx, resealed.error());
    }
    if (!refusal) return std::nullopt;
    // Before the claim: nothing of the move stands yet.
    console.err(*refusal + "\n" + key_material_untouched(ctx));
    return 1;
}

}  // namespace korvel::reparent
