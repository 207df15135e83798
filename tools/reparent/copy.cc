/*
 * Copies a domain's surveyed custom records, audit rows and zone serial from the source tenant's
 * keys to the destination's. Later it withdraws copies whose source row has gone since the survey.
 * Every transaction is guarded by a precondition that first checks the registry still names the
 * source and then checks the claim through while_claimed; a flag it sets lets the caller tell a
 * moved domain from a lost claim. An int result is the exit status, and none lets the move go on.
 */
#include "tools/reparent/copy.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "store/keyspace.h"
#include "store/range.h"
#include "tools/reparent/claim.h"

namespace korvel::reparent {

namespace {

// The check of each write of step 9: the index still names the source and
// the claim this move. `moved_away` tells the caller that the index no
// longer named the source.
Precondition still_owned_by_source(const MoveContext& ctx, bool& moved_away) {
    // Captures ctx and moved_away by reference, so both must outlive every transaction that runs
    // the returned check.
    return [&ctx, &moved_away,
            claimed = while_claimed(ctx, ctx.source_tenant)](fdb::Reads tx) -> std::expected<void, TxRefusal> {
        auto stored = tx.get(store::Keyspace::domain_index(ctx.domain));
        if (!stored) return std::unexpected(stored.error());
        std::optional<admin::DomainRecord> record;
        if (*stored) record = admin::DomainRecord::decode(**stored);
        // A missing index entry, or one that does not decode, counts as moved away, just as an
        // entry naming another tenant does.
        moved_away = !record || record->tenant != ctx.source_tenant;
        if (moved_away) {
            return std::unexpected(Refusal{"the registry no longer names " + shown(ctx.source_tenant) + " for " +
                                           shown(ctx.domain) + "; somebody moved it while this was running"});
        }
        // This is reached only while the index still names the source, so a lost claim leaves
        // moved_away false and the caller still says that nothing has moved.
        return claimed(tx);
    };
}

std::string nothing_has_moved(const MoveContext& ctx) {
    return "Nothing has moved: the registry still names " + shown(ctx.source_tenant) + ".\n";
}

}  // namespace

std::optional<int> copy_rows(const Registries& registries, const MoveContext& ctx, Console& console) {
    fdb::Database& db = *registries.domains.db;

    bool moved_away = false;
    // Custom records are copied first, then audit rows, then the serial; the first failure returns
    // status 1 before the later kinds are tried.
    auto custom = write_pages(db, ctx.source_rr_prefix, ctx.dest_rr_prefix, ctx.custom_rows, true,
                              still_owned_by_source(ctx, moved_away));
    if (!custom) {
        console.err("copying custom records failed: " + custom.error().text + "\n");
        // The note that nothing has moved is printed only when the registry still named the source
        // at the failing step.
        if (!moved_away) console.err(nothing_has_moved(ctx));
        console.err(what_stands_note(ctx, custom.error()));
        console.err(unknown_result_note(ctx, custom.error().may_have_committed));
        return 1;
    }
    console.out("copied   " + std::to_string(*custom) + " custom DNS record(s)\n");

    auto audit = write_pages(db, ctx.source_audit_prefix, ctx.dest_audit_prefix, ctx.audit_rows, false,
                             still_owned_by_source(ctx, moved_away));
    if (!audit) {
        console.err("copying the audit trail failed: " + audit.error().text + "\n");
        if (!moved_away) console.err(nothing_has_moved(ctx));
        console.err(what_stands_note(ctx, audit.error()));
        console.err(unknown_result_note(ctx, audit.error().may_have_committed));
        return 1;
    }
    console.out("copied   " + std::to_string(*audit) + " audit row(s)\n");

    return copy_zone_serial(registries, ctx, console);
}

std::optional<int> copy_zone_serial(const Registries& registries, const MoveContext& ctx, Console& console) {
    if (!ctx.zone_serial) return std::nullopt;
    bool moved_away = false;
    if (auto serial = set_one(*registries.domains.db, ctx.dest_zone_key, *ctx.zone_serial,
                              still_owned_by_source(ctx, moved_away));
        !serial) {
        console.err("copying the zone serial failed: " + serial.error().text + "\n" +
                    what_stands_note(ctx, serial.error()) +
                    unknown_result_note(ctx, serial.error().may_have_committed));
        return 1;
    }
    console.out("copied   zone serial\n");
    return std::nullopt;
}

std::expected<bool, Failure> withdraw_deleted(fdb::Database& db, MoveContext& ctx) {
    bool moved_away = false;
    const Precondition owned = still_owned_by_source(ctx, moved_away);
    // Whether the page ended on a refusal (the flip then says why), or the
    // client's error text.
    auto stop = [](const TxRefusal& failure) -> std::expected<bool, Failure> {
        if (failure.body() != nullptr) return true;
        return std::unexpected(failure_of(failure));
    };

    // Each page, and the zone serial, is a run_recorded transaction: a copy
    // is withdrawn only while it holds what this run copied there.
    Rows kept;
    const Rows& surveyed = ctx.custom_rows;
    // Works in pages of kPageRows surveyed rows; the last page is cut short at the end of the
    // list.
    for (std::size_t first = 0; first < surveyed.size(); first += kPageRows) {
        const std::size_t end = std::min(surveyed.size(), first + kPageRows);
        // The page's answer: which of its rows the destination no longer holds.
        using Gone = std::vector<bool>;
        auto page =
            run_recorded<Gone>(db, owned, [&](fdb::Reads tx, Writes& writes) -> std::expected<Gone, TxRefusal> {
                Gone gone(end - first, false);
                std::set<std::string> present;
                // The page's last key followed by a 00 byte is the first key after it, so a read
                // that stops before its end bound still takes the page's last row.
                std::string last(surveyed[end - 1].key);
                last += '\0';
                auto read = store::read_range(tx, surveyed[first].key, last, [&](Row&& row) {
                    present.insert(std::move(row.key));
                    return true;
                });
                if (!read) return std::unexpected(read.error());
                for (std::size_t i = first; i < end; ++i) {
                    const Row& row = surveyed[i];
                    if (present.contains(row.key)) continue;
                    // For a row that has left the source, the destination key is its key with the
                    // source prefix swapped for the destination's; a copy there holding a value
                    // other than the surveyed one is kept.
                    const std::string key = ctx.dest_rr_prefix + row.key.substr(ctx.source_rr_prefix.size());
                    auto there = tx.get(key);
                    if (!there) return std::unexpected(there.error());
                    // Absent: nothing is left to withdraw.
                    if (*there && **there != row.value) continue;
                    if (*there) writes.clear(key);
                    gone[i - first] = true;
                }
                return gone;
            });
        if (!page) return stop(page.error());
        for (std::size_t i = first; i < end; ++i) {
            // Rows still at the source, or whose copy changed, stay in the survey. For example,
            // with rows w, x and y, where only x is gone and cleared, the list becomes w, y.
            if (!(*page)[i - first]) kept.push_back(std::move(ctx.custom_rows[i]));
        }
    }
    ctx.custom_rows = std::move(kept);

    // The serial is withdrawn only when the source no longer holds one and the destination holds
    // none or the copied value. Withdrawing it resets ctx.zone_serial, and the result is false
    // either way.
    if (!ctx.zone_serial) return false;
    // Whether the destination no longer holds the copied serial.
    auto serial =
        run_recorded<bool>(db, owned, [&](fdb::Reads tx, Writes& writes) -> std::expected<bool, TxRefusal> {
            auto now = tx.get(ctx.source_zone_key);
            if (!now) return std::unexpected(now.error());
            if (*now) return false;
            auto there = tx.get(ctx.dest_zone_key);
            if (!there) return std::unexpected(there.error());
            if (*there && **there != *ctx.zone_serial) return false;
            if (*there) writes.clear(ctx.dest_zone_key);
            return true;
        });
    if (!serial) return stop(serial.error());
    if (*serial) ctx.zone_serial.reset();
    return false;
}

}  // namespace korvel::reparent
