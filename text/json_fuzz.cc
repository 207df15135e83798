// libFuzzer entry for the JSON reader and writer: any bytes in, a document or
// an error out, never a crash. What the reader accepts is valid UTF-8, the
// last-key-wins reading agrees with the full one, and the writer's pieces write
// it back as a document that reads as the same tree; integers read back write
// as the lexeme they came from; any text is written as a string that reads
// back as itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/json.h"
#include "text/unicode.h"

namespace {

namespace json = korvel::json;
using json::Kind;
using json::Value;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// The value as compact JSON through the writer's pieces; numbers as written.
void write_value(std::string& out, const Value& v) {
    switch (v.kind) {
        case Kind::Null:
            out += "null";
            break;
        case Kind::Bool:
            out += v.boolean ? "true" : "false";
            break;
        case Kind::Number:
            out += v.text;
            break;
        case Kind::String:
            json::write_string(out, v.text);
            break;
        case Kind::Array:
            out += '[';
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                if (i) out += ',';
                write_value(out, v.items[i]);
            }
            out += ']';
            break;
        case Kind::Object:
            out += '{';
            for (std::size_t i = 0; i < v.members.size(); ++i) {
                if (i) out += ',';
                json::write_string(out, v.members[i].key);
                out += ':';
                write_value(out, v.members[i].value);
            }
            out += '}';
            break;
    }
}

bool same(const Value& a, const Value& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Kind::Null:
            return true;
        case Kind::Bool:
            return a.boolean == b.boolean;
        case Kind::Number:
        case Kind::String:
            return a.text == b.text;
        case Kind::Array:
            if (a.items.size() != b.items.size()) return false;
            for (std::size_t i = 0; i < a.items.size(); ++i) {
                if (!same(a.items[i], b.items[i])) return false;
            }
            return true;
        case Kind::Object:
            if (a.members.size() != b.members.size()) return false;
            for (std::size_t i = 0; i < a.members.size(); ++i) {
                if (a.members[i].key != b.members[i].key || !same(a.members[i].value, b.members[i].value)) return false;
            }
            return true;
    }
    return false;
}

// `tree` is `full` with, in every object, only the last member of each key
// kept, at that member's place.
bool same_as_tree(const Value& full, const Value& tree) {
    if (full.kind != tree.kind) return false;
    if (full.kind == Kind::Array) {
        if (full.items.size() != tree.items.size()) return false;
        for (std::size_t i = 0; i < full.items.size(); ++i) {
            if (!same_as_tree(full.items[i], tree.items[i])) return false;
        }
        return true;
    }
    if (full.kind != Kind::Object) return same(full, tree);
    std::size_t t = 0;
    for (std::size_t i = 0; i < full.members.size(); ++i) {
        bool later = false;
        for (std::size_t j = i + 1; j < full.members.size() && !later; ++j) {
            later = full.members[j].key == full.members[i].key;
        }
        if (later) continue;
        if (t == tree.members.size() || tree.members[t].key != full.members[i].key ||
            !same_as_tree(full.members[i].value, tree.members[t].value)) {
            return false;
        }
        ++t;
    }
    return t == tree.members.size();
}

// Every integer lexeme the reader takes is the one the writer gives for it.
void check_numbers(const Value& v) {
    if (v.kind == Kind::Number) {
        if (auto n = json::lexeme_u64(v)) {
            std::string out;
            json::write_u64(out, *n);
            check(out == v.text);
        }
        if (auto n = json::lexeme_i64(v)) {
            std::string out;
            json::write_i64(out, *n);
            check(out == v.text);
        }
    }
    for (const Value& item : v.items) check_numbers(item);
    for (const json::Member& m : v.members) check_numbers(m.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const bool utf8 = korvel::text::is_valid_utf8(bytes);

    const auto full = json::parse(bytes);
    const auto tree = json::parse_tree(bytes);
    check(full.has_value() == tree.has_value());
    if (full) {
        check(utf8);
        check(same_as_tree(*full, *tree));
        check_numbers(*full);
        std::string written;
        write_value(written, *full);
        const auto again = json::parse(written);
        check(again.has_value() && same(*full, *again));
    } else {
        check(!full.error().reason.empty());
        if (utf8) check(korvel::text::is_valid_utf8(full.error().message()));
    }

    // Any text as a JSON string: it reads back as itself when it is UTF-8, and
    // otherwise the encoded document is refused before it could be stored.
    std::string quoted;
    json::write_string(quoted, bytes);
    if (utf8) {
        const auto back = json::parse(quoted);
        check(back.has_value() && back->kind == Kind::String && back->text == bytes);
        check(json::check_encoded(quoted).has_value());
    } else {
        check(!json::check_encoded(quoted).has_value());
    }
    return 0;
}
