#include "text/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The bytes that end a run of plain bytes in a string: the quote, the
// backslash and the control bytes.
constexpr std::array<bool, 256> kEndsPlainRun = [] {
    std::array<bool, 256> ends{};
    for (int c = 0; c < 0x20; ++c) ends[c] = true;
    ends['"'] = true;
    ends['\\'] = true;
    return ends;
}();

// A recursive-descent reader over the whole input. Positions are worked out
// only when asked for (here()), counting on from where they were last asked
// for: reading itself only moves pos_.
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

    // The whole input as a record's object or array, each member or element
    // handed to the field of `target` it belongs to; false on the first
    // failure of any kind (the caller then reads the input through document()
    // for the failure's reason and position).
    bool record(detail::DirectTarget& target, detail::DirectRead& got) {
        // A failure here is never reported (the input is read again through
        // document()), and positions serve only failures: none are worked out.
        positions_ = false;
        skip_space();
        if (at_end()) return false;
        const char open = peek();
        if (open != '{' && open != '[') return false;
        got.array = open == '[';
        advance();
        skip_space();
        if (at_end()) return false;
        const char close = got.array ? ']' : '}';
        std::size_t next = 0;  // the field after the one found last
        if (peek() != close) {
            for (;;) {
                if (got.array) {
                    if (got.elements < target.fields() ? !field(target, got.elements) : !skip_value()) return false;
                    ++got.elements;
                } else {
                    if (at_end() || peek() != '"') return false;
                    // Members mostly come in table order, their keys written
                    // plainly: the field after the one found last is tried
                    // first, on the bytes as they stand.
                    std::size_t i = target.fields();
                    if (next < target.fields() && target.plain_key(next) && key_at(target.key(next))) {
                        i = next;
                    } else {
                        std::string_view key;
                        if (!string_text(key, key_)) return false;
                        i = target.find(key, next);
                    }
                    if (i != target.fields()) next = i + 1 == target.fields() ? 0 : i + 1;
                    skip_space();
                    if (at_end() || peek() != ':') return false;
                    advance();
                    skip_space();
                    if (i == target.fields()) {
                        if (!skip_value()) return false;
                    } else {
                        if (got.seen & (std::uint64_t{1} << i)) return false;
                        got.seen |= std::uint64_t{1} << i;
                        if (!field(target, i)) return false;
                    }
                }
                skip_space();
                if (at_end()) return false;
                if (peek() == close) break;
                if (peek() != ',') return false;
                advance();
                skip_space();
                if (got.array && !at_end() && peek() == ']') return false;
            }
        }
        advance();
        skip_space();
        return at_end();
    }

private:
    // Whether the string at pos_ (its opening quote) is exactly `key`, given
    // that key stands in JSON as its bytes; past its closing quote if so.
    bool key_at(std::string_view key) {
        const std::size_t close = pos_ + 1 + key.size();
        if (close >= in_.size() || in_[close] != '"' || in_.compare(pos_ + 1, key.size(), key) != 0) return false;
        pos_ = close + 1;
        return true;
    }

    // Members and elements of a record are values at depth 1.
    static constexpr int kRecordDepth = 1;

    bool skip_value() {
        Value skipped;
        return bool(value(skipped, kRecordDepth));
    }

    // One member or element's value into field i: a scalar straight into the
    // field when the field reads scalars, a list of scalars element by element
    // when the field reads them so, anything else through a Value.
    bool field(detail::DirectTarget& target, std::size_t i) {
        if (at_end()) return false;
        const char c = peek();
        if (c == '[') {
            if (target.reads_items(i)) return items(target, i);
        } else if (c != '{' && target.reads_scalar(i)) {
            Scalar s;
            return scalar(s) && target.read_scalar(i, s);
        }
        Value v;
        return value(v, kRecordDepth) && target.read_value(i, v);
    }

    // A list whose elements are all scalars, each handed to field i in
    // order; false for anything else (an element that is a list or an
    // object included: the caller's reading through a Value decides then).
    bool items(detail::DirectTarget& target, std::size_t i) {
        target.begin_items(i);
        advance();  // [
        skip_space();
        if (at_end()) return false;
        if (peek() == ']') {
            advance();
            return true;
        }
        for (;;) {
            if (at_end() || peek() == '[' || peek() == '{') return false;
            Scalar s;
            if (!scalar(s) || !target.read_item(i, s)) return false;
            skip_space();
            if (at_end()) return false;
            if (peek() == ']') {
                advance();
                return true;
            }
            if (peek() != ',') return false;
            advance();
            skip_space();
        }
    }

    // A string's text: seen where it stands when it holds no escape, else
    // decoded into `scratch`.
    Status string_text(std::string_view& text, std::string& scratch) {
        const std::size_t open = pos_;
        bool ascii = true;
        const std::size_t close = plain_run_end(open + 1, ascii);
        if (close < in_.size() && in_[close] == '"') {
            const std::string_view plain = in_.substr(open + 1, close - open - 1);
            if (ascii || text::is_valid_utf8(plain)) {
                pos_ = close + 1;
                text = plain;
                return {};
            }
        }
        if (auto st = string(scratch); !st) return st;
        text = scratch;
        return {};
    }

    // A null, boolean, number or string; false for anything else.
    bool scalar(Scalar& s) {
        switch (peek()) {
            case 'n':
                s.kind = Kind::Null;
                return consume_word("null");
            case 't':
                s.kind = Kind::Bool;
                s.boolean = true;
                return consume_word("true");
            case 'f':
                s.kind = Kind::Bool;
                return consume_word("false");
            case '"':
                s.kind = Kind::String;
                return bool(string_text(s.text, text_));
            default:
                if (peek() != '-' && !digit(peek())) return false;
                s.kind = Kind::Number;
                return number_scalar(s);
        }
    }

    bool at_end() const { return pos_ >= in_.size(); }
    char peek() const { return in_[pos_]; }

    void advance() { ++pos_; }

    // The line and column of the last byte consumed.
    Position here() {
        for (; counted_ < pos_; ++counted_) {
            if (in_[counted_] == '\n') {
                ++line_;
                column_ = 0;
            } else {
                ++column_;
            }
        }
        return {line_, column_};
    }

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
        if (positions_) v.end = here();
        return {};
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, kept as written.
    Status number(Value& v) {
        std::string_view lexeme;
        if (auto st = number_lexeme(lexeme); !st) return st;
        v.kind = Kind::Number;
        v.text.assign(lexeme);
        return {};
    }

    Status number_lexeme(std::string_view& lexeme) {
        std::size_t start = pos_;
        if (peek() == '-') advance();
        if (at_end()) return fail_here("EOF while parsing a value");
        if (peek() == '0') {
            advance();
            if (!at_end() && digit(peek())) return fail_next("invalid number");
        } else if (digit(peek())) {
            skip_digits();
        } else {
            return fail_next("invalid number");
        }
        if (!at_end() && peek() == '.') {
            advance();
            if (at_end()) return fail_here("EOF while parsing a value");
            if (!digit(peek())) return fail_next("invalid number");
            skip_digits();
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            advance();
            if (!at_end() && (peek() == '+' || peek() == '-')) advance();
            if (at_end()) return fail_here("EOF while parsing a value");
            if (!digit(peek())) return fail_next("invalid number");
            skip_digits();
        }
        lexeme = in_.substr(start, pos_ - start);
        return {};
    }

    // number_lexeme's reading for a Scalar, which is also given the value of
    // a short integer lexeme; false where number_lexeme fails.
    bool number_scalar(Scalar& s) {
        const std::size_t start = pos_;
        if (peek() == '-') advance();
        if (at_end()) return false;
        std::uint64_t value = 0;
        std::size_t digits = 1;
        if (peek() == '0') {
            advance();
            if (!at_end() && digit(peek())) return false;
        } else if (digit(peek())) {
            const std::size_t first = pos_;
            for (; pos_ < in_.size() && digit(in_[pos_]); ++pos_) {
                value = value * 10 + static_cast<unsigned>(in_[pos_] - '0');  // wraps past 19 digits: unused then
            }
            digits = pos_ - first;
        } else {
            return false;
        }
        if (peek_fraction_or_exponent()) {
            pos_ = start;
            s.short_integer = false;
            return bool(number_lexeme(s.text));
        }
        s.text = in_.substr(start, pos_ - start);
        s.short_integer = digits <= 19;
        s.digits = s.short_integer ? value : 0;
        return true;
    }

    bool peek_fraction_or_exponent() const {
        return !at_end() && (peek() == '.' || peek() == 'e' || peek() == 'E');
    }

    void skip_digits() {
        while (pos_ < in_.size() && digit(in_[pos_])) ++pos_;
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

    // Where the run of plain string bytes starting at `from` ends: at the
    // next quote, backslash or control byte, or at the end of the input.
    // `ascii` turns false when the run holds a byte above 0x7F.
    std::size_t plain_run_end(std::size_t from, bool& ascii) const {
        const char* const data = in_.data();
        const std::size_t size = in_.size();
        std::size_t i = from;
#if defined(__SSE2__)
        // Sixteen bytes at a time: the lanes that end the run (a quote, a
        // backslash, a byte of at most 0x1F) and the lanes above 0x7F, as
        // bit masks; the lowest bit of the first tells where the run ends.
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i last_control = _mm_set1_epi8(0x1F);
        unsigned high = 0;
        while (i + 16 <= size) {
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(w, last_control), w);
            const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)), control);
            const auto stop_mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
            const auto high_mask = static_cast<unsigned>(_mm_movemask_epi8(w));
            if (stop_mask != 0) {
                const int at = std::countr_zero(stop_mask);
                high |= high_mask & ((1u << at) - 1);
                ascii = ascii && high == 0;
                return i + static_cast<std::size_t>(at);
            }
            high |= high_mask;
            i += 16;
        }
        ascii = ascii && high == 0;
#endif
        // Eight bytes at a time: a byte below 0x20, a quote or a backslash
        // sets the high bit of its lane, and the lowest such lane is exact
        // (a borrow only reaches the lanes above it).
        constexpr std::uint64_t kOnes = 0x0101010101010101;
        constexpr std::uint64_t kHigh = 0x8080808080808080;
        std::uint64_t seen = 0;
        while (i + 8 <= size) {
            std::uint64_t w;
            std::memcpy(&w, data + i, 8);
            const std::uint64_t quote_lanes = w ^ (kOnes * '"');
            const std::uint64_t backslash_lanes = w ^ (kOnes * '\\');
            const std::uint64_t stops =
                ((w - kOnes * 0x20) | (quote_lanes - kOnes) | (backslash_lanes - kOnes)) & ~w & kHigh;
            if (stops != 0) {
                if constexpr (std::endian::native == std::endian::little) {
                    const int at = std::countr_zero(stops) / 8;
                    seen |= at == 0 ? 0 : w & (~std::uint64_t{0} >> (64 - 8 * at));
                    i += static_cast<std::size_t>(at);
                    ascii = ascii && (seen & kHigh) == 0;
                    return i;
                }
                break;
            }
            seen |= w;
            i += 8;
        }
        while (i < size) {
            const auto c = static_cast<unsigned char>(data[i]);
            if (kEndsPlainRun[c]) break;
            seen |= c;
            ++i;
        }
        ascii = ascii && (seen & kHigh) == 0;
        return i;
    }

    // A string starting at its opening quote; `out` gets the decoded text.
    Status string(std::string& out) {
        advance();  // "
        out.clear();
        for (;;) {
            // A run of plain bytes up to the next quote, backslash or control byte.
            std::size_t run = pos_;
            bool ascii = true;
            pos_ = plain_run_end(run, ascii);
            std::string_view plain = in_.substr(run, pos_ - run);
            if (!ascii && !text::is_valid_utf8(plain)) return fail_here("invalid unicode code point");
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
            if (positions_) m.key_end = here();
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
    std::string key_;   // a key with escapes, decoded, while its member is read directly
    std::string text_;  // a string with escapes, decoded, while it is read directly
    std::size_t pos_ = 0;
    bool positions_ = true;    // whether values and keys are given their positions
    std::size_t counted_ = 0;  // the bytes before it are counted in line_ and column_
    std::uint32_t line_ = 1;
    std::uint32_t column_ = 0;
};

// An integer lexeme other than -0 (a fraction or an exponent is refused
// by the digit reading itself).
bool is_integer_lexeme(std::string_view s) {
    return !(s.size() == 2 && s[0] == '-' && s[1] == '0');
}

}  // namespace

Result<Value> parse(std::string_view bytes) {
    return Parser(bytes, false).document();
}

namespace detail {
std::optional<DirectRead> read_direct(std::string_view bytes, DirectTarget& target) {
    DirectRead got;
    if (!Parser(bytes, false).record(target, got)) return std::nullopt;
    return got;
}
}  // namespace detail
Result<Value> parse_tree(std::string_view bytes) {
    return Parser(bytes, true).document();
}

// ---- Writer -------------------------------------------------------------------

namespace {

void append_u_escape(std::string& out, char32_t unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// For a report: `c` as Escapes::Report writes it; nothing (an ill-formed
// sequence) is written \ufffd.
void append_report_escape(std::string& out, std::optional<char32_t> c) {
    if (!c) {
        append_u_escape(out, 0xFFFD);
    } else if (*c > 0xFFFF) {
        const char32_t v = *c - 0x10000;
        append_u_escape(out, 0xD800 + (v >> 10));
        append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
        append_u_escape(out, *c);
    }
}

}  // namespace

void write_string(std::string& out, std::string_view s, Escapes escapes) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x7F && escapes == Escapes::Report) {
            std::size_t next = i;
            const std::optional<char32_t> scalar = text::next_scalar_checked(s, next);
            if (scalar && !text::is_terminal_control(*scalar)) {
                i = next - 1;
                continue;
            }
            out.append(s, plain, i - plain);
            append_report_escape(out, scalar);
            i = next - 1;
            plain = next;
            continue;
        }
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

namespace {

// The value of a nonempty run of ASCII digits (leading zeros allowed) into
// `out`; false for anything else or a value above 2^64 - 1.
bool digits_u64(std::string_view digits, std::uint64_t& out) {
    if (digits.empty()) return false;
    // Nineteen digits never exceed 2^64 - 1: no overflow check up to there.
    const std::size_t unchecked = std::min<std::size_t>(digits.size(), 19);
    std::uint64_t n = 0;
    std::size_t i = 0;
    for (; i < unchecked; ++i) {
        const auto d = static_cast<unsigned>(static_cast<unsigned char>(digits[i])) - '0';
        if (d > 9) return false;
        n = n * 10 + d;
    }
    for (; i < digits.size(); ++i) {
        const auto d = static_cast<unsigned>(static_cast<unsigned char>(digits[i])) - '0';
        if (d > 9) return false;
        if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, d, &n)) return false;
    }
    out = n;
    return true;
}

}  // namespace

std::optional<std::uint64_t> lexeme_u64(const Scalar& s) {
    // Digits only: no sign, fraction or exponent.
    if (s.kind == Kind::Number && s.short_integer) {
        if (s.text[0] == '-') return std::nullopt;
        return s.digits;
    }
    std::uint64_t n = 0;
    if (s.kind != Kind::Number || !digits_u64(s.text, n)) return std::nullopt;
    return n;
}

std::optional<std::int64_t> lexeme_i64(const Scalar& s) {
    // An optional minus and digits: no fraction or exponent, and not -0.
    if (s.kind != Kind::Number || !is_integer_lexeme(s.text)) return std::nullopt;
    const bool negative = !s.text.empty() && s.text[0] == '-';
    std::uint64_t magnitude = s.digits;
    if (!s.short_integer && !digits_u64(negative ? s.text.substr(1) : s.text, magnitude)) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (magnitude > kMax) return std::nullopt;
        return static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

std::optional<std::uint64_t> lexeme_u64(const Value& v) {
    return lexeme_u64(scalar_of(v));
}

std::optional<std::int64_t> lexeme_i64(const Value& v) {
    return lexeme_i64(scalar_of(v));
}

std::string describe(const Scalar& s) {
    switch (s.kind) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return s.boolean ? "boolean `true`" : "boolean `false`";
        case Kind::Number:
            if (lexeme_u64(s) || lexeme_i64(s)) return "integer `" + std::string(s.text) + "`";
            return "floating point `" + std::string(s.text) + "`";
        case Kind::String:
            return "string " + text::debug_quote(s.text);
        case Kind::Array:
        case Kind::Object:
            break;
    }
    return "value";
}

std::string describe(const Value& v) {
    switch (v.kind) {
        case Kind::Array:
            return "sequence";
        case Kind::Object:
            return "map";
        default:
            return describe(scalar_of(v));
    }
}

Error failure(const Value& v, std::string reason) {
    return Error{std::move(reason), v.end};
}

Error failure(const Scalar& s, std::string reason) {
    return Error{std::move(reason), s.end};
}

Error invalid_type(const Value& v, std::string_view expected) {
    return failure(v, "invalid type: " + describe(v) + ", expected " + std::string(expected));
}

Error invalid_type(const Scalar& s, std::string_view expected) {
    return failure(s, "invalid type: " + describe(s) + ", expected " + std::string(expected));
}

namespace {

// An integer field: integer lexemes only, within [min, max].
template <class T>
Status read_integer(const Scalar& s, T& out, std::string_view type) {
    if (auto u = lexeme_u64(s)) {
        if (*u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            out = static_cast<T>(*u);
            return {};
        }
    } else if (auto i = lexeme_i64(s)) {
        if constexpr (std::is_signed_v<T>) {
            out = static_cast<T>(*i);
            return {};
        }
    } else {
        return std::unexpected(invalid_type(s, type));
    }
    return std::unexpected(failure(s, "invalid value: integer `" + std::string(s.text) + "`, expected " + std::string(type)));
}

// A scalar type read from a Value: an array or an object is of the wrong type.
template <class T>
Status read_as_scalar(const Value& v, T& out, std::string_view type) {
    if (!is_scalar(v)) return std::unexpected(invalid_type(v, type));
    return Codec<T>::read_scalar(scalar_of(v), out);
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
    return read_as_scalar(v, out, "a string");
}
Status Codec<std::string>::read_scalar(const Scalar& s, std::string& out) {
    if (s.kind != Kind::String) return std::unexpected(invalid_type(s, "a string"));
    if (s.text.size() <= out.capacity()) {
        out.assign(s.text);
    } else {
        // Made to measure: assigning to a shorter string would give it room
        // to grow, up to twice what the text needs.
        out = std::string(s.text);
    }
    return {};
}

Status Codec<bool>::read(const Value& v, bool& out) {
    return read_as_scalar(v, out, "a boolean");
}
Status Codec<bool>::read_scalar(const Scalar& s, bool& out) {
    if (s.kind != Kind::Bool) return std::unexpected(invalid_type(s, "a boolean"));
    out = s.boolean;
    return {};
}

Status Codec<std::uint64_t>::read(const Value& v, std::uint64_t& out) {
    return read_as_scalar(v, out, "u64");
}
Status Codec<std::uint64_t>::read_scalar(const Scalar& s, std::uint64_t& out) {
    return read_integer(s, out, "u64");
}
Status Codec<std::uint32_t>::read(const Value& v, std::uint32_t& out) {
    return read_as_scalar(v, out, "u32");
}
Status Codec<std::uint32_t>::read_scalar(const Scalar& s, std::uint32_t& out) {
    return read_integer(s, out, "u32");
}
Status Codec<std::uint16_t>::read(const Value& v, std::uint16_t& out) {
    return read_as_scalar(v, out, "u16");
}
Status Codec<std::uint16_t>::read_scalar(const Scalar& s, std::uint16_t& out) {
    return read_integer(s, out, "u16");
}
Status Codec<std::uint8_t>::read(const Value& v, std::uint8_t& out) {
    return read_as_scalar(v, out, "u8");
}
Status Codec<std::uint8_t>::read_scalar(const Scalar& s, std::uint8_t& out) {
    return read_integer(s, out, "u8");
}
Status Codec<std::int64_t>::read(const Value& v, std::int64_t& out) {
    return read_as_scalar(v, out, "i64");
}
Status Codec<std::int64_t>::read_scalar(const Scalar& s, std::int64_t& out) {
    return read_integer(s, out, "i64");
}

namespace {

Status variant_named(std::string_view name, Position at, const EnumNames& names, std::size_t& index) {
    auto it = std::find(names.names.begin(), names.names.end(), name);
    if (it == names.names.end()) {
        return std::unexpected(Error{"unknown variant `" + std::string(name) + "`, " + one_of(names.names), at});
    }
    index = static_cast<std::size_t>(it - names.names.begin());
    return {};
}

}  // namespace

Status read_variant(const Scalar& s, const EnumNames& names, std::size_t& index) {
    if (s.kind != Kind::String) return std::unexpected(invalid_type(s, "enum " + std::string(names.type)));
    return variant_named(s.text, s.end, names, index);
}

Status read_variant(const Value& v, const EnumNames& names, std::size_t& index) {
    if (v.kind == Kind::Object && v.members.size() == 1) {
        const Member& m = v.members[0];
        std::size_t found = 0;
        if (auto st = variant_named(m.key, m.value.end, names, found); !st) return st;
        if (!m.value.is_null()) return std::unexpected(invalid_type(m.value, "unit variant"));
        index = found;
        return {};
    }
    if (!is_scalar(v)) return std::unexpected(invalid_type(v, "enum " + std::string(names.type)));
    return read_variant(scalar_of(v), names, index);
}

void TextViews::too_many() {
    std::fprintf(stderr, "json::TextViews: more than %zu keys\n", kMaxTexts);
    std::abort();
}

namespace detail {

FormatBase::FormatBase(std::string_view name, std::size_t fields, std::size_t min_elements)
    : expected_("struct " + std::string(name)), fields_(fields), min_elements_(min_elements) {
    if (fields > 64) {
        std::fprintf(stderr, "json::Format %s: more than 64 fields\n", expected_.c_str());
        std::abort();
    }
}

void FormatBase::unknown_text(std::string_view key) const {
    std::fprintf(stderr, "json::Format %s: `%.*s` is not a text field\n", expected_.c_str(),
                 static_cast<int>(key.size()), key.data());
    std::abort();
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
