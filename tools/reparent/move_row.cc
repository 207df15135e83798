/*
 * Builds, finds and stores the move's audit row. move_row stamps a ZoneChange with this tool's
 * actor, the Mode action, the "MODE" rtype and one-element "tenant=" lists. latest_move scans a
 * trail from its end for the newest row matching all of these and returns its two tenants.
 * record_move picks the first sequence number unused within the row's millisecond and writes the
 * row, together with any with_row writes, in one Landing transaction.
 */
#include "tools/reparent/move_row.h"

#include <utility>
#include <vector>

#include "store/keyspace.h"
#include "store/landing.h"
#include "text/json.h"

namespace korvel::reparent {

namespace {

constexpr std::string_view kTenantIs = "tenant=";
constexpr std::string_view kMoveRtype = "MODE";
// The trailing bytes of an audit key that hold its sequence number, read big-endian by
// sequence_of.
constexpr std::size_t kSequenceBytes = 4;

std::string tenant_is(std::string_view tenant) {
    return std::string(kTenantIs) + std::string(tenant);
}

// The tenant of a "tenant=<id>" list of one, or none.
std::optional<std::string> single_tenant(const std::vector<std::string>& values) {
    // Lists of another length or without the prefix belong to rows of other kinds, such as a mode
    // change between other values.
    if (values.size() != 1 || !values[0].starts_with(kTenantIs)) return std::nullopt;
    return values[0].substr(kTenantIs.size());
}

std::uint32_t sequence_of(std::string_view key) {
    std::uint32_t seq = 0;
    // Big-endian: trailing bytes 00 00 01 02 give 258. Assumes the key has at least kSequenceBytes
    // bytes; record_move calls it only on keys of the exact audit length.
    for (unsigned char c : key.substr(key.size() - kSequenceBytes)) seq = seq << 8 | c;
    return seq;
}

}  // namespace

admin::ZoneChange move_row(std::string_view domain, std::string_view source, std::string_view dest) {
    return admin::dnsaudit::change(admin::Actor::cli(kToolName), admin::dnsaudit::Action::Mode, std::string(domain),
                                   kMoveRtype, {tenant_is(source)}, {tenant_is(dest)});
}

std::optional<MoveRecord> latest_move(const Rows& trail, std::string_view domain) {
    const std::string actor = admin::Actor::cli(kToolName).text;
    // Walking from the end means the first match is the latest in key order.
    for (auto row = trail.rbegin(); row != trail.rend(); ++row) {
        auto change = json::decode<admin::ZoneChange>(row->value);
        // Rows that do not decode, or that another actor wrote, are skipped rather than treated as
        // errors.
        if (!change || change->actor != actor || change->action != admin::dnsaudit::Action::Mode ||
            change->rtype != kMoveRtype || change->name != domain) {
            continue;
        }
        auto source = single_tenant(change->before);
        auto dest = single_tenant(change->after);
        // A matching row whose lists are not single tenant= entries is passed over, and the search
        // continues to earlier rows.
        if (source && dest) return MoveRecord{std::move(*source), std::move(*dest), *row};
    }
    return std::nullopt;
}

std::expected<std::string, Failure> record_move(fdb::Database& db, std::string_view tenant, std::string_view zone,
                                                const admin::ZoneChange& row, const WithRow& with_row) {
    const auto at = static_cast<std::uint64_t>(row.at_millis);
    // Builds the key for sequence 0 and drops its sequence bytes, which leaves the prefix shared
    // by every row of that millisecond.
    std::string millisecond = store::Keyspace::dns_audit(tenant, zone, at, 0);
    millisecond.resize(millisecond.size() - kSequenceBytes);

    store::Landing<std::string> landing;
    auto key = landing.write_many(
        db, [&](fdb::Reads tx, Writes& writes) -> std::expected<std::string, TxRefusal> {
            // Done inside the transaction, so every retry of it reads the millisecond again and
            // picks the sequence anew.
            auto taken = read_prefix(tx, millisecond);
            if (!taken) return std::unexpected(taken.error());
            // Rows come in sequence order: the first gap, or one past the last.
            std::uint64_t free = 0;
            for (const Row& other : *taken) {
                // Keys under the prefix with any other length do not have the sequence form and
                // are ignored.
                if (other.key.size() != millisecond.size() + kSequenceBytes) continue;
                const std::uint32_t seq = sequence_of(other.key);
                // Sequences arrive sorted. With 0 and 2 taken, free becomes 1 after 0, then 2 > 1
                // stops the scan, giving 1. With only 1 taken, 1 > 0 stops at once, giving 0.
                if (seq > free) break;
                if (seq == free) ++free;
            }
            // free is 64-bit so that a full run from 0 to UINT32_MAX ends as this refusal rather
            // than wrapping to 0.
            if (free > UINT32_MAX) {
                return std::unexpected(Refusal{"every sequence number of its millisecond is taken"});
            }
            const auto seq = static_cast<std::uint32_t>(free);
            store::Riders audit_row;
            admin::dnsaudit::record(audit_row, tenant, zone, seq, row);
            audit_row.write(writes);
            std::string key = store::Keyspace::dns_audit(tenant, zone, at, seq);
            // with_row writes in the same transaction, so its writes commit only together with the
            // row.
            if (with_row) {
                if (auto also = with_row(tx, writes, key); !also) return std::unexpected(also.error());
            }
            return key;
        });
    // Refusals and store errors become a Failure that keeps whether the commit may have applied.
    if (!key) return std::unexpected(failure_of(key.error()));
    return std::move(*key);
}

}  // namespace korvel::reparent
