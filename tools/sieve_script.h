// korvel-sieve-scan's stored script: one row of a script range as the scan
// reads it.
//
//   "prov" 00 "sieve" 00 <address>                  the account's active script
//   "prov" 00 "sievescript" 00 <address> 00 <name>  a script kept under a name
//
// The record refers to the row's bytes rather than copying them: a script is
// parsed while its row is held and then dropped, so reading it allocates
// nothing. Its name and address are raw key bytes; lossy_utf8 makes them
// text where they are shown.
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
    std::string_view source;   // the stored value, untrimmed; valid UTF-8
};

// True when a stored pair is a script to parse; false for a value that is
// skipped: one that is not UTF-8 (a warning naming `label` goes to standard
// error) or is blank.
inline bool script_wanted(const fdb::KeyValue& kv, std::string_view label) {
    if (!text::is_valid_utf8(kv.value)) {
        const std::string warning = "warning: a value under " + text::debug_quote(label) + " is not utf-8; skipping\n";
        std::fwrite(warning.data(), 1, warning.size(), stderr);
        return false;
    }
    return !text::trim(kv.value).empty();
}

// The script of a stored pair that script_wanted accepted, viewing it.
// `prefix` is its range's; `label` is "active" for the active range and empty
// for the named one, whose names come from the keys.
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

// One stored pair as a script, or none for a value that is skipped (see
// script_wanted).
inline std::optional<ScriptRow> script_row(const fdb::KeyValue& kv, std::string_view prefix, std::string_view label) {
    if (!script_wanted(kv, label)) return std::nullopt;
    return script_view(kv, prefix, label);
}

}  // namespace korvel::sieve_scan
