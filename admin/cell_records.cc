/*
 * Supplies the CellStatus name lookups and the field tables that the json library uses to encode
 * and decode each cell-map record. Each json_format builds its table once in a function-local
 * static. The table lists members in the order they are written and read in array form, and fields
 * marked required must be present for a decode to succeed. Each decode hands its bytes to
 * json::decode with that table. map_sync_time reads a big-endian time straight from the raw value.
 */
#include "admin/cell_records.h"

#include <algorithm>
#include <iterator>

namespace korvel::admin {

std::string_view display_name(CellStatus status) {
    // Indexed by the enumerator's value, so this order must match CellStatus. These capitalised
    // names are for reports, while kCellStatusNames holds the lower-case stored forms.
    static constexpr std::string_view kDisplay[] = {"Active", "Draining", "Down"};
    return kDisplay[static_cast<std::size_t>(status)];
}

std::optional<CellStatus> parse_cell_status(std::string_view text) {
    // Matching is exact and case-sensitive: "Active", " active" or "" give none. The position
    // found becomes the enumerator, so kCellStatusNames must list the names in enum order.
    auto it = std::find(std::begin(kCellStatusNames), std::end(kCellStatusNames), text);
    if (it == std::end(kCellStatusNames)) return std::nullopt;
    return static_cast<CellStatus>(it - std::begin(kCellStatusNames));
}

const json::Format<CellRecord>& CellRecord::json_format() {
    static const json::Format<CellRecord> format("CellRecord", {
        json::field<&CellRecord::id>("id").required(),
        json::field<&CellRecord::status>("status").required(),
        json::field<&CellRecord::smtp>("smtp"),
        json::field<&CellRecord::https>("https"),
        json::field<&CellRecord::imap>("imap"),
        json::field<&CellRecord::pop3>("pop3"),
        json::field<&CellRecord::sieve>("sieve"),
        json::field<&CellRecord::download>("download"),
        json::field<&CellRecord::mailboxes>("mailboxes"),
        json::field<&CellRecord::capacity>("capacity"),
        json::field<&CellRecord::updated_ms>("updated_ms"),
    });
    return format;
}

json::Result<CellRecord> CellRecord::decode(std::string_view bytes) {
    return json::decode<CellRecord>(bytes);
}

const json::Format<Binding>& Binding::json_format() {
    static const json::Format<Binding> format("Binding", {
        json::field<&Binding::tenant>("tenant").required(),
        json::field<&Binding::cell>("cell").required(),
        json::field<&Binding::epoch>("epoch").required(),
        json::field<&Binding::updated_ms>("updated_ms"),
        json::field<&Binding::deleted>("deleted"),
    });
    return format;
}

json::Result<Binding> Binding::decode(std::string_view bytes) {
    return json::decode<Binding>(bytes);
}

const json::Format<PauseRecord>& PauseRecord::json_format() {
    static const json::Format<PauseRecord> format("PauseRecord", {
        json::field<&PauseRecord::domain>("domain").required(),
        json::field<&PauseRecord::until_ms>("until_ms").required(),
        json::field<&PauseRecord::set_at_ms>("set_at_ms").required(),
        json::field<&PauseRecord::reason>("reason").required(),
    });
    return format;
}

json::Result<PauseRecord> PauseRecord::decode(std::string_view bytes) {
    return json::decode<PauseRecord>(bytes);
}

std::optional<std::uint64_t> map_sync_time(std::string_view value) {
    if (value.size() < 8) return std::nullopt;
    std::uint64_t ms = 0;
    // The first 8 bytes are folded in big-endian and any later bytes are ignored. The unsigned
    // char cast stops bytes such as 0xff from sign-extending over the higher bits. For example, 00
    // 00 00 00 00 00 01 02 gives 0x0102.
    for (std::size_t i = 0; i < 8; ++i) ms = (ms << 8) | static_cast<unsigned char>(value[i]);
    return ms;
}

}  // namespace korvel::admin
