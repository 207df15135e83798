/*
 * Builds DNS audit rows and adds them to a caller's pending writes. change stamps a ZoneChange
 * with the wall clock and an upper-cased record type. record encodes the row as JSON under a key
 * ordered by time and then by sequence.
 */
#include "admin/dnsaudit.h"

#include <chrono>

#include "store/keyspace.h"

namespace korvel::admin {

// The field order here is the key order of every encoded row.
const json::Format<ZoneChange>& ZoneChange::json_format() {
    static const json::Format<ZoneChange> format("ZoneChange", {
                                                                   json::field<&ZoneChange::at_millis>("at_millis"),
                                                                   json::field<&ZoneChange::actor>("actor"),
                                                                   json::field<&ZoneChange::action>("action"),
                                                                   json::field<&ZoneChange::name>("name"),
                                                                   json::field<&ZoneChange::rtype>("rtype"),
                                                                   json::field<&ZoneChange::before>("before"),
                                                                   json::field<&ZoneChange::after>("after"),
                                                               });
    return format;
}

namespace dnsaudit {

ZoneChange change(const Actor& actor, Action action, std::string name, std::string_view rtype,
                  std::vector<std::string> before, std::vector<std::string> after) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before the epoch gives a negative count here.
    std::int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    std::string upper(rtype);
    // Only ASCII a–z are raised; other bytes pass unchanged, so "aaaa" becomes "AAAA".
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return ZoneChange{
        .at_millis = millis < 0 ? 0 : millis,
        .actor = actor.text,
        .action = action,
        .name = std::move(name),
        .rtype = std::move(upper),
        .before = std::move(before),
        .after = std::move(after),
    };
}

void record(store::Riders& writes, std::string_view tenant, std::string_view zone, std::uint32_t sequence,
            const ZoneChange& change) {
    // Rows from the same millisecond differ only by sequence; a row with the same time and
    // sequence replaces the earlier one.
    writes.set(store::Keyspace::dns_audit(tenant, zone, static_cast<std::uint64_t>(change.at_millis), sequence),
           json::encode(change));
}

}  // namespace dnsaudit
}  // namespace korvel::admin
