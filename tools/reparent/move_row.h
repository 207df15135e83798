// The move's row in the destination tenant's DNS audit trail, the one durable
// record of where a moved domain came from:
//
//   {"at_millis":..,"actor":"cli:korvel-domain-reparent","action":"mode",
//    "name":<domain>,"rtype":"MODE","before":["tenant=<source>"],"after":["tenant=<destination>"]}
//
// stored at Keyspace::dns_audit(destination, domain, at_millis, sequence).
// The mail server writes rows of the same form to the same trail.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "admin/dnsaudit.h"
#include "client/fdb.h"
#include "store/landing.h"
#include "tools/reparent/ranges.h"

namespace korvel::reparent {

inline constexpr std::string_view kToolName = "korvel-domain-reparent";

// The row of a move of `domain` from `source` to `dest`, stamped now.
admin::ZoneChange move_row(std::string_view domain, std::string_view source, std::string_view dest);

// A move row found in an audit trail.
struct MoveRecord {
    std::string source;
    std::string dest;
    Row row;  // the row itself
};

// The last row of `trail` (a zone's audit rows in key order, so by time) that
// records a move of `domain` by this program; none when there is none.
std::optional<MoveRecord> latest_move(const Rows& trail, std::string_view domain);

// What record_move also does in its transaction, given the row's key: writes
// that must share the row's fate, or a refusal that stops both.
using WithRow =
    std::function<std::expected<void, TxRefusal>(fdb::Reads, Writes& writes, const std::string& key)>;

// Stores the row under (tenant, zone) with the first sequence number that no
// row of its millisecond holds, in one transaction that reads that
// millisecond's rows first and runs `with_row`; gives the row's key. The
// transaction runs through store::Landing: after a commit of unknown result
// its receipt tells whether the row was stored, and the row is written once.
std::expected<std::string, Failure> record_move(fdb::Database& db, std::string_view tenant, std::string_view zone,
                                                const admin::ZoneChange& row, const WithRow& with_row = {});

}  // namespace korvel::reparent
