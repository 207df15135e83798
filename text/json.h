// The suite's one JSON reader and writer, for every record stored in the
// keyspace.
//
// Why our own: the stored records are shared byte for byte with the mail
// server, and the rules they follow fit no packaged library. A writer must
// escape exactly ", \, \b \t \n \f \r and \u00xx (lower-case hex) and nothing
// else; a reader must see every member of an object, duplicates included (a
// record refuses a known key given twice, a settings map keeps the later one),
// must keep number lexemes raw (so that -0, 1.0 and 2^64 are told apart from
// integers per field), must refuse a byte-order mark, lone surrogate escapes
// and invalid UTF-8, and must bound its nesting depth. The packaged readers
// lose duplicates, accept a BOM or lone surrogates, write upper-case hex or
// reject a whole document over one large number in an unknown member; working
// around that costs more than this small strict reader.
//
// Layers, bottom up:
//   * parse / parse_tree: bytes to a small DOM (Value). parse keeps every
//     object member in order, duplicates included; parse_tree keeps, in each
//     object, only the last value given for a key (the "document tree" that
//     address-index entries are read through). Both take exactly one JSON
//     value with optional white space (space, tab, LF, CR) around it, and at
//     most kMaxDepth arrays and objects open at once.
//   * Codec<T>: reads a T from a Value and appends a T's JSON to a string.
//     Provided for std::string, bool, std::uint64_t, std::uint32_t,
//     std::int64_t, std::vector<T>, std::optional<T> (null reads as none),
//     unit enumerations that declare their names with json_enum() (below) and
//     records that declare a Format with json_format() (below). A type with
//     other rules specialises Codec itself.
//   * Format<R>: the field table of a record. One table drives both the reader
//     (object form and array form) and the compact writer.
//   * decode / decode_tree / encode: bytes to a T and back in one call.
//     decode reads a record's scalar fields (texts, numbers, booleans, unit
//     variants and optional ones of these) and lists of scalars straight
//     from the bytes, without building a Value for them; only fields of
//     other types, and members the record does not know, are parsed into a
//     Value. A document that fails so is read again through parse, which
//     gives the failure its reason and position: the outcome is always the
//     one of parse followed by read. Format<R>::decode_into reads the same
//     way into a record the caller keeps (an element of a list being filled).
//   * Format<R>::decode_texts: the same reading for walks that only compare
//     a few texts of each record: those texts as views (TextViews), every
//     other field checked without building a value, the same outcome.
//
// Declaring a record:
//
//   struct Coexistence {
//       MigrationPhase phase{};
//       std::string relay_to;
//       std::string relay_host;
//       static const json::Format<Coexistence>& json_format();
//   };
//   const json::Format<Coexistence>& Coexistence::json_format() {
//       static const json::Format<Coexistence> format("Coexistence", {
//           json::field<&Coexistence::phase>("phase").required(),
//           json::field<&Coexistence::relay_to>("relayTo"),
//           json::field<&Coexistence::relay_host>("relayHost"),
//       });
//       return format;
//   }
//
// A field that is not required takes, when absent, the value it has in a
// value-initialised record (R{}); give the member an initialiser to choose
// another default. Fields are written in table order; skip_if_empty(),
// skip_if_default() and skip_if() leave a field out of the output.
//
// Declaring a unit enumeration (the enumerators must be 0, 1, 2... in the
// order of the names):
//
//   enum class DnsMode { External, Internal };
//   inline constexpr std::string_view kDnsModeNames[] = {"external", "internal"};
//   constexpr json::EnumNames json_enum(DnsMode) { return {"DnsMode", kDnsModeNames}; }
//
// Reading rules shared by every record:
//   * Object form: members are read in order; a key the table does not know is
//     skipped whatever its value; a known key given twice fails with
//     "duplicate field `k`"; afterwards the first required field missing, in
//     table order, fails with "missing field `k`".
//   * Array form: the field values in table order. Every field up to the last
//     required one must be present; later ones may be left off and take their
//     defaults; one element more than the table has fails.
//   * Anything else fails with "invalid type: ..., expected struct R".
//   * A unit variant is read from its name as a string, or from an object with
//     exactly one member whose key is the name and whose value is null.
//   * Integers are read only from integer lexemes (no fraction, no exponent,
//     not -0) within the field's range.
//   * A failure keeps nothing of the partly read record.
//
// Errors carry the reason (the words callers and tests compare, for example
// "missing field `domain`") and the position where the problem was found;
// message() joins the two as "<reason> at line L column C".
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvel::json {

// Line (1-based) and column (bytes of that line up to and including the byte
// in question) of a place in the input. Line 0 means "no position".
struct Position {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

struct Error {
    std::string reason;
    Position at;

    // "<reason> at line L column C", or the reason alone without a position.
    std::string message() const;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// At most this many arrays and objects may be open at once; one more fails
// with "recursion limit exceeded".
inline constexpr int kMaxDepth = 127;

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Member;

// One parsed JSON value.
struct Value {
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;             // String: the decoded text; Number: the lexeme as written
    std::vector<Value> items;     // Array elements
    std::vector<Member> members;  // Object members, in input order
    Position end;                 // where the value's last byte is

    bool is_null() const { return kind == Kind::Null; }
    // The value of the last member named `key`, or null when there is none.
    const Value* find(std::string_view key) const;
};

struct Member {
    std::string key;
    Position key_end;  // the key's closing quote
    Value value;
};

// Exactly one JSON value, members kept as given.
Result<Value> parse(std::string_view bytes);
// Exactly one JSON value; in every object only the last value of each key is
// kept (at the place of that last occurrence), the others are dropped unread.
Result<Value> parse_tree(std::string_view bytes);

// One scalar of the input (null, a boolean, a number or a string) as the
// reader met it, whether or not a Value was built around it: what the codecs
// of scalar types read.
struct Scalar {
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string_view text;  // String: the decoded text; Number: the lexeme as written
    Position end;           // where the scalar's last byte is
    // Number: true when the reader found the lexeme to be an optional minus
    // and at most 19 digits, of value `digits` (worked out on the way).
    bool short_integer = false;
    std::uint64_t digits = 0;
};

// True for the kinds a Scalar holds (all but arrays and objects).
inline bool is_scalar(const Value& v) {
    return v.kind != Kind::Array && v.kind != Kind::Object;
}
// The scalar a Value of a scalar kind holds (it refers to v's text).
inline Scalar scalar_of(const Value& v) {
    return Scalar{v.kind, v.boolean, v.text, v.end};
}

// ---- Writer pieces --------------------------------------------------------

// Who reads a written string. Record: the stored bytes, shared with the mail
// server, escaped exactly as described above and never otherwise. Report: a
// report that an operator may read on a terminal (never a stored record): the
// same JSON value, but every character that text::is_terminal_control names
// (DEL, the C1 controls, format characters such as the bidi overrides and
// zero-width characters, the line and paragraph separators, spaces other
// than U+0020, other default-ignorable characters) is also written
// as \uxxxx (lower-case hex, a surrogate pair above U+FFFF), and each
// ill-formed UTF-8 sequence as \ufffd, so that none reaches the terminal raw.
enum class Escapes { Record, Report };

// Appends `s` as a JSON string. Bytes are written as they are except ", \,
// and bytes below 0x20, which are escaped as described above, and, for a
// report, the characters named under Escapes::Report.
void write_string(std::string& out, std::string_view s, Escapes escapes = Escapes::Record);
void write_u64(std::string& out, std::uint64_t n);
void write_i64(std::string& out, std::int64_t n);

// ---- Reader pieces, for codecs ---------------------------------------------

// How a value is named in an "invalid type" message: null, boolean `true`,
// integer `5`, floating point `1.5`, string "x", sequence, map.
std::string describe(const Value& v);
std::string describe(const Scalar& s);
// "invalid type: <describe(v)>, expected <expected>" at v's position.
Error invalid_type(const Value& v, std::string_view expected);
Error invalid_type(const Scalar& s, std::string_view expected);
Error failure(const Value& v, std::string reason);
Error failure(const Scalar& s, std::string reason);

// The integer a Number holds, when its lexeme is an integer (no fraction, no
// exponent, not -0) that fits the type; none otherwise.
std::optional<std::uint64_t> lexeme_u64(const Value& v);
std::optional<std::int64_t> lexeme_i64(const Value& v);
std::optional<std::uint64_t> lexeme_u64(const Scalar& s);
std::optional<std::int64_t> lexeme_i64(const Scalar& s);

// ---- Codecs ----------------------------------------------------------------

// static Status read(const Value&, T&); static void write(std::string&, const T&);
// Codecs of scalar types also have static Status read_scalar(const Scalar&, T&),
// to which their read hands every scalar Value: one rule for both.
template <class T>
struct Codec;

template <class T>
concept ScalarCodec = requires(const Scalar& s, T& out) {
    { Codec<T>::read_scalar(s, out) } -> std::same_as<Status>;
};

template <class T>
Status read(const Value& v, T& out) {
    return Codec<T>::read(v, out);
}
template <class T>
Result<T> read(const Value& v) {
    T out{};
    if (auto st = Codec<T>::read(v, out); !st) return std::unexpected(std::move(st.error()));
    return out;
}
template <class T>
void write(std::string& out, const T& v) {
    Codec<T>::write(out, v);
}

template <>
struct Codec<std::string> {
    static Status read(const Value& v, std::string& out);
    static Status read_scalar(const Scalar& s, std::string& out);
    static void write(std::string& out, const std::string& s) { write_string(out, s); }
};

template <>
struct Codec<bool> {
    static Status read(const Value& v, bool& out);
    static Status read_scalar(const Scalar& s, bool& out);
    static void write(std::string& out, bool b) { out += b ? "true" : "false"; }
};

template <>
struct Codec<std::uint64_t> {
    static Status read(const Value& v, std::uint64_t& out);
    static Status read_scalar(const Scalar& s, std::uint64_t& out);
    static void write(std::string& out, std::uint64_t n) { write_u64(out, n); }
};

template <>
struct Codec<std::uint32_t> {
    static Status read(const Value& v, std::uint32_t& out);
    static Status read_scalar(const Scalar& s, std::uint32_t& out);
    static void write(std::string& out, std::uint32_t n) { write_u64(out, n); }
};

template <>
struct Codec<std::uint16_t> {
    static Status read(const Value& v, std::uint16_t& out);
    static Status read_scalar(const Scalar& s, std::uint16_t& out);
    static void write(std::string& out, std::uint16_t n) { write_u64(out, n); }
};

template <>
struct Codec<std::uint8_t> {
    static Status read(const Value& v, std::uint8_t& out);
    static Status read_scalar(const Scalar& s, std::uint8_t& out);
    static void write(std::string& out, std::uint8_t n) { write_u64(out, n); }
};

template <>
struct Codec<std::int64_t> {
    static Status read(const Value& v, std::int64_t& out);
    static Status read_scalar(const Scalar& s, std::int64_t& out);
    static void write(std::string& out, std::int64_t n) { write_i64(out, n); }
};

template <class T>
struct Codec<std::vector<T>> {
    static Status read(const Value& v, std::vector<T>& out) {
        if (v.kind != Kind::Array) return std::unexpected(invalid_type(v, "a sequence"));
        std::vector<T> items;
        items.reserve(v.items.size());
        for (const Value& item : v.items) {
            T x{};
            if (auto st = Codec<T>::read(item, x); !st) return st;
            items.push_back(std::move(x));
        }
        out = std::move(items);
        return {};
    }
    static void write(std::string& out, const std::vector<T>& items) {
        out += '[';
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out += ',';
            Codec<T>::write(out, items[i]);
        }
        out += ']';
    }
};

// null reads as none; none is written as null.
template <class T>
struct Codec<std::optional<T>> {
    static Status read(const Value& v, std::optional<T>& out) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        T x{};
        if (auto st = Codec<T>::read(v, x); !st) return st;
        out = std::move(x);
        return {};
    }
    static Status read_scalar(const Scalar& s, std::optional<T>& out)
        requires ScalarCodec<T>
    {
        if (s.kind == Kind::Null) {
            out.reset();
            return {};
        }
        T x{};
        if (auto st = Codec<T>::read_scalar(s, x); !st) return st;
        out = std::move(x);
        return {};
    }
    static void write(std::string& out, const std::optional<T>& v) {
        if (v) {
            Codec<T>::write(out, *v);
        } else {
            out += "null";
        }
    }
};

// ---- Unit enumerations -----------------------------------------------------

// The JSON names of a unit enumeration, in enumerator order, and the type's
// name for messages.
struct EnumNames {
    std::string_view type;
    std::span<const std::string_view> names;
};

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
    { json_enum(e) } -> std::same_as<EnumNames>;
};

// The JSON name of an enumerator.
template <NamedEnum E>
std::string_view name_of(E e) {
    return json_enum(E{}).names[static_cast<std::size_t>(e)];
}

// Reads the index of a unit variant (rules above).
Status read_variant(const Value& v, const EnumNames& names, std::size_t& index);
Status read_variant(const Scalar& s, const EnumNames& names, std::size_t& index);

template <NamedEnum E>
struct Codec<E> {
    static Status read(const Value& v, E& out) {
        std::size_t index = 0;
        if (auto st = read_variant(v, json_enum(E{}), index); !st) return st;
        out = static_cast<E>(index);
        return {};
    }
    static Status read_scalar(const Scalar& s, E& out) {
        std::size_t index = 0;
        if (auto st = read_variant(s, json_enum(E{}), index); !st) return st;
        out = static_cast<E>(index);
        return {};
    }
    static void write(std::string& out, E e) { write_string(out, name_of(e)); }
};

// ---- Records ---------------------------------------------------------------

template <class R>
struct Field {
    std::string_view key;
    Status (*read)(const Value&, R&) = nullptr;
    Status (*read_scalar)(const Scalar&, R&) = nullptr;  // null: the type is read from a Value only
    // The same checks as read and read_scalar, keeping nothing (and, for a
    // text, copying nothing).
    Status (*check)(const Value&) = nullptr;
    Status (*check_scalar)(const Scalar&) = nullptr;  // null exactly when read_scalar is
    // For a list of a scalar type (std::vector<T>, T with read_scalar): the
    // list emptied (whatever its default holds), one element appended as
    // read would read it from a scalar Value, or one checked only; null for
    // other types.
    void (*clear_items)(R&) = nullptr;
    Status (*read_item)(const Scalar&, R&) = nullptr;
    Status (*check_item)(const Scalar&) = nullptr;
    // The member, for a field that is a text (std::string); null otherwise.
    const std::string* (*text)(const R&) = nullptr;
    void (*write)(std::string&, const R&) = nullptr;
    bool (*skip)(const R&) = nullptr;  // null: always written
    bool is_required = false;
};

// Texts of one record read without building the record (Format<R>::
// decode_texts), named by their keys. A text is a view of the input when it
// holds no escape, otherwise of a decoded copy kept here, whose storage the
// next record read into the same TextViews reuses: reading record after
// record allocates nothing once the copies have grown. A view stays valid
// while the input lives and until the next read into this object; the object
// is not copied or moved (its views may point into itself).
class TextViews {
public:
    static constexpr std::size_t kMaxTexts = 8;

    // At most kMaxTexts keys.
    TextViews(std::initializer_list<std::string_view> keys) : size_(keys.size()) {
        if (size_ > kMaxTexts) too_many();
        std::copy(keys.begin(), keys.end(), keys_.begin());
    }
    TextViews(const TextViews&) = delete;
    TextViews& operator=(const TextViews&) = delete;

    std::size_t size() const { return size_; }
    std::string_view key(std::size_t i) const { return keys_[i]; }
    // The text of key(i) in the record read last.
    std::string_view operator[](std::size_t i) const { return views_[i]; }

private:
    template <class R>
    friend class Format;

    // `text` as read from `input`: kept as a view when it lies inside the
    // input, copied into the slot's own storage otherwise.
    void set(std::size_t i, std::string_view text, std::string_view input) {
        const auto inside = [&](const char* p) {
            return std::less_equal<>()(input.data(), p) && std::less_equal<>()(p, input.data() + input.size());
        };
        if (!text.empty() && inside(text.data()) && inside(text.data() + text.size())) {
            views_[i] = text;
        } else {
            decoded_[i].assign(text);
            views_[i] = decoded_[i];
        }
    }

    [[noreturn]] static void too_many();

    std::size_t size_ = 0;
    std::array<std::string_view, kMaxTexts> keys_{};
    std::array<std::string_view, kMaxTexts> views_{};
    std::array<std::string, kMaxTexts> decoded_{};
    // The field index of each key in the table of `resolved_for_`, worked
    // out by the first read.
    std::array<std::size_t, kMaxTexts> fields_{};
    const void* resolved_for_ = nullptr;
};

namespace detail {
template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
    using Class = C;
    using Type = T;
};

template <class T>
struct ScalarList : std::false_type {};
template <ScalarCodec T>
struct ScalarList<std::vector<T>> : std::true_type {
    using Item = T;
};

// A check of a scalar as Codec<T>::read_scalar reads it, keeping nothing.
template <ScalarCodec T>
Status check_scalar(const Scalar& s) {
    if constexpr (std::same_as<T, std::string> || std::same_as<T, std::optional<std::string>>) {
        // Any string reads as a text (or an optional one): no copy needed to
        // know; the codec gives anything else its failure.
        if (s.kind == Kind::String) return Status{};
    }
    T x{};
    return Codec<T>::read_scalar(s, x);
}
}  // namespace detail

// A field bound to the data member M; converts to Field<R>.
template <auto M>
struct FieldSpec : Field<typename detail::MemberOf<decltype(M)>::Class> {
    using R = typename detail::MemberOf<decltype(M)>::Class;
    using T = typename detail::MemberOf<decltype(M)>::Type;

    constexpr explicit FieldSpec(std::string_view key) {
        this->key = key;
        this->read = [](const Value& v, R& r) { return Codec<T>::read(v, r.*M); };
        this->check = [](const Value& v) {
            T x{};
            return Codec<T>::read(v, x);
        };
        if constexpr (ScalarCodec<T>) {
            this->read_scalar = [](const Scalar& s, R& r) { return Codec<T>::read_scalar(s, r.*M); };
            this->check_scalar = &detail::check_scalar<T>;
        }
        if constexpr (detail::ScalarList<T>::value) {
            // Codec<std::vector<U>>::read reads each element through
            // Codec<U>::read, which hands a scalar to read_scalar.
            using U = typename detail::ScalarList<T>::Item;
            this->clear_items = [](R& r) { (r.*M).clear(); };
            this->read_item = [](const Scalar& s, R& r) {
                U x{};
                if (auto st = Codec<U>::read_scalar(s, x); !st) return st;
                (r.*M).push_back(std::move(x));
                return Status{};
            };
            this->check_item = &detail::check_scalar<U>;
        }
        if constexpr (std::same_as<T, std::string>) {
            this->text = [](const R& r) { return &(r.*M); };
        }
        this->write = [](std::string& out, const R& r) { Codec<T>::write(out, r.*M); };
    }
    // Absent from an object (or cut off an array) fails the record.
    constexpr FieldSpec required() const {
        FieldSpec f = *this;
        f.is_required = true;
        return f;
    }
    // Not written when empty (a text, list or map with no element, or none).
    constexpr FieldSpec skip_if_empty() const {
        FieldSpec f = *this;
        f.skip = [](const R& r) {
            if constexpr (requires { (r.*M).has_value(); }) {
                return !(r.*M).has_value();
            } else {
                return (r.*M).empty();
            }
        };
        return f;
    }
    // Not written when equal to the value-initialised value.
    constexpr FieldSpec skip_if_default() const {
        FieldSpec f = *this;
        f.skip = [](const R& r) { return r.*M == T{}; };
        return f;
    }
    constexpr FieldSpec skip_if(bool (*pred)(const R&)) const {
        FieldSpec f = *this;
        f.skip = pred;
        return f;
    }
};

template <auto M>
constexpr FieldSpec<M> field(std::string_view key) {
    return FieldSpec<M>(key);
}

namespace detail {
// The type-independent half of Format<R>.
class FormatBase {
protected:
    FormatBase(std::string_view name, std::size_t fields, std::size_t min_elements);
    Error missing(const Value& object, std::string_view key) const;
    Error duplicate(const Member& m) const;
    Error wrong_length(const Value& array) const;
    Error wrong_type(const Value& v) const { return invalid_type(v, expected_); }
    // Ends the process: a TextViews names a key that is no text field.
    [[noreturn]] void unknown_text(std::string_view key) const;

    std::string expected_;  // "struct R"
    std::size_t fields_ = 0;
    std::size_t min_elements_ = 0;
};

// A record being read straight from the bytes (Format<R>::decode): the
// reader hands each member or element to the field it belongs to.
// The keys of the fields and which of them take what straight from the
// bytes are fixed per target, so the reader asks the target only to read.
class DirectTarget {
public:
    // `keys`: the key of each field, in table order; `plain_keys`: bit i when
    // key i stands in JSON as its bytes (printable ASCII but for " and \),
    // so that a member key written with exactly those bytes is that key;
    // `scalars`: bit i when field i takes a scalar through read_scalar;
    // `items`: bit i when field i takes the scalar elements of a list one by
    // one through read_item. Any other value goes through read_value.
    DirectTarget(std::span<const std::string_view> keys, std::uint64_t plain_keys, std::uint64_t scalars,
                 std::uint64_t items)
        : keys_(keys), plain_keys_(plain_keys), scalars_(scalars), items_(items) {}
    virtual ~DirectTarget() = default;

    std::size_t fields() const { return keys_.size(); }
    std::string_view key(std::size_t field) const { return keys_[field]; }
    bool plain_key(std::size_t field) const { return (plain_keys_ >> field) & 1; }
    bool reads_scalar(std::size_t field) const { return (scalars_ >> field) & 1; }
    bool reads_items(std::size_t field) const { return (items_ >> field) & 1; }
    // The field named `key`, or fields() when the record has none so named;
    // looked for from field `from` on, round to the fields before it.
    std::size_t find(std::string_view key, std::size_t from) const {
        const std::size_t n = keys_.size();
        for (std::size_t k = 0, i = from; k < n; ++k, i = i + 1 == n ? 0 : i + 1) {
            if (keys_[i] == key) return i;
        }
        return n;
    }

    virtual Status read_scalar(std::size_t field, const Scalar& s) = 0;
    // The list of `field` begins: its elements follow through read_item, in
    // order.
    virtual void begin_items(std::size_t field) = 0;
    virtual Status read_item(std::size_t field, const Scalar& s) = 0;
    virtual Status read_value(std::size_t field, const Value& v) = 0;

private:
    std::span<const std::string_view> keys_;
    std::uint64_t plain_keys_;
    std::uint64_t scalars_;
    std::uint64_t items_;
};

// Whether `key` stands in JSON as its own bytes: printable ASCII other
// than the quote and the backslash.
constexpr bool is_plain_key(std::string_view key) {
    return std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
}

// What a direct read met: the form, and the fields given (object form) or
// the number of elements (array form).
struct DirectRead {
    bool array = false;
    std::uint64_t seen = 0;     // bit i: field i was given
    std::size_t elements = 0;
};

// Reads one document, an object or an array, into `target`; none when
// anything fails on the way (the syntax, a field, a known key given twice).
// Whether required fields are there, or the array has the right length, is
// left to the caller.
std::optional<DirectRead> read_direct(std::string_view bytes, DirectTarget& target);
}  // namespace detail

// The field table of a record R (see the top of this file).
template <class R>
class Format : detail::FormatBase {
public:
    // At most 64 fields.
    Format(std::string_view name, std::initializer_list<Field<R>> fields)
        : FormatBase(name, fields.size(), min_elements(fields)), table_(fields) {
        for (std::size_t i = 0; i < table_.size(); ++i) {
            const std::uint64_t bit = std::uint64_t{1} << i;
            keys_.push_back(table_[i].key);
            if (detail::is_plain_key(table_[i].key)) plain_keys_ |= bit;
            if (table_[i].read_scalar != nullptr) reads_scalar_ |= bit;
            if (table_[i].check_scalar != nullptr) checks_scalar_ |= bit;
            if (table_[i].read_item != nullptr) reads_items_ |= bit;
            if (table_[i].check_item != nullptr) checks_items_ |= bit;
        }
    }

    Status read(const Value& v, R& out) const {
        R r{};
        if (v.kind == Kind::Object) {
            std::uint64_t seen = 0;  // bit i: field i was given
            for (const Member& m : v.members) {
                std::size_t i = index_of(m.key);
                if (i == table_.size()) continue;
                if (seen & (std::uint64_t{1} << i)) return std::unexpected(duplicate(m));
                seen |= std::uint64_t{1} << i;
                if (auto st = table_[i].read(m.value, r); !st) return st;
            }
            for (std::size_t i = 0; i < table_.size(); ++i) {
                if (table_[i].is_required && !(seen & (std::uint64_t{1} << i))) {
                    return std::unexpected(missing(v, table_[i].key));
                }
            }
        } else if (v.kind == Kind::Array) {
            std::size_t n = std::min(v.items.size(), table_.size());
            for (std::size_t i = 0; i < n; ++i) {
                if (auto st = table_[i].read(v.items[i], r); !st) return st;
            }
            if (v.items.size() < min_elements_ || v.items.size() > table_.size()) {
                return std::unexpected(wrong_length(v));
            }
        } else {
            return std::unexpected(wrong_type(v));
        }
        out = std::move(r);
        return {};
    }

    // A whole document read as R: straight from the bytes when it reads,
    // otherwise through parse and read, which give the failure.
    Result<R> decode(std::string_view bytes) const {
        R r{};
        if (auto st = decode_into(bytes, r); !st) return std::unexpected(std::move(st.error()));
        return r;
    }

    // decode's reading into `out`, which must hold a value-initialised R
    // (R{}), for callers that keep records in place: on success `out` holds
    // the record decode gives; on failure decode's failure, and `out` holds
    // R{} again.
    Status decode_into(std::string_view bytes, R& out) const {
        Direct direct(*this, out);
        if (auto got = detail::read_direct(bytes, direct); got && complete(*got)) return {};
        out = R{};
        auto v = parse(bytes);
        if (!v) return std::unexpected(std::move(v.error()));
        return read(*v, out);
    }

    // The texts `out` names, read from a whole document with exactly the
    // outcome of decode: the same failure where decode fails; where it
    // succeeds, each text as decode would give it (a text field left out
    // takes its default). Every other field is checked as decode checks it
    // and dropped, without building a value for it. Every key of `out` must
    // be a text field (std::string) of R.
    Status decode_texts(std::string_view bytes, TextViews& out) const {
        resolve(out);
        Selective selective(*this, out, bytes);
        if (auto got = detail::read_direct(bytes, selective); got && complete(*got)) {
            for (std::size_t k = 0; k < out.size(); ++k) {
                const std::size_t i = out.fields_[k];
                if (got->array ? i >= got->elements : !(got->seen & (std::uint64_t{1} << i))) {
                    out.views_[k] = *table_[i].text(defaults());
                }
            }
            return {};
        }
        // Not read straight from the bytes: decode gives the outcome.
        auto r = decode(bytes);
        if (!r) return std::unexpected(std::move(r.error()));
        for (std::size_t k = 0; k < out.size(); ++k) out.set(k, *table_[out.fields_[k]].text(*r), {});
        return {};
    }

    void write(std::string& out, const R& r) const {
        out += '{';
        bool first = true;
        for (const Field<R>& f : table_) {
            if (f.skip && f.skip(r)) continue;
            if (!first) out += ',';
            first = false;
            write_string(out, f.key);
            out += ':';
            f.write(out, r);
        }
        out += '}';
    }

private:
    static std::size_t min_elements(std::initializer_list<Field<R>> fields) {
        std::size_t n = 0, i = 0;
        for (const Field<R>& f : fields) {
            ++i;
            if (f.is_required) n = i;
        }
        return n;
    }
    std::size_t index_of(std::string_view key) const {
        std::size_t i = 0;
        while (i < table_.size() && table_[i].key != key) ++i;
        return i;
    }
    static const R& defaults() {
        static const R r{};
        return r;
    }
    // Works out the field of each key of `views` (once per TextViews).
    void resolve(TextViews& views) const {
        if (views.resolved_for_ == this) return;
        for (std::size_t k = 0; k < views.size(); ++k) {
            const std::size_t i = index_of(views.key(k));
            if (i == table_.size() || table_[i].text == nullptr) unknown_text(views.key(k));
            views.fields_[k] = i;
        }
        views.resolved_for_ = this;
    }
    bool complete(const detail::DirectRead& got) const {
        if (got.array) return got.elements >= min_elements_ && got.elements <= table_.size();
        for (std::size_t i = 0; i < table_.size(); ++i) {
            if (table_[i].is_required && !(got.seen & (std::uint64_t{1} << i))) return false;
        }
        return true;
    }

    class Direct final : public detail::DirectTarget {
    public:
        Direct(const Format& format, R& r)
            : DirectTarget(format.keys_, format.plain_keys_, format.reads_scalar_, format.reads_items_),
              table_(format.table_),
              r_(r) {}
        Status read_scalar(std::size_t field, const Scalar& s) override { return table_[field].read_scalar(s, r_); }
        void begin_items(std::size_t field) override { table_[field].clear_items(r_); }
        Status read_item(std::size_t field, const Scalar& s) override { return table_[field].read_item(s, r_); }
        Status read_value(std::size_t field, const Value& v) override { return table_[field].read(v, r_); }

    private:
        const std::vector<Field<R>>& table_;
        R& r_;
    };

    // decode_texts' reading: the chosen texts into the views, every other
    // field checked only.
    class Selective final : public detail::DirectTarget {
    public:
        Selective(const Format& format, TextViews& out, std::string_view input)
            : DirectTarget(format.keys_, format.plain_keys_, format.checks_scalar_, format.checks_items_),
              table_(format.table_),
              out_(out),
              input_(input) {}
        Status read_scalar(std::size_t field, const Scalar& s) override {
            if (auto st = table_[field].check_scalar(s); !st) return st;
            for (std::size_t k = 0; k < out_.size(); ++k) {
                if (out_.fields_[k] == field) out_.set(k, s.text, input_);
            }
            return {};
        }
        void begin_items(std::size_t) override {}
        Status read_item(std::size_t field, const Scalar& s) override { return table_[field].check_item(s); }
        Status read_value(std::size_t field, const Value& v) override { return table_[field].check(v); }

    private:
        const std::vector<Field<R>>& table_;
        TextViews& out_;
        std::string_view input_;
    };

    std::vector<Field<R>> table_;
    std::vector<std::string_view> keys_;  // of table_, in order
    std::uint64_t plain_keys_ = 0;        // bit i: key i stands in JSON as its bytes
    // Bit i: field i has read_scalar, check_scalar, read_item, check_item.
    std::uint64_t reads_scalar_ = 0;
    std::uint64_t checks_scalar_ = 0;
    std::uint64_t reads_items_ = 0;
    std::uint64_t checks_items_ = 0;
};

template <class R>
concept FormattedRecord = requires {
    { R::json_format() } -> std::same_as<const Format<R>&>;
};

template <FormattedRecord R>
struct Codec<R> {
    static Status read(const Value& v, R& out) { return R::json_format().read(v, out); }
    static void write(std::string& out, const R& r) { R::json_format().write(out, r); }
};

// ---- Whole documents ---------------------------------------------------------

// Bytes to a T as through parse (duplicates seen by the record readers); a
// record is read straight from the bytes (Format<R>::decode).
template <class T>
Result<T> decode(std::string_view bytes) {
    if constexpr (FormattedRecord<T>) {
        return T::json_format().decode(bytes);
    } else {
        auto v = parse(bytes);
        if (!v) return std::unexpected(std::move(v.error()));
        return read<T>(*v);
    }
}

// Bytes to a T through parse_tree (in each object the last value of a key wins).
template <class T>
Result<T> decode_tree(std::string_view bytes) {
    auto v = parse_tree(bytes);
    if (!v) return std::unexpected(std::move(v.error()));
    return read<T>(*v);
}

// A T as compact JSON.
template <class T>
std::string encode(const T& v) {
    std::string out;
    Codec<T>::write(out, v);
    return out;
}

// Succeeds when an encoded document is valid UTF-8. The writer copies texts as
// they are, so a text that is not UTF-8 gives a document that no reader
// accepts; that fails with "a text of the record is not valid UTF-8".
Status check_encoded(std::string_view json);

// A T as compact JSON, or the failure of check_encoded: for writers that store
// what they encode.
template <class T>
Result<std::string> encode_checked(const T& v) {
    std::string out = encode(v);
    if (auto st = check_encoded(out); !st) return std::unexpected(std::move(st.error()));
    return out;
}

}  // namespace korvel::json
