/*
 * Keeps one claim row per domain that records a move between tenants: its state (pending, then
 * flipped), source and destination tenant, the run holding it and the key of the move's audit row.
 * take_claim stores a pending claim before a move, refusing when the index no longer names the
 * source tenant or when an earlier arrival of the domain is unfinished; resume_claim rewrites a
 * flipped claim for the current run; while_claimed gives a precondition that stops later
 * transactions once the index owner or the claim has changed. Claim writes go through
 * store::Landing, deciding and writing in one run.
 */
#include "tools/reparent/claim.h"

#include <unistd.h>

#include <chrono>
#include <utility>
#include <vector>

#include "admin/domain_record.h"
#include "dns/crypto.h"
#include "store/keyspace.h"
#include "store/landing.h"
#include "store/range.h"
#include "tools/reparent/move_row.h"

namespace korvel::reparent {

using store::Keyspace;

namespace {

// The first part of an encoded claim, and the only two values decode_claim accepts there.
constexpr std::string_view kPending = "pending";
constexpr std::string_view kFlipped = "flipped";

// True when [begin, end) holds a row.
fdb::Result<bool> any_row(fdb::Reads tx, std::string_view prefix) {
    bool found = false;
    // A limit of one row and a callback returning false end the read at the first row under the
    // prefix.
    auto read = store::read_range(
        tx, prefix, Keyspace::prefix_end(prefix),
        [&](fdb::KeyValue&&) {
            found = true;
            return false;
        },
        1);
    if (!read) return std::unexpected(read.error());
    return found;
}

// No tenant reads as the domain having vanished, which also covers an index entry that no longer
// decodes.
std::string moved_text(const MoveContext& ctx, const std::optional<std::string>& now) {
    if (!now)
        return "REFUSING: " + shown(ctx.domain) + " vanished from the index while running.\nNothing was changed.\n";
    return "REFUSING: " + shown(ctx.domain) + " is now in tenant " + shown(*now) + ", not " + shown(ctx.source_tenant) +
           " as surveyed.\nSomebody moved it while this was running; re-run to see the current\nstate before "
           "deciding. Nothing was changed.\n";
}

}  // namespace

// The tenant the index names for the domain; none when there is no readable
// entry.
fdb::Result<std::optional<std::string>> index_tenant(fdb::Reads tx, std::string_view domain) {
    // An entry that does not decode gives none, the same as a missing one, so callers treat both
    // as the domain being absent from the index.
    auto stored = tx.get(Keyspace::domain_index(domain));
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::nullopt;
    auto record = admin::DomainRecord::decode(**stored);
    if (!record) return std::nullopt;
    return std::move(record->tenant);
}

std::string claim_key(std::string_view domain) {
    // The length 14 keeps both embedded NULs in the prefix; the domain follows raw, so each domain
    // has one claim key.
    std::string key("reparent\0move\0", 14);
    key += domain;
    return key;
}

std::string new_run_id() {
    // Sixteen random bytes give a 32-character lowercase hex id, high nibble first.
    unsigned char bytes[16] = {};
    if (!crypto::os_random(bytes, sizeof bytes)) {
        // Without the random source, the time and the process tell runs apart.
        const auto now = std::chrono::system_clock::now().time_since_epoch().count();
        return std::to_string(now) + "-" + std::to_string(getpid());
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        id += kHex[b >> 4];
        id += kHex[b & 15];
    }
    return id;
}

std::string encode_claim(const Claim& claim) {
    // Example: a pending claim from t1 to t2 by run r with row k encodes as "pending", NUL, t1,
    // NUL, t2, NUL, r, NUL, k.
    std::string value(claim.flipped ? kFlipped : kPending);
    for (const std::string* part : {&claim.source, &claim.dest, &claim.run, &claim.row}) {
        value += '\0';
        value += *part;
    }
    return value;
}

std::optional<Claim> decode_claim(std::string_view value) {
    // Four parts end in a separator; the row key, last, may hold any byte.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The parts come out as state, source, dest, run, and the rest is the row; fewer than four
    // NULs or an unknown state gives none.
    while (parts.size() < 4) {
        const auto end = value.find('\0', start);
        if (end == std::string_view::npos) return std::nullopt;
        parts.push_back(value.substr(start, end - start));
        start = end + 1;
    }
    if (parts[0] != kPending && parts[0] != kFlipped) return std::nullopt;
    return Claim{std::string(parts[1]), std::string(parts[2]), parts[0] == kFlipped, std::string(parts[3]),
                 std::string(value.substr(start))};
}

fdb::Result<std::optional<Claim>> read_claim(fdb::Reads tx, std::string_view domain) {
    auto stored = tx.get(claim_key(domain));
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::nullopt;
    return decode_claim(**stored);
}

// True at the first thing found: any row under the zone's rrset or audit prefix, then the zone,
// DNS key or DKIM key row of that tenant; a read error ends the search at once.
fdb::Result<bool> holds_zone(fdb::Reads tx, std::string_view tenant, std::string_view zone) {
    for (const std::string& prefix :
         {Keyspace::dns_rrset_prefix(tenant, zone), Keyspace::dns_audit_prefix(tenant, zone)}) {
        auto found = any_row(tx, prefix);
        if (!found || *found) return found;
    }
    for (const std::string& key :
         {Keyspace::dns_zone(tenant, zone), Keyspace::dns_key(tenant, zone), Keyspace::dkim_key(tenant, zone)}) {
        auto stored = tx.get(key);
        if (!stored) return std::unexpected(stored.error());
        if (*stored) return true;
    }
    return false;
}

fdb::Result<std::optional<Unfinished>> unfinished_arrival(fdb::Reads tx, const MoveContext& ctx) {
    auto claim = read_claim(tx, ctx.domain);
    if (!claim) return std::unexpected(claim.error());
    // An unfinished arrival is a flipped claim that brought the domain into the tenant now moving
    // it away, from a different tenant that still holds zone rows. Example: a flipped t1→t2 claim
    // while t1 still has rrsets blocks a move t2→t3 until t1→t2 is finished.
    if (!*claim || !(*claim)->flipped || (*claim)->dest != ctx.source_tenant || (*claim)->source == ctx.source_tenant) {
        return std::nullopt;
    }
    auto held = holds_zone(tx, (*claim)->source, ctx.domain);
    if (!held) return std::unexpected(held.error());
    if (!*held) return std::nullopt;
    return Unfinished{std::move(**claim)};
}

// The suggested command names the earlier move's destination, the tenant now moving the domain
// away.
std::string unfinished_text(const MoveContext& ctx, const Unfinished& unfinished) {
    return "REFUSING: " + shown(ctx.domain) + " came to " + shown(unfinished.claim.dest) + " from " +
           shown(unfinished.claim.source) + " and that move has not finished:\n" + shown(unfinished.claim.source) +
           " still holds rows of the zone. Finish it first, then re-run:\n  korvel-domain-reparent --domain " +
           shown(ctx.domain) + " --to-tenant " + shown(unfinished.claim.dest) + " --apply --confirm " +
           shown(ctx.domain) + "\nNothing was changed.\n";
}

// A read-only check for the same unfinished arrival that take_claim refuses: its refusal text,
// none, or a failure's text.
std::expected<std::optional<std::string>, std::string> check_claim(fdb::Database& db, const MoveContext& ctx) {
    auto verdict = store::run(db, [&](fdb::Transaction& tx) -> std::expected<std::optional<Unfinished>, TxRefusal> {
        auto unfinished = unfinished_arrival(tx, ctx);
        if (!unfinished) return std::unexpected(unfinished.error());
        return std::move(*unfinished);
    });
    if (!verdict) return std::unexpected(failure_text(verdict.error()));
    if (!*verdict) return std::nullopt;
    return unfinished_text(ctx, **verdict);
}

namespace {

// Takes the claim as `decide` says, in one run: decide(tx, claim as read,
// the tenant the index names, refusal, riders) gives the claim to store, or
// none to leave it (setting the refusal when it refuses), and lists in
// `riders` what else goes with the claim it stores.
template <class Decide>
std::expected<void, std::variant<ClaimRefused, Failure>> write_claim(fdb::Database& db, const MoveContext& ctx,
                                                                     Decide&& decide) {
    const std::string key = claim_key(ctx.domain);
    std::optional<std::string> refused;
    store::Landing<> landing;
    using Decision = store::Decision<std::monostate>;
    auto taken = landing.write_key(
        db, key, [&](fdb::Reads tx, const store::Held& stored) -> std::expected<Decision, TxRefusal> {
            // Cleared on each call of the closure, so only the last call's refusal is reported.
            refused.reset();
            const std::optional<Claim> claim = stored ? decode_claim(*stored) : std::nullopt;
            auto owner = index_tenant(tx, ctx.domain);
            if (!owner) return std::unexpected(owner.error());
            store::Riders riders;
            fdb::Result<std::optional<Claim>> mine = decide(tx, claim, *owner, refused, riders);
            if (!mine) return std::unexpected(mine.error());
            // A decision of none, or a claim equal to the stored one, writes neither the key nor
            // the riders.
            if (!*mine || claim == **mine) return Decision::keep({});
            return Decision::put({}, encode_claim(**mine), std::move(riders));
        });
    // A failure is reported ahead of a refusal.
    if (!taken) return std::unexpected(failure_of(taken.error()));
    if (refused) return std::unexpected(ClaimRefused{std::move(*refused)});
    return {};
}

}  // namespace

std::expected<void, std::variant<ClaimRefused, Failure>> take_claim(fdb::Database& db, const MoveContext& ctx) {
    return write_claim(
        db, ctx,
        [&](fdb::Reads tx, const std::optional<Claim>& claim, const std::optional<std::string>& owner,
            std::optional<std::string>& refused, store::Riders& riders) -> fdb::Result<std::optional<Claim>> {
            // The index must still name the surveyed source tenant; an entry missing or
            // undecodable refuses as a vanished domain.
            if (owner != ctx.source_tenant) {
                refused = moved_text(ctx, owner);
                return std::nullopt;
            }
            auto unfinished = unfinished_arrival(tx, ctx);
            if (!unfinished) return std::unexpected(unfinished.error());
            if (*unfinished) {
                refused = unfinished_text(ctx, **unfinished);
                return std::nullopt;
            }
            Claim mine{ctx.source_tenant, ctx.dest_tenant, false, ctx.run, {}};
            // The audit row of an earlier run of this move that never flipped
            // serves again.
            if (claim && !claim->flipped && claim->source == mine.source && claim->dest == mine.dest) {
                mine.row = claim->row;
            } else if (claim && !claim->flipped && !claim->row.empty()) {
                // The row of another move that never flipped tells of a move
                // that did not happen: it goes with that move's claim, which
                // this one replaces.
                auto stored = tx.get(claim->row);
                if (!stored) return std::unexpected(stored.error());
                // The old row is cleared with the new claim only when its latest recorded move is
                // the one the old claim names; a row that is gone or tells of another move stays.
                if (*stored) {
                    const Rows one{Row{claim->row, std::move(**stored)}};
                    auto move = latest_move(one, ctx.domain);
                    if (move && move->source == claim->source && move->dest == claim->dest) riders.clear(claim->row);
                }
            }
            return mine;
        });
}

std::expected<void, std::variant<ClaimRefused, Failure>> resume_claim(fdb::Database& db, const MoveContext& ctx) {
    return write_claim(
        db, ctx,
        [&](fdb::Reads, const std::optional<Claim>& claim, const std::optional<std::string>& owner,
            std::optional<std::string>& refused, store::Riders&) -> fdb::Result<std::optional<Claim>> {
            // Resuming needs the flip done: the index names the destination and the stored claim
            // is the flipped claim of this same move; this run then takes it over, keeping its
            // row.
            if (owner != ctx.dest_tenant || !claim || !claim->flipped || claim->source != ctx.source_tenant ||
                claim->dest != ctx.dest_tenant) {
                refused = "REFUSING: " + shown(ctx.domain) +
                          " was moved again while this was running; re-run to see the\ncurrent state before "
                          "deciding. Nothing was changed.\n";
                return std::nullopt;
            }
            return Claim{ctx.source_tenant, ctx.dest_tenant, true, ctx.run, claim->row};
        });
}

fdb::Result<std::optional<std::string>> claim_lost(fdb::Reads tx, const MoveContext& ctx, std::string_view owner) {
    auto now = index_tenant(tx, ctx.domain);
    if (!now) return std::unexpected(now.error());
    // Example: with owner t1 while the index names t2, the refusal is given before the claim is
    // read.
    if (*now != owner) {
        return "the registry no longer names " + shown(owner) + " for " + shown(ctx.domain) +
               "; somebody moved it while this was running";
    }
    auto claim = read_claim(tx, ctx.domain);
    if (!claim) return std::unexpected(claim.error());
    return claim_refusal(ctx, *claim);
}

std::optional<std::string> claim_refusal(const MoveContext& ctx, const std::optional<Claim>& claim) {
    if (claim && claim->source == ctx.source_tenant && claim->dest == ctx.dest_tenant) {
        // The same move by another run means a later run of take_claim or resume_claim replaced
        // the run id.
        if (claim->run == ctx.run) return std::nullopt;
        return "another run of the same move of " + shown(ctx.domain) + " has taken it over since this run started";
    }
    std::string text = "another move of " + shown(ctx.domain) + " has begun since this run started";
    if (claim) text += " (from " + shown(claim->source) + " to " + shown(claim->dest) + ")";
    return text;
}

// The precondition keeps a reference to ctx, so ctx must outlive every transaction that uses it;
// owner is moved into it. A lost claim becomes a Refusal and a read failure passes through.
Precondition while_claimed(const MoveContext& ctx, std::string owner) {
    return [&ctx, owner = std::move(owner)](fdb::Reads tx) -> std::expected<void, TxRefusal> {
        auto lost = claim_lost(tx, ctx, owner);
        if (!lost) return std::unexpected(lost.error());
        if (*lost) return std::unexpected(Refusal{std::move(**lost)});
        return {};
    };
}

}  // namespace korvel::reparent
