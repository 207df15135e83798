#include "text/json.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "text/quote.h"
#include "text/unicode.h"

namespace korvel::json {

std::string Error::message() const {
    if (at.line == 0) return reason;
    return reason + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

const Value* Value::find(std::string_view key) const {
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it->key == key) return &it->value;
    }
    return nullptr;
}

namespace {

// Keeps, in an object, only the last member of each key, at its own place.
void keep_last_of_each_key(std::vector<Member>& members) {
    if (members.size() < 2) return;
    std::vector<std::size_t> order(members.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].key < members[b].key; });
    std::vector<bool> keep(members.size(), true);
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        if (members[order[i]].key == members[order[i + 1]].key) keep[order[i]] = false;
    }
    std::size_t out = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (!keep[i]) continue;
        if (out != i) members[out] = std::move(members[i]);
        ++out;
    }
    members.resize(out);
}

// A recursive-descent reader over the whole input. `line_`/`column_` follow
// the last byte consumed.
class Parser {
public:
    Parser(std::string_view in, bool last_key_wins) : in_(in), last_key_wins_(last_key_wins) {}

    Result<Value> document() {
        Value v;
        skip_space();
        if (auto st = value(v, 0); !st) return std::unexpected(std::move(st.error()));
        skip_space();
        if (pos_ < in_.size()) return fail_next("trailing characters");
        return v;
    }

private:
    bool at_end() const { return pos_ >= in_.size(); }
    char peek() const { return in_[pos_]; }

    void advance() {
        if (in_[pos_] == '\n') {
            ++line_;
            column_ = 0;
        } else {
            ++column_;
        }
        ++pos_;
    }
    Position here() const { return {line_, column_}; }

    void skip_space() {
        while (!at_end()) {
            char c = peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            advance();
        }
    }

    // An error at the byte not consumed yet (or at the last byte at the end).
    std::unexpected<Error> fail_next(std::string reason) {
        if (!at_end()) advance();
        return std::unexpected(Error{std::move(reason), here()});
    }
    std::unexpected<Error> fail_here(std::string reason) { return std::unexpected(Error{std::move(reason), here()}); }

    bool consume_word(std::string_view word) {
        for (char c : word) {
            if (at_end() || peek() != c) return false;
            advance();
        }
        return true;
    }

    Status value(Value& v, int depth) {
        if (at_end()) return fail_here("EOF while parsing a value");
        switch (peek()) {
            case 'n':
                if (!consume_word("null")) return fail_next("expected ident");
                v.kind = Kind::Null;
                break;
            case 't':
                if (!consume_word("true")) return fail_next("expected ident");
                v.kind = Kind::Bool;
                v.boolean = true;
                break;
            case 'f':
                if (!consume_word("false")) return fail_next("expected ident");
                v.kind = Kind::Bool;
                v.boolean = false;
                break;
            case '"':
                v.kind = Kind::String;
                if (auto st = string(v.text); !st) return st;
                break;
            case '[':
                if (depth >= kMaxDepth) return fail_next("recursion limit exceeded");
                if (auto st = array(v, depth + 1); !st) return st;
                break;
            case '{':
                if (depth >= kMaxDepth) return fail_next("recursion limit exceeded");
                if (auto st = object(v, depth + 1); !st) return st;
                break;
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
                    if (auto st = number(v); !st) return st;
                } else {
                    return fail_next("expected value");
                }
        }
        v.end = here();
        return {};
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, kept as written.
    Status number(Value& v) {
        std::size_t start = pos_;
        if (peek() == '-') advance();
        if (at_end()) return fail_here("EOF while parsing a value");
        if (peek() == '0') {
            advance();
            if (!at_end() && digit(peek())) return fail_next("invalid number");
        } else if (digit(peek())) {
            while (!at_end() && digit(peek())) advance();
        } else {
            return fail_next("invalid number");
        }
        if (!at_end() && peek() == '.') {
            advance();
            if (at_end()) return fail_here("EOF while parsing a value");
            if (!digit(peek())) return fail_next("invalid number");
            while (!at_end() && digit(peek())) advance();
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            advance();
            if (!at_end() && (peek() == '+' || peek() == '-')) advance();
            if (at_end()) return fail_here("EOF while parsing a value");
            if (!digit(peek())) return fail_next("invalid number");
            while (!at_end() && digit(peek())) advance();
        }
        v.kind = Kind::Number;
        v.text.assign(in_.substr(start, pos_ - start));
        return {};
    }

    Result<unsigned> hex4() {
        unsigned u = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return fail_here("EOF while parsing a string");
            char c = peek();
            unsigned d;
            if (c >= '0' && c <= '9') {
                d = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                d = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                d = c - 'A' + 10;
            } else {
                return fail_next("invalid escape");
            }
            advance();
            u = u * 16 + d;
        }
        return u;
    }

    // A string starting at its opening quote; `out` gets the decoded text.
    Status string(std::string& out) {
        advance();  // "
        out.clear();
        for (;;) {
            // A run of plain bytes up to the next quote, backslash or control byte.
            std::size_t run = pos_;
            while (!at_end()) {
                unsigned char c = static_cast<unsigned char>(peek());
                if (c == '"' || c == '\\' || c < 0x20) break;
                advance();
            }
            std::string_view plain = in_.substr(run, pos_ - run);
            if (!text::is_valid_utf8(plain)) return fail_here("invalid unicode code point");
            out.append(plain);
            if (at_end()) return fail_here("EOF while parsing a string");
            char c = peek();
            if (c == '"') {
                advance();
                return {};
            }
            if (c != '\\') return fail_next("control character (\\u0000-\\u001F) found while parsing a string");
            advance();
            if (at_end()) return fail_here("EOF while parsing a string");
            char e = peek();
            advance();
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    auto u = hex4();
                    if (!u) return std::unexpected(std::move(u.error()));
                    char32_t cp = *u;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (!consume_word("\\u")) {
                            if (at_end()) return fail_here("EOF while parsing a string");
                            return fail_next("unexpected end of hex escape");
                        }
                        auto lo = hex4();
                        if (!lo) return std::unexpected(std::move(lo.error()));
                        if (*lo < 0xDC00 || *lo > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
                    }
                    text::append_utf8(out, cp);
                    break;
                }
                default:
                    return fail_here("invalid escape");
            }
        }
    }

    Status array(Value& v, int depth) {
        advance();  // [
        v.kind = Kind::Array;
        skip_space();
        if (at_end()) return fail_here("EOF while parsing a list");
        if (peek() == ']') {
            advance();
            return {};
        }
        for (;;) {
            v.items.emplace_back();
            if (auto st = value(v.items.back(), depth); !st) return st;
            skip_space();
            if (at_end()) return fail_here("EOF while parsing a list");
            if (peek() == ']') {
                advance();
                return {};
            }
            if (peek() != ',') return fail_next("expected `,` or `]`");
            advance();
            skip_space();
            if (!at_end() && peek() == ']') return fail_next("trailing comma");
        }
    }

    Status object(Value& v, int depth) {
        advance();  // {
        v.kind = Kind::Object;
        skip_space();
        if (at_end()) return fail_here("EOF while parsing an object");
        if (peek() == '}') {
            advance();
            return {};
        }
        for (;;) {
            if (at_end()) return fail_here("EOF while parsing an object");
            if (peek() != '"') return fail_next(peek() == '}' ? "trailing comma" : "key must be a string");
            Member& m = v.members.emplace_back();
            if (auto st = string(m.key); !st) return st;
            m.key_end = here();
            skip_space();
            if (at_end()) return fail_here("EOF while parsing an object");
            if (peek() != ':') return fail_next("expected `:`");
            advance();
            skip_space();
            if (auto st = value(m.value, depth); !st) return st;
            skip_space();
            if (at_end()) return fail_here("EOF while parsing an object");
            if (peek() == '}') {
                advance();
                if (last_key_wins_) keep_last_of_each_key(v.members);
                return {};
            }
            if (peek() != ',') return fail_next("expected `,` or `}`");
            advance();
            skip_space();
        }
    }

    std::string_view in_;
    bool last_key_wins_;
    std::size_t pos_ = 0;
    std::uint32_t line_ = 1;
    std::uint32_t column_ = 0;
};

bool is_integer_lexeme(std::string_view s) {
    return s.find_first_of(".eE") == std::string_view::npos && s != "-0";
}

}  // namespace

Result<Value> parse(std::string_view bytes) {
    return Parser(bytes, false).document();
}
Result<Value> parse_tree(std::string_view bytes) {
    return Parser(bytes, true).document();
}

// ---- Writer -------------------------------------------------------------------

void write_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s, plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(s, plain);
    out += '"';
}

void write_u64(std::string& out, std::uint64_t n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

void write_i64(std::string& out, std::int64_t n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

Status check_encoded(std::string_view json) {
    if (text::is_valid_utf8(json)) return {};
    return std::unexpected(Error{"a text of the record is not valid UTF-8", {}});
}

// ---- Reader pieces --------------------------------------------------------------

std::optional<std::uint64_t> lexeme_u64(const Value& v) {
    if (v.kind != Kind::Number || !is_integer_lexeme(v.text) || v.text[0] == '-') return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
    if (ec != std::errc() || end != v.text.data() + v.text.size()) return std::nullopt;
    return n;
}

std::optional<std::int64_t> lexeme_i64(const Value& v) {
    if (v.kind != Kind::Number || !is_integer_lexeme(v.text)) return std::nullopt;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
    if (ec != std::errc() || end != v.text.data() + v.text.size()) return std::nullopt;
    return n;
}

std::string describe(const Value& v) {
    switch (v.kind) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return v.boolean ? "boolean `true`" : "boolean `false`";
        case Kind::Number:
            if (lexeme_u64(v) || lexeme_i64(v)) return "integer `" + v.text + "`";
            return "floating point `" + v.text + "`";
        case Kind::String:
            return "string " + text::debug_quote(v.text);
        case Kind::Array:
            return "sequence";
        case Kind::Object:
            return "map";
    }
    return "value";
}

Error failure(const Value& v, std::string reason) {
    return Error{std::move(reason), v.end};
}

Error invalid_type(const Value& v, std::string_view expected) {
    return failure(v, "invalid type: " + describe(v) + ", expected " + std::string(expected));
}

namespace {

// An integer field: integer lexemes only, within [min, max].
template <class T>
Status read_integer(const Value& v, T& out, std::string_view type) {
    if (v.kind != Kind::Number || (!lexeme_u64(v) && !lexeme_i64(v))) return std::unexpected(invalid_type(v, type));
    if (auto u = lexeme_u64(v)) {
        if (*u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            out = static_cast<T>(*u);
            return {};
        }
    } else if (auto i = lexeme_i64(v)) {
        if constexpr (std::is_signed_v<T>) {
            out = static_cast<T>(*i);
            return {};
        }
    }
    return std::unexpected(failure(v, "invalid value: integer `" + v.text + "`, expected " + std::string(type)));
}

std::string one_of(std::span<const std::string_view> names) {
    std::string s;
    switch (names.size()) {
        case 0:
            return "there are no variants";
        case 1:
            return "expected `" + std::string(names[0]) + "`";
        case 2:
            return "expected `" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
        default:
            s = "expected one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i) s += ", ";
                s += "`" + std::string(names[i]) + "`";
            }
            return s;
    }
}

}  // namespace

Status Codec<std::string>::read(const Value& v, std::string& out) {
    if (v.kind != Kind::String) return std::unexpected(invalid_type(v, "a string"));
    out = v.text;
    return {};
}

Status Codec<bool>::read(const Value& v, bool& out) {
    if (v.kind != Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
    out = v.boolean;
    return {};
}

Status Codec<std::uint64_t>::read(const Value& v, std::uint64_t& out) {
    return read_integer(v, out, "u64");
}
Status Codec<std::uint32_t>::read(const Value& v, std::uint32_t& out) {
    return read_integer(v, out, "u32");
}
Status Codec<std::uint16_t>::read(const Value& v, std::uint16_t& out) {
    return read_integer(v, out, "u16");
}
Status Codec<std::uint8_t>::read(const Value& v, std::uint8_t& out) {
    return read_integer(v, out, "u8");
}
Status Codec<std::int64_t>::read(const Value& v, std::int64_t& out) {
    return read_integer(v, out, "i64");
}

Status read_variant(const Value& v, const EnumNames& names, std::size_t& index) {
    const std::string* name = nullptr;
    const Value* at = &v;
    if (v.kind == Kind::String) {
        name = &v.text;
    } else if (v.kind == Kind::Object && v.members.size() == 1) {
        name = &v.members[0].key;
        at = &v.members[0].value;
    } else {
        return std::unexpected(invalid_type(v, "enum " + std::string(names.type)));
    }
    auto it = std::find(names.names.begin(), names.names.end(), *name);
    if (it == names.names.end()) {
        return std::unexpected(failure(*at, "unknown variant `" + *name + "`, " + one_of(names.names)));
    }
    if (at != &v && !at->is_null()) return std::unexpected(invalid_type(*at, "unit variant"));
    index = static_cast<std::size_t>(it - names.names.begin());
    return {};
}

namespace detail {

FormatBase::FormatBase(std::string_view name, std::size_t fields, std::size_t min_elements)
    : expected_("struct " + std::string(name)), fields_(fields), min_elements_(min_elements) {
    if (fields > 64) {
        std::fprintf(stderr, "json::Format %s: more than 64 fields\n", expected_.c_str());
        std::abort();
    }
}

Error FormatBase::missing(const Value& object, std::string_view key) const {
    return failure(object, "missing field `" + std::string(key) + "`");
}

Error FormatBase::duplicate(const Member& m) const {
    return Error{"duplicate field `" + m.key + "`", m.key_end};
}

Error FormatBase::wrong_length(const Value& array) const {
    return failure(array, "invalid length " + std::to_string(array.items.size()) + ", expected " + expected_ +
                              " with " + std::to_string(fields_) + " elements");
}

}  // namespace detail

}  // namespace korvel::json
