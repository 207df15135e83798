/*
 * Gives settings their JSON form: a declared field format for Layer, and hand-written codecs for
 * the untagged bool-or-integer Value and for the name-to-layer map. Reading a map decodes each
 * member through the Layer format, which decodes its value through the Value codec. A bad value
 * anywhere therefore fails the whole map.
 */
#include "settings/settings.h"

namespace korvel::settings {

const json::Format<Layer>& Layer::json_format() {
    // The format is built once, on the first call, and reused after that; "locked" is left out on
    // write when it is false.
    static const json::Format<Layer> format("Layer", {
                                                         json::field<&Layer::value>("value").required(),
                                                         json::field<&Layer::locked>("locked").skip_if_default(),
                                                     });
    return format;
}

}  // namespace korvel::settings

namespace korvel::json {

Status Codec<settings::Value>::read(const Value& v, settings::Value& out) {
    if (v.kind == Kind::Bool) {
        out = v.boolean;
        return {};
    }
    // Booleans are tried first. Any other kind goes to lexeme_i64, and the tests show that 1.0,
    // "1" and null all reach the failure below.
    if (auto n = lexeme_i64(v)) {
        out = *n;
        return {};
    }
    return std::unexpected(failure(v, "data did not match any variant of untagged enum Value"));
}

void Codec<settings::Value>::write(std::string& out, const settings::Value& v) {
    if (const bool* b = std::get_if<bool>(&v)) {
        Codec<bool>::write(out, *b);
    } else {
        write_i64(out, std::get<std::int64_t>(v));
    }
}

Status Codec<settings::SettingsMap>::read(const Value& v, settings::SettingsMap& out) {
    if (v.kind != Kind::Object) return std::unexpected(invalid_type(v, "a map"));
    settings::SettingsMap map;
    for (const Member& m : v.members) {
        settings::Layer layer;
        if (auto st = json::read(m.value, layer); !st) return st;
        // insert_or_assign makes a repeated name keep its later layer. The earlier layer has
        // already been fully read and checked by then.
        map.insert_or_assign(m.key, std::move(layer));
    }
    out = std::move(map);
    return {};
}

void Codec<settings::SettingsMap>::write(std::string& out, const settings::SettingsMap& map) {
    out += '{';
    bool first = true;
    for (const auto& [name, layer] : map) {
        if (!first) out += ',';
        first = false;
        write_string(out, name);
        out += ':';
        json::write(out, layer);
    }
    out += '}';
}

}  // namespace korvel::json
