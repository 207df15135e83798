#include "tools/reparent/copy.h"

#include <string>

#include "store/keyspace.h"
#include "tools/reparent/claim.h"

namespace korvel::reparent {

namespace {

// The check of each write of step 9: the index still names the source and
// the claim this move. `moved_away` tells the caller that the index no
// longer named the source.
Precondition still_owned_by_source(const MoveContext& ctx, bool& moved_away) {
    return [&ctx, &moved_away,
            claimed = while_claimed(ctx, ctx.source_tenant)](fdb::Transaction& tx) -> std::expected<void, TxRefusal> {
        auto stored = tx.get(store::Keyspace::domain_index(ctx.domain));
        if (!stored) return std::unexpected(stored.error());
        std::optional<admin::DomainRecord> record;
        if (*stored) record = admin::DomainRecord::decode(**stored);
        moved_away = !record || record->tenant != ctx.source_tenant;
        if (moved_away) {
            return std::unexpected(Refusal{"the registry no longer names " + shown(ctx.source_tenant) + " for " +
                                           ctx.domain + "; somebody moved it while this was running"});
        }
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
    auto custom = write_pages(db, ctx.source_rr_prefix, ctx.dest_rr_prefix, ctx.custom_rows, true,
                              still_owned_by_source(ctx, moved_away));
    if (!custom) {
        console.err("copying custom records failed: " + custom.error() + "\n");
        if (!moved_away) console.err(nothing_has_moved(ctx));
        return 1;
    }
    console.out("copied   " + std::to_string(*custom) + " custom DNS record(s)\n");

    auto audit = write_pages(db, ctx.source_audit_prefix, ctx.dest_audit_prefix, ctx.audit_rows, false,
                             still_owned_by_source(ctx, moved_away));
    if (!audit) {
        console.err("copying the audit trail failed: " + audit.error() + "\n");
        if (!moved_away) console.err(nothing_has_moved(ctx));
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
        console.err("copying the zone serial failed: " + serial.error() + "\n");
        return 1;
    }
    console.out("copied   zone serial\n");
    return std::nullopt;
}

}  // namespace korvel::reparent
