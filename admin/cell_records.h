// The stored values of the cell map, shared byte for byte with the mail
// server: a registered cell (CellRecord, under Keyspace::cell_record), a
// domain's binding to the cell that serves it (Binding, under
// Keyspace::cell_domain), a bounded write-pause on a domain (PauseRecord,
// under Keyspace::domain_pause) and the map-sync value (Keyspace::cell_map_sync).
//
// Each record is written as compact JSON with every key present, in the order
// of its members below. It is read from that object form (unknown keys
// skipped, a known key twice refused, absent optional keys defaulted) or from
// an array of the members in order. Times are milliseconds since the Unix
// epoch. Readers are lenient one level up: a value that does not decode counts
// as absent, and listings skip it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/fdb.h"
#include "text/json.h"

namespace korvel::admin {

// A cell's operating state. Draining still serves its domains; Down serves
// none, and mail for its domains is deferred.
enum class CellStatus { Active, Draining, Down };
inline constexpr std::string_view kCellStatusNames[] = {"active", "draining", "down"};
constexpr json::EnumNames json_enum(CellStatus) {
    return {"CellStatus", kCellStatusNames};
}
// "Active", "Draining", "Down": how a report names a status.
std::string_view display_name(CellStatus status);
// The status whose stored name is exactly `text` ("active", "draining", "down").
std::optional<CellStatus> parse_cell_status(std::string_view text);

// One registered cell. Endpoints are the operator's free text; empty means
// not set.
struct CellRecord {
    std::string id{};
    CellStatus status = CellStatus::Active;
    std::string smtp{};
    std::string https{};
    std::string imap{};
    std::string pop3{};
    std::string sieve{};
    std::string download{};
    std::uint64_t mailboxes = 0;
    std::uint64_t capacity = 0;
    std::uint64_t updated_ms = 0;

    bool operator==(const CellRecord&) const = default;
    static const json::Format<CellRecord>& json_format();
    static json::Result<CellRecord> decode(std::string_view bytes);
};

// Which cell serves a domain. `tenant` holds the lower-cased domain name
// itself. A binding with `deleted` set is a tombstone: no cell serves the
// domain, and its epoch keeps counting so an older live copy cannot win.
struct Binding {
    std::string tenant{};
    std::string cell{};
    std::uint64_t epoch = 0;
    std::uint64_t updated_ms = 0;
    bool deleted = false;

    bool operator==(const Binding&) const = default;
    static const json::Format<Binding>& json_format();
    static json::Result<Binding> decode(std::string_view bytes);
};

// A write-pause on a domain, in force while the clock reads before `until_ms`.
struct PauseRecord {
    std::string domain{};
    std::uint64_t until_ms = 0;
    std::uint64_t set_at_ms = 0;
    std::string reason{};

    bool operator==(const PauseRecord&) const = default;
    static const json::Format<PauseRecord>& json_format();
    static json::Result<PauseRecord> decode(std::string_view bytes);
};

// The time of the last map synchronisation held by a map-sync value: its
// first 8 bytes, big-endian. None for a value shorter than 8 bytes.
std::optional<std::uint64_t> map_sync_time(std::string_view value);

// The rows' values decoded as R in key order; those that do not decode are
// dropped.
template <class R>
std::vector<R> decode_rows(const std::vector<fdb::KeyValue>& rows) {
    std::vector<R> out;
    out.reserve(rows.size());
    for (const fdb::KeyValue& row : rows) {
        if (auto record = R::decode(row.value)) out.push_back(std::move(*record));
    }
    return out;
}

}  // namespace korvel::admin
