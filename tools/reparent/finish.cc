#include "tools/reparent/finish.h"

#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "store/keyspace.h"
#include "store/landing.h"
#include "store/range.h"
#include "text/json.h"
#include "tools/reparent/claim.h"
#include "tools/reparent/copy.h"
#include "tools/reparent/move_row.h"
#include "tools/reparent/source_keys.h"

namespace korvel::reparent {

namespace {

using store::Keyspace;

// The flip's result: go on, or end with a status.
using Flip = std::optional<int>;

// Carries one source row the copy did not carry, within `tx`: a row the
// survey holds with the same value was carried; any other row is written
// under the destination when the destination still holds what the copy left
// there (nothing for a row the survey did not have, else the surveyed
// value). Gives 1 when it wrote.
fdb::Result<std::uint64_t> carry_row(fdb::Reads tx, Writes& writes, const Row& row, std::string_view from,
                                     std::string_view to, const std::map<std::string_view, std::string_view>& copied) {
    auto was = copied.find(row.key);
    if (was != copied.end() && was->second == row.value) return 0;
    const std::string key = std::string(to) + row.key.substr(from.size());
    auto there = tx.get(key);
    if (!there) return std::unexpected(there.error());
    const bool untouched = was == copied.end() ? !*there : (*there && **there == was->second);
    if (!untouched) return 0;
    writes.set(key, row.value);
    return 1;
}

// The first key after `key`.
std::string key_after(std::string_view key) {
    std::string next(key);
    next += '\0';
    return next;
}

// The end of the rows a range holds now: just after its last key, or none
// when it is empty. Read only, so it never conflicts: rows added after it
// are left for a later run.
std::expected<std::optional<std::string>, std::string> range_bound(fdb::Database& db, std::string_view prefix) {
    auto bound = store::run(db, [&](fdb::Transaction& tx) -> std::expected<std::optional<std::string>, TxRefusal> {
        fdb::RangeOptions last;
        last.limit = 1;
        last.reverse = true;
        auto batch = tx.get_range(fdb::KeySelector::first_greater_or_equal(prefix),
                                  fdb::KeySelector::first_greater_or_equal(Keyspace::prefix_end(prefix)), last);
        if (!batch) return std::unexpected(batch.error());
        if (batch->rows.empty()) return std::nullopt;
        return key_after(batch->rows.front().key);
    });
    if (!bound) return std::unexpected(failure_text(bound.error()));
    return std::move(*bound);
}

// Clears one source range up to the end it has when this starts, in pages:
// each page is one short transaction that checks the claim, re-reads its
// rows, carries those the copy did not carry and clears exactly the keys it
// read, so a conflict with a writer costs one page.
std::expected<std::uint64_t, Failure> clear_range_in_pages(fdb::Database& db, const MoveContext& ctx,
                                                           std::string_view from, std::string_view to,
                                                           const Rows& surveyed) {
    std::map<std::string_view, std::string_view> copied;
    for (const Row& row : surveyed) copied.emplace(row.key, row.value);
    auto bound = range_bound(db, from);
    if (!bound) return std::unexpected(bound.error());
    if (!*bound) return 0;

    const Precondition claimed = while_claimed(ctx, ctx.dest_tenant);
    std::uint64_t carried = 0;
    std::string cursor(from);
    while (cursor < **bound) {
        // A page's answer: the rows it carried, and where the next one starts.
        using Page = std::pair<std::uint64_t, std::string>;
        auto page = run_recorded<Page>(
            db, claimed, [&](fdb::Reads tx, Writes& writes) -> std::expected<Page, TxRefusal> {
                Rows rows;
                std::size_t bytes = 0;
                bool cut = false;
                auto read = store::read_range(
                    tx, cursor, **bound,
                    [&](Row&& row) {
                        bytes += row.key.size() + row.value.size();
                        rows.push_back(std::move(row));
                        cut = rows.size() >= kPageRows || bytes >= kPageBytes;
                        return !cut;
                    },
                    kPageRows);
                if (!read) return std::unexpected(read.error());
                std::uint64_t wrote = 0;
                for (const Row& row : rows) {
                    auto one = carry_row(tx, writes, row, from, to, copied);
                    if (!one) return std::unexpected(one.error());
                    wrote += *one;
                }
                std::string next = cut ? key_after(rows.back().key) : **bound;
                // Nothing read is nothing to clear: no write to commit.
                if (!rows.empty()) writes.clear_range(cursor, next);
                return Page{wrote, std::move(next)};
            });
        if (!page) return std::unexpected(failure_of(page.error()));
        carried += page->first;
        cursor = std::move(page->second);
    }
    return carried;
}

// The same for the zone serial.
fdb::Result<std::uint64_t> carry_serial(fdb::Reads tx, Writes& writes, const MoveContext& ctx,
                                        const std::optional<std::string>& surveyed) {
    auto now = tx.get(ctx.source_zone_key);
    if (!now) return std::unexpected(now.error());
    if (!*now || *now == surveyed) return 0;
    auto there = tx.get(ctx.dest_zone_key);
    if (!there) return std::unexpected(there.error());
    if (*there != surveyed) return 0;
    writes.set(ctx.dest_zone_key, **now);
    return 1;
}

// Step 11, before the flip: the move's audit row, its key noted in the
// claim in the same transaction. The row of an earlier run of this same move
// that stopped before its flip (the claim carries its key) serves again.
// Gives the row, written or found; none when the claim is no longer this
// run's (the flip then says so).
std::expected<std::optional<Row>, Failure> record_this_move(fdb::Database& db, const MoveContext& ctx) {
    // The row the claim notes, while the claim is this run's and the row
    // there records this move.
    auto noted = store::run(db, [&](fdb::Transaction& tx) -> std::expected<std::optional<Row>, TxRefusal> {
        auto claim = read_claim(tx, ctx.domain);
        if (!claim) return std::unexpected(claim.error());
        if (claim_refusal(ctx, *claim) || (*claim)->row.empty()) return std::nullopt;
        auto stored = tx.get((*claim)->row);
        if (!stored) return std::unexpected(stored.error());
        if (!*stored) return std::nullopt;
        Rows one{Row{(*claim)->row, std::move(**stored)}};
        auto move = latest_move(one, ctx.domain);
        if (!move || move->source != ctx.source_tenant || move->dest != ctx.dest_tenant) return std::nullopt;
        return std::move(one.front());
    });
    if (!noted) return std::unexpected(failure_of(noted.error()));
    if (*noted) return std::move(**noted);

    const admin::ZoneChange row = move_row(ctx.domain, ctx.source_tenant, ctx.dest_tenant);
    bool lost = false;
    // The claim is read in the same transaction: the row is stored, and
    // noted in the claim, only while the claim is this run's.
    auto recorded = record_move(
        db, ctx.dest_tenant, ctx.domain, row,
        [&](fdb::Reads tx, Writes& writes, const std::string& key) -> std::expected<void, TxRefusal> {
            auto claim = read_claim(tx, ctx.domain);
            if (!claim) return std::unexpected(claim.error());
            lost = claim_refusal(ctx, *claim).has_value();
            if (lost) return std::unexpected(Refusal{"the claim is not this run's"});
            // Noted already: nothing more to write.
            if ((*claim)->row == key) return {};
            Claim noted = **claim;
            noted.row = key;
            writes.set(claim_key(ctx.domain), encode_claim(noted));
            return {};
        });
    if (!recorded && lost && !recorded.error().may_have_committed) return std::nullopt;
    if (!recorded) return std::unexpected(recorded.error());
    return Row{std::move(*recorded), json::encode(row)};
}

// Withdraws the audit row of a flip known not to have committed: cleared
// while it still holds what was written, unless the claim has passed to
// another run of the move that carries the same row. The claim forgets it.
std::expected<void, Failure> withdraw_row(fdb::Database& db, const MoveContext& ctx, const Row& row) {
    store::Landing<> landing;
    auto withdrawn = landing.write_many(
        db, [&](fdb::Reads tx, Writes& writes) -> std::expected<std::monostate, TxRefusal> {
            auto claim = read_claim(tx, ctx.domain);
            if (!claim) return std::unexpected(claim.error());
            if (*claim && (*claim)->row == row.key) {
                if ((*claim)->run != ctx.run) return std::monostate{};
                Claim forgot = **claim;
                forgot.row.clear();
                writes.set(claim_key(ctx.domain), encode_claim(forgot));
            }
            auto stored = tx.get(row.key);
            if (!stored) return std::unexpected(stored.error());
            if (*stored && **stored == row.value) writes.clear(row.key);
            return std::monostate{};
        });
    if (!withdrawn) return std::unexpected(failure_of(withdrawn.error()));
    return {};
}

// A failure before the flip (`flip_sent` false: the audit row, the
// withdrawals) or of the flip. After a flip whose result is unknown (or a
// refusal after an unknown result: another run may hold the claim) the
// registry may name either tenant, and the operator is told how to look;
// after a step before the flip gave up, the registry still names the tenant
// it named, and what the move wrote stands.
void print_flip_failed(const MoveContext& ctx, const Failure& failure, bool flip_sent, Console& console) {
    if ((flip_sent || failure.refused) && failure.may_have_committed) {
        console.err("the flip failed: " + failure.text + "\n" + unknown_result_note(ctx, true));
        return;
    }
    // A resumed move's flip was made by the run it finishes.
    const std::string& owner = ctx.resumed ? ctx.dest_tenant : ctx.source_tenant;
    console.err("the flip failed: " + failure.text + "\nThe registry still names " + shown(owner) + "; re-run.\n" +
                what_stands_note(ctx, failure) + unknown_result_note(ctx, failure.may_have_committed));
}

// What the flip's transaction found: the registry's outcome, or, when the
// claim no longer names this move, why, and the tenant the registry names
// then (none: no readable entry).
struct FlipOutcome {
    std::optional<admin::Reparent> reparent;
    std::string lost;
    std::optional<std::string> owner;
};

// The registry flip, made only while the claim names this move; a flip that
// finds the registry at the destination marks the claim flipped too. Only
// this flip marks the claim flipped with this run's id (a resumed run finds
// it so before its flip, and its flip never moves the record). The
// registry's writes ride on the claim's.
std::expected<FlipOutcome, admin::AdminError> flip_claimed(fdb::Database& db, const MoveContext& ctx) {
    store::Landing<FlipOutcome> landing;
    using Decision = store::Decision<FlipOutcome>;
    auto outcome = landing.write_key(
        db, claim_key(ctx.domain),
        [&](fdb::Reads tx, const store::Held& stored) -> std::expected<Decision, admin::TxFailure> {
            const std::optional<Claim> claim = stored ? decode_claim(*stored) : std::nullopt;
            if (auto lost = claim_refusal(ctx, claim)) {
                auto owner = index_tenant(tx, ctx.domain);
                if (!owner) return std::unexpected(owner.error());
                return Decision::keep(FlipOutcome{std::nullopt, std::move(*lost), std::move(*owner)});
            }
            store::Riders registry;
            auto reparent =
                admin::DomainRegistry::reparent_in(tx, ctx.domain, ctx.source_tenant, ctx.dest_tenant, registry);
            if (!reparent) return std::unexpected(std::move(reparent.error()));
            if (!reparent->get_if<admin::Reparent::Moved>() && !reparent->get_if<admin::Reparent::AlreadyThere>()) {
                return Decision::keep(FlipOutcome{std::move(*reparent), {}, {}});
            }
            const Claim flipped{ctx.source_tenant, ctx.dest_tenant, true, ctx.run, claim->row};
            if (*claim == flipped && reparent->get_if<admin::Reparent::AlreadyThere>()) {
                return Decision::keep(FlipOutcome{std::move(*reparent), {}, {}});
            }
            return Decision::put(FlipOutcome{std::move(*reparent), {}, {}}, encode_claim(flipped), std::move(registry));
        });
    if (!outcome) return std::unexpected(admin::AdminError::from(outcome.error()));
    return std::move(*outcome);
}

// Step 11.
Flip flip(const Registries& registries, MoveContext& ctx, Console& console) {
    fdb::Database& db = *registries.domains.db;
    std::optional<Row> recorded;
    if (!ctx.resumed) {
        auto row = record_this_move(db, ctx);
        if (!row) {
            print_flip_failed(ctx, row.error(), false, console);
            return 1;
        }
        recorded = std::move(*row);
    }
    // The row records a move that did not happen: withdrawn. A row that
    // could not be withdrawn is one the next run of the same move takes
    // over; the operator is told.
    auto withdraw = [&] {
        if (!recorded) return;
        if (auto withdrawn = withdraw_row(db, ctx, *recorded); !withdrawn) {
            console.err("the move's audit row under " + shown(ctx.dest_tenant) +
                        " was not withdrawn: " + withdrawn.error().text +
                        "\nThe next run of this move takes it over.\n" +
                        unknown_result_note(ctx, withdrawn.error().may_have_committed));
        }
    };

    if (!ctx.resumed) {
        // A refusal here leaves the flip to find and report it.
        if (auto withdrawn = withdraw_deleted(db, ctx); !withdrawn) {
            withdraw();
            print_flip_failed(ctx, withdrawn.error(), false, console);
            return 1;
        }
    }

    auto outcome = flip_claimed(db, ctx);
    if (!outcome) {
        // Withdrawn only when the flip is known not to have committed.
        auto now = registries.domains.get_by_name(ctx.domain);
        if (now && (!*now || (*now)->tenant != ctx.dest_tenant)) withdraw();
        print_flip_failed(ctx, Failure{outcome.error().display(), outcome.error().may_have_committed()}, true,
                          console);
        return 1;
    }
    if (!outcome->reparent) {
        withdraw();
        const std::string names = outcome->owner ? "The registry names " + shown(*outcome->owner)
                                                 : "The registry names no tenant for " + shown(ctx.domain);
        console.err("REFUSING the flip: " + outcome->lost + ".\n" + names +
                    "; re-run to see the current state before deciding.\n");
        return 1;
    }
    const admin::Reparent& reparent = *outcome->reparent;
    if (const auto* moved = reparent.get_if<admin::Reparent::Moved>()) {
        console.out("moved    registry record -> tenant " + shown(moved->record.tenant) + " (id " +
                    shown(moved->record.domain_id) + ")\n");
        return std::nullopt;
    }
    if (const auto* there = reparent.get_if<admin::Reparent::AlreadyThere>()) {
        console.out("moved    registry record was already in " + shown(there->record.tenant) + " (resumed)\n");
        return std::nullopt;
    }

    withdraw();
    if (const auto* elsewhere = reparent.get_if<admin::Reparent::Elsewhere>()) {
        console.err("REFUSING the flip: " + shown(ctx.domain) + " is now in tenant " + shown(elsewhere->tenant) +
                    ", not " + shown(ctx.source_tenant) +
                    " as\nsurveyed. Somebody moved it while this was running. The copies made\nabove are harmless "
                    "duplicates under " +
                    shown(ctx.dest_tenant) + "; re-run to see the current\nstate before deciding.\n");
    } else if (reparent.get_if<admin::Reparent::Missing>()) {
        console.err("REFUSING the flip: " + shown(ctx.domain) + " vanished from the index while running.\n");
    } else {
        console.err("REFUSING the flip: the stored record for " + shown(ctx.domain) +
                    " no longer decodes.\nIt is left exactly as it is — whatever it holds is the only evidence\nof "
                    "why.\n");
    }
    return 1;
}

// Step 13; gives the status when the move ends here.
std::optional<int> repoint_accounts(const Registries& registries, const MoveContext& ctx, Console& console) {
    if (ctx.skip_accounts) {
        console.out("\nSKIPPED  account domainIds (--skip-accounts). " + std::to_string(ctx.to_repoint.size()) +
                    " account(s) in " + shown(ctx.dest_tenant) +
                    " still\npoint at a domainId that names nothing; run without the flag to fix them.\n");
        return std::nullopt;
    }
    std::uint64_t repointed = 0;
    for (const AccountMatch& account : ctx.to_repoint) {
        auto written =
            registries.provision.repoint_account_domain_id(ctx.dest_tenant, account.address, ctx.record.domain_id);
        if (!written) {
            console.err("  " + shown(account.address) + ": could not repoint: " + step_text(written.error().display()) +
                        "\nTHE MOVE ITSELF SUCCEEDED. " + std::to_string(repointed) + " of " +
                        std::to_string(ctx.to_repoint.size()) +
                        " accounts were repointed;\nre-run to finish — it is idempotent.\n" +
                        unknown_result_note(ctx, written.error().may_have_committed()));
            return 1;
        }
        if (*written) {
            ++repointed;
        } else {
            console.err("  " + shown(account.address) + ": vanished before it could be repointed\n");
        }
    }
    if (repointed > 0) {
        console.out("repointed " + std::to_string(repointed) + " account(s) at domainId " +
                    shown(ctx.record.domain_id) + "\n");
    }
    return std::nullopt;
}

}  // namespace

std::expected<Cleared, Failure> clear_source(fdb::Database& db, const MoveContext& ctx) {
    // A resumed move carries against an empty survey.
    static const Rows kNone;
    const Rows& custom = ctx.resumed ? kNone : ctx.custom_rows;
    const Rows& audit = ctx.resumed ? kNone : ctx.audit_rows;
    const std::optional<std::string> serial = ctx.resumed ? std::nullopt : ctx.zone_serial;

    // The zone serial and the key records first, in one transaction.
    const Precondition claimed = while_claimed(ctx, ctx.dest_tenant);
    auto cleared = run_recorded<Cleared>(
        db, claimed, [&](fdb::Reads tx, Writes& writes) -> std::expected<Cleared, TxRefusal> {
            auto zone = carry_serial(tx, writes, ctx, serial);
            if (!zone) return std::unexpected(zone.error());
            Cleared done{.carried = *zone, .kept = {}};
            writes.clear(ctx.source_zone_key);
            if (ctx.master_key) {
                for (auto settle_key : {&settle_dnssec_key, &settle_dkim_key}) {
                    auto key = settle_key(tx, writes, *ctx.master_key, ctx);
                    if (!key) return std::unexpected(key.error());
                    if (key->carried) ++done.carried;
                    if (key->kept) done.kept.push_back(std::move(*key->kept));
                }
            }
            return done;
        });
    if (!cleared) return std::unexpected(failure_of(cleared.error()));

    auto rows = clear_range_in_pages(db, ctx, ctx.source_rr_prefix, ctx.dest_rr_prefix, custom);
    if (!rows) return std::unexpected(rows.error());
    auto trail = clear_range_in_pages(db, ctx, ctx.source_audit_prefix, ctx.dest_audit_prefix, audit);
    if (!trail) return std::unexpected(trail.error());
    cleared->carried += *rows + *trail;
    return std::move(*cleared);
}

int finish_move(const Registries& registries, MoveContext& ctx, Console& console) {
    if (auto end = flip(registries, ctx, console)) return *end;

    // Step 12.
    auto cleared = clear_source(*registries.domains.db, ctx);
    if (!cleared) {
        console.err("could not clear the source rows: " + cleared.error().text + "\nTHE MOVE ITSELF SUCCEEDED — " +
                    shown(ctx.domain) + " now belongs to " + shown(ctx.dest_tenant) +
                    " and serves from\nthere. What is left behind is orphaned rows under " + shown(ctx.source_tenant) +
                    ", which nothing\nreads. Re-run to clear them.\n" +
                    unknown_result_note(ctx, cleared.error().may_have_committed));
        return 1;
    }
    if (cleared->carried > 0) {
        console.out("carried  " + std::to_string(cleared->carried) + " row(s) written under " +
                    shown(ctx.source_tenant) + " during the move\n");
    }
    console.out("cleared  source rows under tenant " + shown(ctx.source_tenant) + "\n");
    for (const std::string& line : cleared->kept) console.err(line);

    if (auto end = repoint_accounts(registries, ctx, console)) return *end;

    // Step 14, the move's audit row, was written in step 11 before the flip:
    // it is the move's evidence.
    console.out("\ndone     " + shown(ctx.domain) + ": " + shown(ctx.source_tenant) + " -> " + shown(ctx.dest_tenant) +
                ", domainId " + shown(ctx.record.domain_id) + " unchanged\n");
    // Key material left under the source needs the operator.
    return cleared->kept.empty() ? 0 : 1;
}

}  // namespace korvel::reparent
