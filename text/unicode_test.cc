#include "text/unicode.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace korvel::text {
namespace {

std::string U8(const char8_t* s) {
    return std::string(reinterpret_cast<const char*>(s));
}

TEST(UnicodeSpace, MatchesIcuWhiteSpaceOverEveryCodePoint) {
    int count = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        ASSERT_EQ(is_unicode_space(c), static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c))))
            << "U+" << std::hex << static_cast<uint32_t>(c);
        count += is_unicode_space(c);
    }
    EXPECT_EQ(count, 25);
}

TEST(Trim, DropsUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"   ", ""},
        {"abc", "abc"},
        {" \t\r\n\v\fabc \t", "abc"},
        {"a b", "a b"},
        {U8(u8"\u00a0\u3000x\u2028\u0085"), "x"},
        {U8(u8"\u2000\u200a\u202f\u205f\u1680"), ""},
        // Zero-width space and BOM are not white space.
        {U8(u8"\u200bx\ufeff"), U8(u8"\u200bx\ufeff")},
        // A multi-byte character next to the trimmed space is kept whole.
        {U8(u8" \u00e9t\u00e9 "), U8(u8"\u00e9t\u00e9")},
        {U8(u8"\u20ac\u00a0"), U8(u8"\u20ac")},
        // ASCII and other white space mixed at both ends.
        {U8(u8"\u00a0 \u00a0a b\t\u3000 \u2029"), "a b"},
        {U8(u8" \t\u00e9"), U8(u8"\u00e9")},
        {U8(u8"\u00e9\n"), U8(u8"\u00e9")},
        {"\x7fx\x7f", "\x7fx\x7f"},
    };
    for (const Case& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Utf8, ValidityAndLossyDecodingFollowMaximalSubparts) {
    struct Case {
        std::string bytes;
        bool valid;
        std::string lossy;
    };
    const std::string R = U8(u8"\ufffd");
    const std::vector<Case> cases = {
        {"", true, ""},
        {"plain ascii", true, "plain ascii"},
        {U8(u8"\u00e9\u20ac\U0001F600\U0010FFFF"), true, U8(u8"\u00e9\u20ac\U0001F600\U0010FFFF")},
        // The Unicode standard's Table 3-8 example.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", false, "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        {"\xE0\x80", false, R + R},          // overlong three-byte lead
        {"\xED\xA0\x80", false, R + R + R},  // surrogate
        {"\xF0\x9F\x98", false, R},          // truncated four-byte sequence
        {"\xC0\x80", false, R + R},          // overlong NUL
        {"\xC1\xBF", false, R + R},
        {"\xF4\x90\x80\x80", false, R + R + R + R},  // above U+10FFFF
        {"\xF5\x80", false, R + R},
        {"\xFF", false, R},
        {"\x80", false, R},
        {"a\xC3", false, "a" + R},  // truncated at the end
        {"\xE2\x82"
         "x",
         false, R + "x"},
        {"\xED\x9F\xBF", true, U8(u8"\ud7ff")},
        {"\xEE\x80\x80", true, U8(u8"\ue000")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.lossy;
        EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
        // The checked decoder steps over the same subparts and tells them apart.
        std::string walked;
        bool all_valid = true;
        for (std::size_t pos = 0; pos < c.bytes.size();) {
            const std::optional<char32_t> scalar = next_scalar_checked(c.bytes, pos);
            all_valid = all_valid && scalar.has_value();
            append_utf8(walked, scalar.value_or(0xFFFD));
        }
        EXPECT_EQ(walked, c.lossy);
        EXPECT_EQ(all_valid, c.valid) << c.lossy;
    }
}

// ICU's substitution of maximal subparts is an independent decoder; both must
// agree on random byte strings drawn mostly from the boundary bytes.
TEST(Utf8, LossyDecodingAgreesWithIcu) {
    const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                         0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> len(0, 12), pick(0, sizeof interesting - 1), any(0, 255);
    for (int round = 0; round < 50000; ++round) {
        std::string bytes;
        const int n = len(rng);
        for (int i = 0; i < n; ++i) {
            bytes.push_back(static_cast<char>(round % 4 == 0 ? any(rng) : interesting[pick(rng)]));
        }
        std::u16string u16(bytes.size() + 1, u'\0');
        int32_t u16len = 0;
        UErrorCode err = U_ZERO_ERROR;
        u_strFromUTF8WithSub(reinterpret_cast<UChar*>(u16.data()), static_cast<int32_t>(u16.size()), &u16len,
                             bytes.data(), static_cast<int32_t>(bytes.size()), 0xFFFD, nullptr, &err);
        ASSERT_TRUE(U_SUCCESS(err));
        std::string expected(static_cast<std::size_t>(u16len) * 3 + 1, '\0');
        int32_t u8len = 0;
        err = U_ZERO_ERROR;
        u_strToUTF8(expected.data(), static_cast<int32_t>(expected.size()), &u8len,
                    reinterpret_cast<const UChar*>(u16.data()), u16len, &err);
        ASSERT_TRUE(U_SUCCESS(err));
        expected.resize(static_cast<std::size_t>(u8len));
        ASSERT_EQ(lossy_utf8(bytes), expected) << "round " << round;
        ASSERT_EQ(is_valid_utf8(bytes), expected == bytes) << "round " << round;
    }
}

// The validity check skips ASCII a word at a time: a non-ASCII sequence,
// well-formed or not, must be seen at every byte of a word, at every
// alignment of the text and at every distance from its end. The byte-wise
// lossy decoding is the reference: it changes exactly the ill-formed texts.
TEST(Utf8, ValidityAtEveryPositionAndAlignment) {
    const std::vector<std::string> sequences = {
        "\xC3\xA9",          // U+00E9
        "\xE2\x82\xAC",      // U+20AC
        "\xF0\x9F\x98\x80",  // U+1F600
        "\xC2\x80",          // U+0080, the smallest two-byte value
        "\x80",              // lone continuation byte
        "\xC3",              // lead without its continuation
        "\xE2\x82",          // truncated three-byte sequence
        "\xC0\xAF",          // overlong
        "\xED\xA0\x80",      // surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xFF",              // never in UTF-8
    };
    // A buffer whose views start at every offset from an aligned start.
    const std::string ascii = "The quick brown fox jumps over the lazy dog\x7f\x01 0123456789";
    for (std::size_t shift = 0; shift < 8; ++shift) {
        for (std::size_t len = 0; len <= 24; ++len) {
            const std::string buffer = std::string(shift, '.') + ascii.substr(0, len);
            const std::string_view plain = std::string_view(buffer).substr(shift);
            ASSERT_TRUE(is_valid_utf8(plain)) << shift << " " << len;
            for (std::size_t at = 0; at <= len; ++at) {
                for (const std::string& seq : sequences) {
                    std::string text(plain);
                    text.insert(at, seq);
                    const std::string shifted = std::string(shift, '.') + text;
                    const std::string_view view = std::string_view(shifted).substr(shift);
                    ASSERT_EQ(is_valid_utf8(view), lossy_utf8(view) == view)
                        << "shift " << shift << " len " << len << " at " << at << " " << lossy_utf8(seq);
                }
            }
        }
    }
    // Two sequences in one word, the second one ill-formed.
    for (std::size_t gap = 0; gap < 8; ++gap) {
        const std::string text = "ab\xC3\xA9" + std::string(gap, 'x') + "\xE2\x82" + "yyyyyyyy";
        EXPECT_FALSE(is_valid_utf8(text)) << gap;
        const std::string fixed = "ab\xC3\xA9" + std::string(gap, 'x') + "\xE2\x82\xAC" + "yyyyyyyy";
        EXPECT_TRUE(is_valid_utf8(fixed)) << gap;
    }
}

TEST(Scalars, CountAndOffsetWalkWholeCharacters) {
    const std::string text = U8(u8"a\u00e9\u20ac\U0001F600z");  // 1 + 2 + 3 + 4 + 1 bytes
    EXPECT_EQ(scalar_count(""), 0u);
    EXPECT_EQ(scalar_count(text), 5u);
    const std::size_t offsets[] = {0, 1, 3, 6, 10, 11, 11};
    for (std::size_t n = 0; n < std::size(offsets); ++n) {
        EXPECT_EQ(scalar_offset(text, n), offsets[n]) << n;
    }
    EXPECT_EQ(scalar_offset("", 0), 0u);
}

TEST(Scalars, NextAndAppendRoundTripBoundaryValues) {
    const char32_t values[] = {0x0,    0x7F,   0x80,   0x7FF,   0x800,    0xD7FF,
                               0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF, 0x1F600};
    std::string all;
    for (char32_t c : values) append_utf8(all, c);
    ASSERT_TRUE(is_valid_utf8(all));
    std::size_t pos = 0;
    for (char32_t c : values) EXPECT_EQ(next_scalar(all, pos), c);
    EXPECT_EQ(pos, all.size());

    // Values that are not scalar values never produce ill-formed output.
    std::string bad;
    append_utf8(bad, 0xD800);
    append_utf8(bad, 0x110000);
    EXPECT_EQ(bad, U8(u8"\ufffd\ufffd"));
}

TEST(Lower, FullLowerCasingIncludesFinalSigma) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"MiXeD.Example", "mixed.example"},
        {U8(u8"A\u03a3"), U8(u8"a\u03c2")},
        {U8(u8"A\u03a3B"), U8(u8"a\u03c3b")},
        {U8(u8"\u03a3"), U8(u8"\u03c3")},
        {U8(u8"\u039f\u0394\u039f\u03a3 \u039f\u0394\u039f\u03a3"),
         U8(u8"\u03bf\u03b4\u03bf\u03c2 \u03bf\u03b4\u03bf\u03c2")},
        {U8(u8"A'\u03a3"), U8(u8"a'\u03c2")},
        {U8(u8"\u00c4"), U8(u8"\u00e4")},
        {U8(u8"\u0130"), U8(u8"i\u0307")},
        {U8(u8"\u1e9e"), U8(u8"\u00df")},
    };
    for (const Case& c : cases) EXPECT_EQ(lower_full(c.in), c.out) << c.in;

    // Lower-casing U+0130 grows the text by half; a long run of it must not be cut.
    std::string dotted, expected;
    for (int i = 0; i < 200; ++i) {
        dotted += U8(u8"\u0130");
        expected += U8(u8"i\u0307");
    }
    EXPECT_EQ(lower_full(dotted), expected);
}

TEST(Lower, AsciiOnlyLeavesOtherBytesAlone) {
    EXPECT_EQ(lower_ascii("KEEP Keep_1-Z"), "keep keep_1-z");
    EXPECT_EQ(lower_ascii(U8(u8"\u00c4B\u03a3")), U8(u8"\u00c4b\u03a3"));
    EXPECT_EQ(lower_ascii("\xC3\x41\xFF"),
              "\xC3"
              "a\xFF");
}

}  // namespace
}  // namespace korvel::text
