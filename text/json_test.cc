/*
 * Exercises the JSON reader, the string and integer writers, the scalar codecs and the
 * table-driven record formats, mostly through case tables checked in loops. Syntax tests pin the
 * exact failure reason for each malformed input, and the string scanner is probed by inserting one
 * troublesome byte at every offset of a long string. Writer tests read each output back, so
 * escaping never changes the text. The record tests share the Colour enum and the Sample, Flat and
 * Lists formats. They check that decode and decode_texts give exactly what a full parse followed
 * by read gives, on each seed and on every one-byte mutation of it.
 */
#include "text/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "text/json_testing.h"

namespace korvel::json {
namespace {

// ---- Syntax -------------------------------------------------------------------

struct SyntaxCase {
    // The whole document handed to parse; anything after the one value must make it fail.
    std::string input;
    // Whether parse must succeed.
    bool ok;
    std::string reason;  // when !ok; empty: any reason
};

TEST(JsonParse, AcceptsExactlyOneValue) {
    // White space is only space, tab, CR and LF, so form feed and vertical tab are refused as the
    // start of a value. A number is only checked against the grammar, so an exponent far out of
    // range or an integer above u64 still reads. Lone or unpaired surrogate escapes fail with an
    // unpinned reason.
    const SyntaxCase cases[] = {
        {"{}", true, ""},
        {" \t\r\n[1, 2 ,{\"a\" : null}]\n ", true, ""},
        {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", true, ""},
        {"-0", true, ""},
        {"1E400", true, ""},  // kept as a lexeme; fields decide
        {"18446744073709551616", true, ""},
        {"", false, "EOF while parsing a value"},
        {"   ", false, "EOF while parsing a value"},
        {"{\"a\":1} x", false, "trailing characters"},
        {"{} {}", false, "trailing characters"},
        {"\xef\xbb\xbf{}", false, "expected value"},  // a byte-order mark is not white space
        {"\f{}", false, "expected value"},
        {"\v{}", false, "expected value"},
        {"[1,]", false, "trailing comma"},
        {"{\"a\":1,}", false, "trailing comma"},
        {"{a:1}", false, "key must be a string"},
        {"{\"a\" 1}", false, "expected `:`"},
        {"[1 2]", false, "expected `,` or `]`"},
        {"01", false, "invalid number"},
        {"1.", false, "EOF while parsing a value"},
        {"1.e3", false, "invalid number"},
        {"-", false, "EOF while parsing a value"},
        {"+1", false, "expected value"},
        {"nul", false, "expected ident"},
        {"\"abc", false, "EOF while parsing a string"},
        {"\"a\tb\"", false, "control character (\\u0000-\\u001F) found while parsing a string"},
        {"\"\\x\"", false, "invalid escape"},
        {"\"\\ud800\"", false, ""},
        {"\"\\udc00\"", false, ""},
        {"\"\\ud800\\u0041\"", false, ""},
        {"\"\xff\"", false, "invalid unicode code point"},
        {"\"\xed\xa0\x80\"", false, "invalid unicode code point"},
        {"\"\xc0\xaf\"", false, "invalid unicode code point"},
        {"[\"x\", {\"unknown\": \"\xff\"}]", false, "invalid unicode code point"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.input);
        EXPECT_EQ(v.has_value(), c.ok) << c.input;
        // The reason is compared only when parse really failed, because a case that wrongly
        // succeeds has already been reported above and holds no error to read.
        if (!c.ok && !v && !c.reason.empty()) {
            EXPECT_EQ(v.error().reason, c.reason) << c.input;
        }
    }
}

TEST(JsonParse, DecodesStringsAndKeepsNumberLexemes) {
    auto v = parse(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", -12.50e+3])");
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_EQ(v->items.size(), 3u);
    EXPECT_EQ(v->items[0].text, "a\"\\/\b\f\n\r\t");
    EXPECT_EQ(v->items[1].text, "\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(v->items[2].kind, Kind::Number);
    EXPECT_EQ(v->items[2].text, "-12.50e+3");
}

TEST(JsonParse, LongStringsEndTheirPlainRunAtEveryByteThatEndsIt) {
    // Strings are scanned several bytes at a time: a byte that ends the plain
    // run counts wherever it stands, and non-ASCII bytes are checked wherever
    // they stand, in values and in keys alike.
    const std::string base(40, 'a');
    const std::string control = "control character (\\u0000-\\u001F) found while parsing a string";
    struct Case {
        std::string put;
        std::string reason;      // as a value; empty: it reads, holding what was put
        std::string key_reason;  // as a key
    };
    // A quote ends the string early. As a value the leftover `aaa"` is trailing characters; as a
    // key the reader then wants a colon. DEL, `~` and a valid two-byte sequence are plain bytes
    // and read back unchanged.
    const Case cases[] = {
        {"\n", control, control},
        {std::string(1, '\x1f'), control, control},
        {std::string(1, '\0'), control, control},
        {"\"", "trailing characters", "expected `:`"},
        {"\\q", "invalid escape", "invalid escape"},
        {"\x80", "invalid unicode code point", "invalid unicode code point"},
        {"\xff", "invalid unicode code point", "invalid unicode code point"},
        {"\xc3\xa9", "", ""},
        {" ~\x7f", "", ""},
    };
    for (const Case& c : cases) {
        for (std::size_t at = 0; at <= base.size(); ++at) {
            // With at = 0 the piece comes first; with at = 40 it comes just before the closing
            // quote.
            const std::string text = base.substr(0, at) + c.put + base.substr(at);
            auto value = parse("\"" + text + "\"");
            // The same text as the only key of an object, since keys are scanned by the same
            // string path and must fail with the reason in the key column.
            auto key = parse("{\"" + text + "\":1}");
            if (c.reason.empty()) {
                // ASSERT stops at the first failing offset, so one fault does not repeat for every
                // later offset.
                ASSERT_TRUE(value && key) << at;
                EXPECT_EQ(value->text, text) << at;
                EXPECT_EQ(key->members.at(0).key, text) << at;
            } else {
                ASSERT_FALSE(value) << c.put << " at " << at;
                ASSERT_FALSE(key) << c.put << " at " << at;
                EXPECT_EQ(value.error().reason, c.reason) << at;
                EXPECT_EQ(key.error().reason, c.key_reason) << at;
            }
        }
    }
}

TEST(JsonParse, DepthIsBounded) {
    // n opening brackets then n closing ones, so the value is nested n levels deep.
    auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    // Exactly kMaxDepth levels read, and one more is refused with its own reason.
    EXPECT_TRUE(parse(nested(kMaxDepth)));
    auto deep = parse(nested(kMaxDepth + 1));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().reason, "recursion limit exceeded");
    // A hostile value far beyond the limit fails the same way instead of exhausting the stack.
    EXPECT_FALSE(parse(std::string(1000000, '[')));
    EXPECT_FALSE(parse_tree(std::string(500000, '{')));
    // kMaxDepth + 1 objects, each holding the next under key "a" and the innermost holding 1, so
    // the tree reader meets the same depth bound through objects.
    std::string objects;
    for (int i = 0; i < kMaxDepth + 1; ++i) objects += "{\"a\":";
    EXPECT_FALSE(parse_tree(objects + "1" + std::string(kMaxDepth + 1, '}')));
}

TEST(JsonParse, ErrorPositionsCountLinesAndColumns) {
    auto v = parse("{\n  \"a\": tru }");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "expected ident at line 2 column 11");
    // An Error with an empty position gives its bare reason, with no " at line" suffix.
    EXPECT_EQ((Error{"x", {}}).message(), "x");
}

TEST(JsonParse, ObjectsKeepDuplicatesUnlessReadAsATree) {
    const std::string doc = R"({"a":1,"b":{"c":1,"c":"x"},"a":[2]})";
    auto all = parse(doc);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->members.size(), 3u);
    EXPECT_EQ(all->members[1].value.members.size(), 2u);
    // find answers with the last member of that key, here the array.
    EXPECT_EQ(all->find("a")->kind, Kind::Array);

    auto tree = parse_tree(doc);
    ASSERT_TRUE(tree);
    // The tree keeps each key once, at the place of its last occurrence. "b" therefore comes
    // before "a", because the second "a" stands after "b".
    ASSERT_EQ(tree->members.size(), 2u);
    EXPECT_EQ(tree->members[0].key, "b");
    EXPECT_EQ(tree->members[1].key, "a");
    EXPECT_EQ(tree->members[1].value.kind, Kind::Array);
    ASSERT_EQ(tree->members[0].value.members.size(), 1u);
    // In the nested object the later "c" wins, so its value is the string "x".
    EXPECT_EQ(tree->members[0].value.members[0].value.text, "x");
}

// ---- Writer -------------------------------------------------------------------

TEST(JsonWrite, EscapesExactlyTheRecordRules) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain/text\x7f", "\"plain/text\x7f\""},
        {"q\"b\\", R"("q\"b\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
        {"\xc3\xa9\xe2\x80\xa8", "\"\xc3\xa9\xe2\x80\xa8\""},  // non-ASCII and U+2028 as their bytes
    };
    for (const auto& c : cases) {
        std::string out;
        write_string(out, c.in);
        EXPECT_EQ(out, c.out);
        // What the writer produces reads back to the same text.
        auto back = read<std::string>(*parse(out));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c.in);
    }
    // Both integer writers append to what the string already holds, as the comma between them
    // shows; the extremes of each type are written in full.
    std::string n;
    write_u64(n, 18446744073709551615u);
    n += ',';
    write_i64(n, INT64_MIN);
    EXPECT_EQ(n, "18446744073709551615,-9223372036854775808");
}

TEST(JsonWrite, ReportEscapesTerminalControlsAsTheSameValue) {
    struct Case {
        std::string in, out;
    };
    // Report mode also escapes DEL, C1 controls, bidi, zero-width, byte-order-mark and separator
    // characters, non-ASCII blanks and default-ignorables. Ordinary non-ASCII characters and emoji
    // stay as bytes. Escapes above U+FFFF are written as surrogate pairs.
    const Case cases[] = {
        {"plain/text \xc3\xa9 \xe2\x80\x94", "\"plain/text \xc3\xa9 \xe2\x80\x94\""},
        {"q\"b\\\r\n\t", R"("q\"b\\\r\n\t")"},
        {"del\x7f c1\xc2\x85\xc2\x9b", R"("del\u007f c1\u0085\u009b")"},
        {"bidi\xe2\x80\xae zw\xe2\x80\x8b\xef\xbb\xbf ls\xe2\x80\xa8", R"("bidi\u202e zw\u200b\ufeff ls\u2028")"},
        {"tag\xf3\xa0\x81\x81 \xf0\x9f\x98\x80", "\"tag\\udb40\\udc41 \xf0\x9f\x98\x80\""},  // above U+FFFF
        // Blanks other than U+0020 and default-ignorable characters.
        {"c\xcd\x8f"
         "a nb\xc2\xa0sp\xe3\x80\x80 h\xe3\x85\xa4 vs\xef\xb8\x8f\xf3\xa0\x84\x80",
         R"("c\u034fa nb\u00a0sp\u3000 h\u3164 vs\ufe0f\udb40\udd00")"},
    };
    for (const auto& c : cases) {
        std::string out;
        write_string(out, c.in, Escapes::Report);
        EXPECT_EQ(out, c.out);
        // Each report still reads back to the exact input, so Report escapes change only how the
        // text looks.
        auto back = read<std::string>(*parse(out));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c.in);
    }
    // Ill-formed UTF-8 cannot be a JSON value; a report shows where it was.
    std::string out;
    write_string(out,
                 "a\xff"
                 "b",
                 Escapes::Report);
    // The bad byte becomes a replacement-character escape, so this output reads back as different
    // text and is not checked on reading.
    EXPECT_EQ(out, R"("a\ufffdb")");
}

// ---- Scalar codecs ---------------------------------------------------------------

struct ScalarCase {
    // The document read; each optional column holds the decimal text that should come out, or
    // none.
    std::string json;
    std::optional<std::string> u64, u32, i64;  // the value read, or none when refused
};

TEST(JsonCodec, IntegersOnlyFromIntegerLexemesInRange) {
    // Only plain integer lexemes read, never with a fraction or exponent, and only when in range
    // for the type. `-0` is refused by every type, and 20-digit values above the u64 maximum are
    // refused without wrapping.
    const ScalarCase cases[] = {
        {"0", "0", "0", "0"},
        {"4294967295", "4294967295", "4294967295", "4294967295"},
        {"4294967296", "4294967296", std::nullopt, "4294967296"},
        {"9223372036854775807", "9223372036854775807", std::nullopt, "9223372036854775807"},
        {"9223372036854775808", "9223372036854775808", std::nullopt, std::nullopt},
        {"18446744073709551615", "18446744073709551615", std::nullopt, std::nullopt},
        {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt, "-1"},
        {"-9223372036854775808", std::nullopt, std::nullopt, "-9223372036854775808"},
        {"-9223372036854775809", std::nullopt, std::nullopt, std::nullopt},
        {"-0", std::nullopt, std::nullopt, std::nullopt},
        {"10000000000000000000", "10000000000000000000", std::nullopt, std::nullopt},
        {"99999999999999999999", std::nullopt, std::nullopt, std::nullopt},
        {"184467440737095516150", std::nullopt, std::nullopt, std::nullopt},
        {"-9223372036854775807", std::nullopt, std::nullopt, "-9223372036854775807"},
        {"-18446744073709551615", std::nullopt, std::nullopt, std::nullopt},
        {"-18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
        {"-1.0", std::nullopt, std::nullopt, std::nullopt},
        {"0e0", std::nullopt, std::nullopt, std::nullopt},
        {"12E-1", std::nullopt, std::nullopt, std::nullopt},
        {"1.0", std::nullopt, std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt, std::nullopt},
        {"\"1\"", std::nullopt, std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt, std::nullopt},
    };
    // Turns any integer read result into decimal text or none, so one table column can compare
    // results of all three types.
    auto shown = [](auto r) -> std::optional<std::string> {
        if (!r) return std::nullopt;
        return std::to_string(*r);
    };
    for (const auto& c : cases) {
        auto v = parse(c.json);
        ASSERT_TRUE(v) << c.json;
        EXPECT_EQ(shown(read<std::uint64_t>(*v)), c.u64) << c.json;
        EXPECT_EQ(shown(read<std::uint32_t>(*v)), c.u32) << c.json;
        EXPECT_EQ(shown(read<std::int64_t>(*v)), c.i64) << c.json;
    }
}

TEST(JsonCodec, TypeErrorsNameWhatWasFoundAndExpected) {
    struct Case {
        std::string json, reason;
    };
    // Values are named by kind: integers, floats and booleans in backticks, strings in double
    // quotes, arrays as sequence and objects as map. A negative number is an invalid value rather
    // than an invalid type, since it has the right kind but is out of range.
    const Case cases[] = {
        {"-1", "invalid value: integer `-1`, expected u64"},
        {"1.5", "invalid type: floating point `1.5`, expected u64"},
        {"\"7\"", "invalid type: string \"7\", expected u64"},
        {"null", "invalid type: null, expected u64"},
        {"[]", "invalid type: sequence, expected u64"},
        {"{}", "invalid type: map, expected u64"},
        {"false", "invalid type: boolean `false`, expected u64"},
    };
    for (const auto& c : cases) {
        auto r = read<std::uint64_t>(*parse(c.json));
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().reason, c.reason);
    }
}

// ---- A record with every kind of field ---------------------------------------------

enum class Colour { Red, DarkBlue };
// The names the tests expect for Red and DarkBlue, in declaration order.
constexpr std::string_view kColourNames[] = {"red", "dark_blue"};
// Found by argument type. "Colour" appears in messages such as "expected enum Colour", and the
// names appear in "expected `red` or `dark_blue`".
constexpr EnumNames json_enum(Colour) { return {"Colour", kColourNames}; }

// Both fields are required, and their table order gives the array form `["x",1]`.
struct Inner {
    std::string name;
    std::uint64_t at = 0;
    // A function-local static, so the table is built once, on first use, and every later call
    // shares it.
    static const Format<Inner>& json_format() {
        static const Format<Inner> f("Inner", {
                                                  field<&Inner::name>("name").required(),
                                                  field<&Inner::at>("at").required(),
                                              });
        return f;
    }
    // Defaulted equality lets the tests compare whole records.
    bool operator==(const Inner&) const = default;
};

// The fields cover each table rule: optional, required, skipped when empty, skipped when equal to
// the default, and a default other than zero.
struct Sample {
    std::string id;
    std::string owner;
    std::vector<std::string> tags;
    std::string note;
    std::optional<Inner> inner;
    Colour colour = Colour::Red;
    std::uint32_t count = 7;  // a default other than zero
    std::optional<Colour> mark;
    static const Format<Sample>& json_format() {
        static const Format<Sample> f("Sample", {
                                                    field<&Sample::id>("id"),
                                                    field<&Sample::owner>("owner").required(),
                                                    field<&Sample::tags>("tags"),
                                                    field<&Sample::note>("note").skip_if_empty(),
                                                    field<&Sample::inner>("inner").skip_if_empty(),
                                                    field<&Sample::colour>("colour").skip_if_default(),
                                                    field<&Sample::count>("count"),
                                                    field<&Sample::mark>("mark").skip_if_empty(),
                                                });
        return f;
    }
    bool operator==(const Sample&) const = default;
};

TEST(JsonRecord, ReadsAndWritesInTableOrder) {
    // Each case gives the input, the text expected from writing what was read (empty when reading
    // must fail), and the failure reason. Writing follows table order whatever the input order.
    // tags and count have no skip rule, so they are always written.
    expect_round_trips<Sample>({
        // Absent fields take their defaults; defaulted fields are skipped as the table says.
        {R"({"owner":"o"})", R"({"id":"","owner":"o","tags":[],"count":7})", ""},
        {R"( {"count":1,"owner":"o","id":"i"} )", R"({"id":"i","owner":"o","tags":[],"count":1})", ""},
        {R"({"id":"i","owner":"o","tags":["a","b"],"note":"n","inner":{"name":"x","at":5},"colour":"dark_blue","count":0,"mark":"red"})",
         R"({"id":"i","owner":"o","tags":["a","b"],"note":"n","inner":{"name":"x","at":5},"colour":"dark_blue","count":0,"mark":"red"})",
         ""},
        // Unknown members are skipped whatever they hold, and dropped on the next write.
        {R"({"owner":"o","x":{"deep":[1,{"y":null}]},"x":1e999,"z":-0})", R"({"id":"","owner":"o","tags":[],"count":7})",
         ""},
        // Null reads as none for optional fields, and as an error elsewhere.
        {R"({"owner":"o","inner":null,"mark":null})", R"({"id":"","owner":"o","tags":[],"count":7})", ""},
        {R"({"owner":null})", "", "invalid type: null, expected a string"},
        {R"({"owner":"o","tags":null})", "", "invalid type: null, expected a sequence"},
        {R"({"owner":"o","tags":["a",1]})", "", "invalid type: integer `1`, expected a string"},
        // Unit variants: by name or as a one-member object holding null.
        {R"({"owner":"o","colour":{"dark_blue":null}})", R"({"id":"","owner":"o","tags":[],"colour":"dark_blue","count":7})",
         ""},
        {R"({"owner":"o","colour":"Red"})", "", "unknown variant `Red`, expected `red` or `dark_blue`"},
        {R"({"owner":"o","colour":{"red":1}})", "", "invalid type: integer `1`, expected unit variant"},
        {R"({"owner":"o","colour":{"red":null,"dark_blue":null}})", "", "invalid type: map, expected enum Colour"},
        {R"({"owner":"o","colour":{}})", "", "invalid type: map, expected enum Colour"},
        {R"({"owner":"o","colour":0})", "", "invalid type: integer `0`, expected enum Colour"},
        // Duplicates of known keys fail whatever the values; missing fields in table order.
        {R"({"owner":"o","tags":[],"tags":[]})", "", "duplicate field `tags`"},
        {R"({"owner":"o","owner":"o"})", "", "duplicate field `owner`"},
        {R"({"id":"i"})", "", "missing field `owner`"},
        {R"({"owner":"o","inner":{"at":1}})", "", "missing field `name`"},
        {R"({"owner":"o","count":4294967296})", "", "invalid value: integer `4294967296`, expected u32"},
        // Array form: up to the last required field, trailing fields defaulted, no extra element.
        {R"(["i","o"])", R"({"id":"i","owner":"o","tags":[],"count":7})", ""},
        {R"(["i","o",["t"],"n",["x",1],"dark_blue",3,"red"])",
         R"({"id":"i","owner":"o","tags":["t"],"note":"n","inner":{"name":"x","at":1},"colour":"dark_blue","count":3,"mark":"red"})",
         ""},
        {R"(["i"])", "", "invalid length 1, expected struct Sample with 8 elements"},
        {R"([])", "", "invalid length 0, expected struct Sample with 8 elements"},
        {R"(["i","o",[],"",null,"red",3,null,0])", "", "invalid length 9, expected struct Sample with 8 elements"},
        {R"(["i",1])", "", "invalid type: integer `1`, expected a string"},
        // Other values.
        {R"("o")", "", "invalid type: string \"o\", expected struct Sample"},
        {R"(null)", "", "invalid type: null, expected struct Sample"},
    });
}

TEST(JsonRecord, ErrorsCarryPositions) {
    auto dup = decode<Sample>("{\"owner\":\"o\",\n\"owner\":\"p\"}");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "duplicate field `owner` at line 2 column 7");
    auto missing = decode<Sample>(R"({"id":"i"})");
    ASSERT_FALSE(missing);
    // A missing field is reported at the object's closing brace, column 10 of `{"id":"i"}`.
    EXPECT_EQ(missing.error().message(), "missing field `owner` at line 1 column 10");
}

// ---- Records read straight from the bytes ---------------------------------------------

// A record of scalar fields only: decode reads it without building a tree.
struct Flat {
    std::string text;
    std::uint64_t big = 0;
    std::uint32_t small = 0;
    // Read under the key "signed", not under the member name.
    std::int64_t signed_number = 0;
    // Null reads as none, and an absent key leaves it empty.
    std::optional<std::int64_t> maybe;
    bool flag = false;
    Colour colour = Colour::Red;
    std::optional<Colour> mark;
    static const Format<Flat>& json_format() {
        static const Format<Flat> f("Flat", {
                                                field<&Flat::text>("text").required(),
                                                field<&Flat::big>("big").required(),
                                                field<&Flat::small>("small"),
                                                field<&Flat::signed_number>("signed").required(),
                                                field<&Flat::maybe>("maybe"),
                                                field<&Flat::flag>("flag"),
                                                field<&Flat::colour>("colour"),
                                                field<&Flat::mark>("mark"),
                                            });
        return f;
    }
    bool operator==(const Flat&) const = default;
};

template <class T>
Result<T> through_the_tree(std::string_view bytes) {
    auto v = parse(bytes);
    if (!v) return std::unexpected(std::move(v.error()));
    return read<T>(*v);
}

// decode<T> must give exactly what parse followed by read gives: the same
// record, or the same failure at the same place. Checked on each seed and on
// every truncation, deletion and replacement of one of its bytes.
template <class T>
void expect_decode_as_through_the_tree(const std::vector<std::string>& seeds) {
    // Seeds are checked as given, followed by their mutations.
    std::vector<std::string> inputs = seeds;
    // Nineteen replacement bytes. Each byte of a seed thus yields one truncation, one deletion and
    // nineteen replacements, so a 10-byte seed adds 210 inputs.
    const std::string replacements = " 0-+\"\\{}[],:.enx\x80\xff\n";
    for (const std::string& seed : seeds) {
        for (std::size_t i = 0; i < seed.size(); ++i) {
            // The prefix of length i. With i = 0 the input is empty.
            inputs.push_back(seed.substr(0, i));
            // The seed without its byte i.
            inputs.push_back(seed.substr(0, i) + seed.substr(i + 1));
            for (char c : replacements) {
                std::string changed = seed;
                changed[i] = c;
                inputs.push_back(changed);
            }
        }
    }
    for (const std::string& input : inputs) {
        auto direct = decode<T>(input);
        auto tree = through_the_tree<T>(input);
        // Both paths must agree on success before their results can be compared.
        ASSERT_EQ(direct.has_value(), tree.has_value()) << input;
        if (direct) {
            ASSERT_EQ(*direct, *tree) << input;
        } else {
            // Messages include the position, so both paths must fail at the same place as well as
            // for the same reason.
            ASSERT_EQ(direct.error().message(), tree.error().message()) << input;
        }
    }
}

// Lists of scalars are read element by element straight from the bytes; a
// key that does not stand in JSON as its bytes is always found by its
// decoded text.
struct Lists {
    std::vector<std::string> names;
    std::vector<std::uint32_t> counts;
    std::vector<Colour> colours;  // an element may also be {"red":null}
    std::string odd;              // its key holds a non-ASCII letter and a quote
    std::optional<std::vector<std::string>> maybe;
    std::vector<std::uint64_t> given{7, 8};  // a default that a list read replaces
    static const Format<Lists>& json_format() {
        static const Format<Lists> f("Lists", {
                                                  field<&Lists::names>("names").required(),
                                                  field<&Lists::counts>("counts"),
                                                  field<&Lists::colours>("colours"),
                                                  field<&Lists::odd>("na\xc3\xafve\"q"),
                                                  field<&Lists::maybe>("maybe"),
                                                  field<&Lists::given>("given"),
                                              });
        return f;
    }
    bool operator==(const Lists&) const = default;
};

TEST(JsonRecord, DecodeReadsAsThroughTheTree) {
    // Flat seeds cover type extremes, nulls, spaced-out and unknown members, escaped and raw
    // UTF-8, full and short array forms, a repeated key, and numbers that are out of range or not
    // integers.
    expect_decode_as_through_the_tree<Flat>({
        R"({"text":"t","big":18446744073709551615,"small":4294967295,"signed":-9223372036854775808,)"
        R"("maybe":9223372036854775807,"flag":true,"colour":"dark_blue","mark":"red"})",
        R"({"text":"","big":0,"small":0,"signed":0,"maybe":null,"flag":false,"colour":"red","mark":null})",
        R"( { "signed" : -1 , "big" : 10 , "text" : "\u00e9\ud83d\ude00 \"q\" \\ \n" , "x" : [ {"y":1.5e3} ] } )",
        "{\"text\":\"\xc3\xa9\xe2\x82\xac\",\"big\":1,\"signed\":2,\"colour\":{\"red\":null}}",
        R"(["t",1,2,-3,null,true,"red",null])",
        R"(["t",1,2,-3])",
        R"({"text":"t","big":1,"signed":1,"text":"again"})",
        "{\"text\":\"abcdefgh\xc3\xa9ijklmnop\xe2\x82\xacqrstuvwxyz 0123456789\",\"big\":1,\"signed\":1}",
        // Integers about the nineteen digits read without an overflow check.
        R"({"text":"t","big":9999999999999999999,"small":0,"signed":-9223372036854775809})",
        R"({"text":"t","big":10000000000000000000,"small":4294967296,"signed":9223372036854775808})",
        R"({"text":"t","big":0,"signed":-0,"maybe":-9223372036854775808})",
        R"({"text":"t","big":1.0,"signed":-1e0,"maybe":0.5})",
    });
    // Sample adds nested records, lists and unit variants, and keys that match a table key only
    // after decoding or are a prefix of one.
    expect_decode_as_through_the_tree<Sample>({
        R"({"id":"i","owner":"o","tags":["a","b"],"note":"n","inner":{"name":"x","at":5},"colour":"dark_blue","count":0,"mark":"red"})",
        R"(["i","o",["t"],"n",["x",1],"dark_blue",3,"red"])",
        // Keys out of table order, escaped, or a prefix of another.
        R"({"count":1,"owner":"o","\u0069d":"i","ids":5,"i":2,"tags":[],"id":"again"})",
        R"({"owner":"o","owners":"x","\u006fwner":"p"})",
    });
    expect_decode_as_through_the_tree<Lists>({
        R"({"names":["a","b\n\u00e9"],"counts":[0,4294967295],"colours":["red","dark_blue"],"maybe":["m"]})",
        R"({"names":[ "x" , "y" ],"counts":[ ],"colours":[{"red":null},"dark_blue"],"maybe":null})",
        "{\"na\xc3\xafve\\\"q\":\"o\",\"names\":[],\"na\\u00efve\\\"q\":\"p\"}",
        R"([["a"],[1,2],["red"],"o",[]])",
        R"({"names":["a",["b"]],"counts":[1,-1],"colours":[]})",
        R"({"names":["a",1],"counts":[4294967296],"colours":["blue"]})",
        R"({"names":[null],"counts":[1.5],"colours":[{"red":1}]})",
        R"({"names":["a",],"counts":[1 2]})",
        R"({"names":"a","counts":{}})",
        R"({"names":[],"given":[1]})",
        R"({"names":[],"given":[]})",
        R"({"names":[]})",
    });
}

// ---- Texts read as views ---------------------------------------------------------------

template <class T>
std::vector<std::string> mutations(const std::vector<std::string>& seeds) {
    std::vector<std::string> inputs = seeds;
    // The same nineteen replacement bytes as above, giving the same set of inputs, with the seeds
    // first.
    const std::string replacements = " 0-+\"\\{}[],:.enx\x80\xff\n";
    for (const std::string& seed : seeds) {
        for (std::size_t i = 0; i < seed.size(); ++i) {
            inputs.push_back(seed.substr(0, i));
            inputs.push_back(seed.substr(0, i) + seed.substr(i + 1));
            for (char c : replacements) {
                std::string changed = seed;
                changed[i] = c;
                inputs.push_back(changed);
            }
        }
    }
    return inputs;
}

// decode_texts must give exactly decode's outcome: the same failure at the
// same place, or the texts the decoded record holds. One TextViews serves
// every input in turn, as it serves the rows of a walk.
template <class T>
void expect_texts_as_decoded(const std::vector<std::string>& seeds, std::initializer_list<std::string_view> keys,
                             std::vector<const std::string* (*)(const T&)> members) {
    // One TextViews for all inputs, so each decode_texts must reset every view and leave nothing
    // from the input before.
    TextViews texts(keys);
    for (const std::string& input : mutations<T>(seeds)) {
        auto record = decode<T>(input);
        // Fills the views in the order of the given keys, not in table order.
        auto read = T::json_format().decode_texts(input, texts);
        ASSERT_EQ(read.has_value(), record.has_value()) << input;
        if (!read) {
            ASSERT_EQ(read.error().message(), record.error().message()) << input;
            continue;
        }
        // keys and members must line up: members[k] gives the member of the decoded record named
        // by the k-th key.
        for (std::size_t k = 0; k < members.size(); ++k) ASSERT_EQ(texts[k], *members[k](*record)) << input;
    }
}

TEST(JsonRecord, TextsReadAsDecodeReadsThem) {
    // The keys are listed out of table order to show that views follow the given key order.
    expect_texts_as_decoded<Sample>(
        {
            R"({"id":"i","owner":"o","tags":["a","b"],"note":"n","inner":{"name":"x","at":5},"colour":"dark_blue","count":0,"mark":"red"})",
            R"(["i","o",["t"],"n",["x",1],"dark_blue",3,"red"])",
            R"({"owner":"\u00e9\"","note":"a\nb","id":"plain"})",
        },
        {"note", "owner", "id"},
        {[](const Sample& r) { return &r.note; }, [](const Sample& r) { return &r.owner; },
         [](const Sample& r) { return &r.id; }});
    expect_texts_as_decoded<Flat>(
        {
            R"({"text":"t","big":18446744073709551615,"small":4294967295,"signed":-9223372036854775808,)"
            R"("maybe":9223372036854775807,"flag":true,"colour":"dark_blue","mark":"red"})",
            R"( { "signed" : -1 , "big" : 10 , "text" : "\u00e9\ud83d\ude00 \"q\" \\ \n" , "x" : [ {"y":1.5e3} ] } )",
            R"(["t",1,2,-3])",
        },
        {"text"}, {[](const Flat& r) { return &r.text; }});
    expect_texts_as_decoded<Lists>(
        {
            R"({"names":["a","b\n\u00e9"],"counts":[0,4294967295],"colours":["red","dark_blue"],"maybe":["m"]})",
            "{\"na\xc3\xafve\\\"q\":\"o\",\"names\":[\"n\"],\"colours\":[{\"red\":null}]}",
            R"([["a"],[1,2],["red"],"o",[]])",
        },
        {"na\xc3\xafve\"q"}, {[](const Lists& r) { return &r.odd; }});
}

TEST(JsonRecord, TextsViewTheInputUnlessEscaped) {
    TextViews texts{"owner", "note", "id"};
    // The note holds a `\t` escape, so its view cannot point into the input.
    const std::string plain = R"({"id":"i1","owner":"someone@example.com","note":"a\tb"})";
    ASSERT_TRUE(Sample::json_format().decode_texts(plain, texts));
    EXPECT_EQ(texts[0], "someone@example.com");
    // Pointer equality shows the view points straight into the input buffer.
    EXPECT_EQ(texts[0].data(), plain.data() + plain.find("someone"));  // no copy
    // The escape is decoded, so this view points to storage held elsewhere, not to the input.
    EXPECT_EQ(texts[1], "a\tb");                                      // decoded
    EXPECT_EQ(texts[2], "i1");

    // The next record: a text left out takes its default, whatever the one
    // before held; an array cut short likewise.
    const std::string next = R"({"owner":"\u0041"})";
    ASSERT_TRUE(Sample::json_format().decode_texts(next, texts));
    EXPECT_EQ(texts[0], "A");
    EXPECT_EQ(texts[1], "");
    EXPECT_EQ(texts[2], "");
    // The array form follows table order, so element 0 is id and element 1 is owner, and texts[0],
    // the owner view, gets "y".
    ASSERT_TRUE(Sample::json_format().decode_texts(R"(["x","y"])", texts));
    EXPECT_EQ(texts[0], "y");
    EXPECT_EQ(texts[1], "");
    EXPECT_EQ(texts[2], "x");

    // A failure is decode's, position included.
    auto failed = Sample::json_format().decode_texts("{\"owner\":\"o\",\n\"count\":-1}", texts);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "invalid value: integer `-1`, expected u32 at line 2 column 10");
}

TEST(JsonRecordDeathTest, TextsNameOnlyTextFields) {
    // Naming a field that is not a string ends the process with this message. EXPECT_DEATH runs
    // the block in a child process.
    EXPECT_DEATH(
        {
            TextViews texts{"count"};
            (void)Sample::json_format().decode_texts("{}", texts);
        },
        "`count` is not a text field");
}

TEST(JsonRecord, TreeModeKeepsTheLastValueOfAKey) {
    // Strict reading refuses the repeated key; the tree drops the earlier value
    // unread, even one of the wrong type, in nested objects too.
    const std::string doc = R"({"owner":5,"owner":"o","inner":{"at":"x","name":"n","at":2},"colour":{"red":null,"red":null}})";
    EXPECT_FALSE(decode<Sample>(doc));
    auto r = decode_tree<Sample>(doc);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->owner, "o");
    // The later `at` wins, so inner holds 2 even though it came after name.
    EXPECT_EQ(r->inner, (Inner{"n", 2}));
    // Here the last value is the one of the wrong type, so tree reading fails too.
    EXPECT_FALSE(decode_tree<Sample>(R"({"owner":"o","owner":5})"));
}

}  // namespace
}  // namespace korvel::json
