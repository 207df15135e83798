// Setting values carried inside domain and account records.
//
// The store only carries settings: it reads them with the record that holds
// them, keeps them unchanged when it rewrites the record, and writes them back
// in their fixed form. Nothing here looks a setting up by name.
//
// JSON forms:
//   Value        true / false, or a signed 64-bit integer (plain decimal).
//                Anything else read fails with "data did not match any
//                variant of untagged enum Value" (1.0, 1e3, -0, "1", null,
//                integers above 2^63-1 included).
//   Layer        {"value":V} or {"value":V,"locked":true}; read also from the
//                array form [V] / [V, locked]. "locked" is written only when
//                true.
//   SettingsMap  an object of name -> Layer, written in ascending byte order
//                of the names; read only from an object, a name given twice
//                keeps its later layer (every layer is still checked).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "text/json.h"

namespace korvel::settings {

// A setting's value: a boolean or a signed 64-bit integer.
using Value = std::variant<bool, std::int64_t>;

struct Layer {
    Value value{false};
    bool locked = false;

    bool operator==(const Layer&) const = default;
    static const json::Format<Layer>& json_format();
};

// Setting name to layer, in ascending byte order of the names.
using SettingsMap = std::map<std::string, Layer>;

}  // namespace korvel::settings

namespace korvel::json {

template <>
struct Codec<settings::Value> {
    static Status read(const Value& v, settings::Value& out);
    static void write(std::string& out, const settings::Value& v);
};

template <>
struct Codec<settings::SettingsMap> {
    static Status read(const Value& v, settings::SettingsMap& out);
    static void write(std::string& out, const settings::SettingsMap& map);
};

}  // namespace korvel::json
