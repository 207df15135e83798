#include "tools/reparent/source_keys.h"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <vector>

#include "admin/dkimkeys.h"
#include "admin/dnskeys.h"

namespace korvel::reparent {

namespace {

using Resealed = std::expected<std::string, admin::KeyError>;

// One kind of key record, as the clearing handles it.
struct Kind {
    std::string_view name;  // "DNSSEC" or "DKIM"
    const std::string& source_key;
    const std::string& dest_key;
    const std::optional<KeySeen>& seen;  // none: a resumed move
    // A stored source record re-sealed for the destination tenant.
    Resealed (*reseal)(const admin::MasterKey& master, std::string_view stored, std::string_view from_tenant,
                       std::string_view to_tenant, std::string_view zone);
    // Every key of the first record is in the second (what identifies a key:
    // below).
    bool (*keys_within)(std::string_view inner, std::string_view outer);
};

// What identifies a key: its role or selector, its algorithm and its public
// half. States and times are left out: the same key read at another moment of
// its life is the same key.
using Identity = std::vector<std::tuple<std::string, std::string, std::string>>;

std::optional<Identity> dnssec_identity(std::string_view stored) {
    auto record = admin::dnskeys::decode_record(stored);
    if (!record) return std::nullopt;
    Identity keys;
    for (const admin::StoredKey& key : record->keys) {
        keys.emplace_back(key.role, std::to_string(key.algorithm), key.public_key);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::optional<Identity> dkim_identity(std::string_view stored) {
    auto decoded = admin::dkimkeys::decode_keys(stored);
    if (!decoded) return std::nullopt;
    Identity keys;
    for (const admin::StoredDkimKey& key : *decoded) keys.emplace_back(key.selector, key.algorithm, key.public_spki);
    std::sort(keys.begin(), keys.end());
    return keys;
}

bool within(const std::optional<Identity>& inner, const std::optional<Identity>& outer) {
    return inner && outer && std::includes(outer->begin(), outer->end(), inner->begin(), inner->end());
}

}  // namespace

bool dnssec_keys_within(std::string_view inner, std::string_view outer) {
    return within(dnssec_identity(inner), dnssec_identity(outer));
}

bool dkim_keys_within(std::string_view inner, std::string_view outer) {
    return within(dkim_identity(inner), dkim_identity(outer));
}

namespace {

fdb::Result<SourceKey> settle(fdb::Reads tx, Writes& writes, const admin::MasterKey& master,
                              const MoveContext& ctx, const Kind& kind) {
    auto source = tx.get(kind.source_key);
    if (!source) return std::unexpected(source.error());
    if (!*source || (kind.seen && *source == kind.seen->source)) {
        writes.clear(kind.source_key);
        return SourceKey{};
    }
    auto dest = tx.get(kind.dest_key);
    if (!dest) return std::unexpected(dest.error());
    auto keep = [&](const std::string& reason) {
        return SourceKey{.kept = "note: the " + std::string(kind.name) + " key record under " +
                                 shown(ctx.source_tenant) + " was left in place: " + reason + ".\n"};
    };
    if (kind.seen && *dest != kind.seen->dest) {
        return keep("it changed during the move, and so did the record under " + shown(ctx.dest_tenant));
    }
    auto resealed = kind.reseal(master, **source, ctx.source_tenant, ctx.dest_tenant, ctx.domain);
    if (!resealed) {
        return keep("it does not re-seal for " + shown(ctx.dest_tenant) + " (" + resealed.error().display() + ")");
    }
    if (!kind.seen && *dest) {
        // Nothing is lost when one record holds every key of the other: the
        // destination's keeps the source's keys, or the source's re-sealed
        // replaces a destination record holding only keys it holds too.
        if (kind.keys_within(*resealed, **dest)) {
            writes.clear(kind.source_key);
            return SourceKey{};
        }
        if (!kind.keys_within(**dest, *resealed)) {
            return keep("it holds other keys than the record under " + shown(ctx.dest_tenant));
        }
    }
    writes.set(kind.dest_key, *resealed);
    writes.clear(kind.source_key);
    return SourceKey{.carried = true, .kept = std::nullopt};
}

}  // namespace

fdb::Result<SourceKey> settle_dnssec_key(fdb::Reads tx, Writes& writes, const admin::MasterKey& master,
                                         const MoveContext& ctx) {
    return settle(tx, writes, master, ctx,
                  Kind{"DNSSEC", ctx.source_dnssec_key, ctx.dest_dnssec_key, ctx.dnssec_seen,
                       &admin::dnskeys::reseal_record, &dnssec_keys_within});
}

fdb::Result<SourceKey> settle_dkim_key(fdb::Reads tx, Writes& writes, const admin::MasterKey& master,
                                       const MoveContext& ctx) {
    return settle(tx, writes, master, ctx,
                  Kind{"DKIM", ctx.source_dkim_key, ctx.dest_dkim_key, ctx.dkim_seen, &admin::dkimkeys::reseal_record,
                       &dkim_keys_within});
}

}  // namespace korvel::reparent
