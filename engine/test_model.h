// A plain ordered map as the model of a keyspace: how a key selector and a
// range read resolve over it, by the client's rules. Used by engine/*_test.cc
// to check what the engine answers.
#pragma once

#include <algorithm>
#include <map>
#include <string>

#include "engine/test_client.h"

namespace engine_test {

using Model = std::map<std::string, std::string>;

// The selector's key in the model, by the client's index formula: with i the
// count of keys below the key (or up to it, with or_equal), the key at index
// i - 1 + offset; "" before the first key and "\xff" past the last.
inline std::string model_key(const Model& m, const Selector& s) {
    long below = 0;
    for (const auto& [k, v] : m) below += s.or_equal ? k <= s.key : k < s.key;
    long index = below - 1 + s.offset;
    if (index < 0) return "";
    if (index >= static_cast<long>(m.size())) return std::string("\xff", 1);
    return std::next(m.begin(), index)->first;
}

// The rows between the two selectors, in the direction asked; at most `limit`
// of them when it is positive, with `*more` set when rows were left out.
inline Rows model_range(const Model& m, const Selector& b, const Selector& e, bool reverse, int limit = 0,
                        bool* more = nullptr) {
    std::string lo = model_key(m, b);
    std::string hi = model_key(m, e);
    Rows rows;
    for (const auto& [k, v] : m) {
        if (k >= lo && k < hi) rows.emplace_back(k, v);
    }
    if (reverse) std::reverse(rows.begin(), rows.end());
    if (more != nullptr) *more = limit > 0 && rows.size() > static_cast<size_t>(limit);
    if (limit > 0 && rows.size() > static_cast<size_t>(limit)) rows.resize(limit);
    return rows;
}

// Bytes made readable for a failure message.
inline std::string show(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
        } else {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return "\"" + out + "\"";
}

inline std::string show(const Selector& s) {
    return show(s.key) + (s.or_equal ? " oe " : " ") + std::to_string(s.offset);
}

}  // namespace engine_test
