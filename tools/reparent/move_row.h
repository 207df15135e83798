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
// (made through `writes`, so that they are judged with the row) that must
// share the row's fate, or a refusal that stops both.
using WithRow =
    std::function<std::expected<void, TxRefusal>(fdb::Reads, Writes& writes, const std::string& key)>;

// A row record_move stored: its key, and whether a commit of the call had an
// unknown result. The row was then judged by what the store holds, and its
// bytes name the move and its millisecond, not the run: another run of the
// same move can store the same bytes there. Only what the caller alone
// writes (the move's claim, noting the row) tells whether it is this call's.
struct Recorded {
    std::string key;
    bool after_unknown = false;
};

// Stores the row under (tenant, zone) with the first sequence number that no
// row of its millisecond holds, in one transaction that reads that
// millisecond's rows first and runs `with_row`.
// The transaction runs through store::Landing, which judges the row and the
// writes of `with_row` after a commit of unknown result: one of them found in
// place is that commit, applied, and nothing more is written. `returns` says
// whether what they held can be there again. An absent row can (a withdrawal
// clears a row), so on the row alone it is Maybe: a call that then finds its
// row absent ends with the unknown result. It is Never only when `with_row`
// writes a key whose old bytes never come back, and refuses unless nothing
// but this call can have removed a row it wrote (for the move: its claim is
// still this run's); the call then writes again when both are as they were.
std::expected<Recorded, Failure> record_move(fdb::Database& db, std::string_view tenant, std::string_view zone,
                                             const admin::ZoneChange& row, store::Returns returns,
                                             const WithRow& with_row = {});

}  // namespace korvel::reparent
