#include "tools/reparent/copy.h"

#include <string>

#include "store/keyspace.h"

namespace korvel::reparent {

namespace {

// The check of the custom-record copy: the index still names the source.
// `moved_away` tells the caller that the check failed.
Precondition still_owned_by_source(const MoveContext& ctx, bool& moved_away) {
    return [&ctx, &moved_away](fdb::Transaction& tx) -> std::expected<void, TxRefusal> {
        auto stored = tx.get(store::Keyspace::domain_index(ctx.domain));
        if (!stored) return std::unexpected(stored.error());
        std::optional<admin::DomainRecord> record;
        if (*stored) record = admin::DomainRecord::decode(**stored);
        moved_away = !record || record->tenant != ctx.source_tenant;
        if (moved_away) {
            return std::unexpected(Refusal{"the registry no longer names " + shown(ctx.source_tenant) + " for " +
                                           ctx.domain + "; somebody moved it while this was running"});
        }
        return {};
    };
}

std::string nothing_has_moved(const MoveContext& ctx) {
    return "Nothing has moved: the registry still names " + shown(ctx.source_tenant) + ".\n";
}

}  // namespace

std::optional<int> copy_rows(const Registries& registries, const MoveContext& ctx, Console& console) {
    fdb::Database& db = *registries.domains.db;

    bool moved_away = false;
    auto custom = replace_prefix(db, ctx.source_rr_prefix, ctx.dest_rr_prefix, ctx.custom_rows,
                                 still_owned_by_source(ctx, moved_away));
    if (!custom) {
        console.err("copying custom records failed: " + custom.error() + "\n");
        if (!moved_away) console.err(nothing_has_moved(ctx));
        return 1;
    }
    console.out("copied   " + std::to_string(*custom) + " custom DNS record(s)\n");

    auto audit = copy_prefix(db, ctx.source_audit_prefix, ctx.dest_audit_prefix, ctx.audit_rows);
    if (!audit) {
        console.err("copying the audit trail failed: " + audit.error() + "\n" + nothing_has_moved(ctx));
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
