// The DNS audit trail: one row per change to a tenant's zone, stored beside
// the zone's record sets at
//   Keyspace::dns_audit(tenant, zone, at_millis, sequence)
// so a zone's rows sort by time, then by sequence number. Each row is a
// ZoneChange as compact JSON with all seven keys, in this order:
//   {"at_millis":..,"actor":..,"action":..,"name":..,"rtype":..,"before":[..],"after":[..]}
// The mail server writes rows of the same form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/fdb.h"
#include "store/landing.h"
#include "text/json.h"

namespace korvel::admin {

// Who made a change; an operator tool is "cli:{tool name}".
struct Actor {
    std::string text;

    static Actor cli(std::string_view tool) { return Actor{"cli:" + std::string(tool)}; }
};

namespace dnsaudit {

enum class Action { Upsert, Remove, Mode, RemoveDomain };
inline constexpr std::string_view kActionNames[] = {"upsert", "remove", "mode", "remove_domain"};
constexpr json::EnumNames json_enum(Action) {
    return {"Action", kActionNames};
}

}  // namespace dnsaudit

// One audit row.
struct ZoneChange {
    std::int64_t at_millis = 0;  // Unix milliseconds
    std::string actor;           // the Actor's text
    dnsaudit::Action action = dnsaudit::Action::Upsert;
    std::string name;                 // owner name, as given
    std::string rtype;                // record type, upper case
    std::vector<std::string> before;  // record values before the change
    std::vector<std::string> after;   // record values after the change

    bool operator==(const ZoneChange&) const = default;
    static const json::Format<ZoneChange>& json_format();
};

namespace dnsaudit {

// A change stamped with the wall clock now (Unix milliseconds, 0 before the
// epoch); `rtype` has its ASCII letters upper-cased, everything else is kept
// as given. Build it before the transaction that records it, so every retry
// writes the same row under the same key.
ZoneChange change(const Actor& actor, Action action, std::string name, std::string_view rtype,
                  std::vector<std::string> before, std::vector<std::string> after);

// Adds the row to the writes of the caller's transaction (a plain set: a row
// already at the same key is replaced), which the caller makes through its
// landing (store/landing.h). Nothing is read or committed here; the row
// commits with the caller's other writes or not at all.
void record(store::Riders& writes, std::string_view tenant, std::string_view zone, std::uint32_t sequence,
            const ZoneChange& change);

}  // namespace dnsaudit
}  // namespace korvel::admin
