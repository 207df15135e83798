// korvel-sieve-scan's stored script: one row of a script range as the scan
// reads it.
//
//   "prov" 00 "sieve" 00 <address>                  the account's active script
//   "prov" 00 "sievescript" 00 <address> 00 <name>  a script kept under a name
//
// The record refers to the row's bytes rather than copying them: a script is
// parsed while its row is held and then dropped, so reading it allocates
// nothing. Its name and address are raw key bytes; shown() makes them text
// where they are shown.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "client/fdb.h"
#include "text/quote.h"
#include "text/unicode.h"

namespace korvel::sieve_scan {

// One stored script, viewing the row (and the range's label) it was read from.
struct ScriptRow {
    std::string_view name;     // the range's label ("active"), or the key's name segment ("?" when none)
    std::string_view address;  // the key's address segment
    std::string_view source;   // the stored value, untrimmed
};

// An address or a name as every line of the scan shows it: its invalid
// UTF-8 sequences as U+FFFD, then escaped for a one-line field.
inline std::string shown(std::string_view key_bytes) {
    return text::terminal_safe(text::lossy_utf8(key_bytes));
}

// The script of a stored pair, viewing it (its source is valid UTF-8 only
// where sort_stored found a script). `prefix` is its range's; `label` is
// "active" for the active range and empty for the named one, whose names
// come from the keys.
inline ScriptRow script_view(const fdb::KeyValue& kv, std::string_view prefix, std::string_view label) {
    const std::string_view rest =
        kv.key.size() > prefix.size() ? std::string_view(kv.key).substr(prefix.size()) : std::string_view();
    const std::size_t cut = rest.find('\0');
    const std::string_view address = rest.substr(0, cut);
    std::string_view name;
    if (!label.empty()) {
        name = label;
    } else if (cut == std::string_view::npos) {
        name = "?";
    } else {
        const std::string_view after = rest.substr(cut + 1);
        name = after.substr(0, after.find('\0'));
    }
    return ScriptRow{name, address, kv.value};
}

// What the scan does with a stored pair.
enum class Stored {
    Script,   // a script to parse
    Blank,    // empty or white space only: skipped without a word
    NotUtf8,  // not UTF-8: never parsed, so the scan cannot call the parser safe
};

// Sorts a stored pair of the range with `prefix` and `label` (see
// script_view). A value that is not UTF-8 gets a warning on standard error,
// naming the range's label and the script's address and name as the report
// names them.
inline Stored sort_stored(const fdb::KeyValue& kv, std::string_view prefix, std::string_view label) {
    if (!text::is_valid_utf8(kv.value)) {
        const ScriptRow row = script_view(kv, prefix, label);
        const std::string warning = "warning: a value under " + text::debug_quote(label) +
                                    " is not utf-8; skipping " + shown(row.address) + " [" + shown(row.name) +
                                    "]\n";
        std::fwrite(warning.data(), 1, warning.size(), stderr);
        return Stored::NotUtf8;
    }
    return text::trim(kv.value).empty() ? Stored::Blank : Stored::Script;
}

// One stored pair as a script, or none for a value that is skipped (see
// sort_stored).
inline std::optional<ScriptRow> script_row(const fdb::KeyValue& kv, std::string_view prefix, std::string_view label) {
    if (sort_stored(kv, prefix, label) != Stored::Script) return std::nullopt;
    return script_view(kv, prefix, label);
}

}  // namespace korvel::sieve_scan
