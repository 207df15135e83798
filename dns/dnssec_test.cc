/*
 * Unit tests for the DNSSEC wire module, mostly table-driven: each case pairs an input with its
 * expected wire bytes written as hex, or with the exact error text. Name and record encodings,
 * NSEC3 type bitmaps, type codes and key tags are checked against fixed vectors. The base64 pair
 * is checked against the RFC 4648 examples, every byte value and a set of lenient inputs, and the
 * PKCS#8 reader against a fixed test key, a second key and documents it must refuse. Failures
 * print the case's label or input so the failing row can be found.
 */
#include "dns/dnssec.h"

#include <gtest/gtest.h>

#include "dns/test_support.h"

namespace korvel::dnssec {
namespace {

using test_support::hex;
using test_support::unhex;

// Golden vectors in this file marked "dnspython" were produced once with
// python3-dnspython 2.3.0 (Debian 12): dns.name.from_text(n).to_wire(),
// dns.rdata.from_text(IN, type, text).to_wire() and dns.dnssec.key_id(rdata).

TEST(NameWire, MatchesDnspython) {
    struct Case {
        std::string name;
        const char* wire;
    };
    // A trailing dot, upper case and a 63-byte label all pass through: the dot is dropped, letters
    // keep their case, and 63 shows as the length byte 3f.
    const Case cases[] = {
        {"example.com", "076578616d706c6503636f6d00"},
        {"example.com.", "076578616d706c6503636f6d00"},
        {"", "00"},
        {".", "00"},
        {"a", "016100"},
        {"a.", "016100"},
        {"Mail.Example.ORG", "044d61696c074578616d706c65034f524700"},
        {std::string(63, 'x') + ".com",
         "3f78787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878"
         "787878787878787878787803636f6d00"},
    };
    for (const auto& c : cases) {
        auto wire = name_wire(c.name);
        ASSERT_TRUE(wire) << c.name;
        EXPECT_EQ(hex(*wire), c.wire) << c.name;
    }
}

TEST(NameWire, RefusesNamesThatHaveNoValidWireForm) {
    std::string l63(63, 'a');
    // Three 63-byte labels and one of 61: exactly 255 bytes on the wire.
    std::string longest = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
    // The boundary case is checked first, so the refusals below are known to come from the limits
    // and not merely from a long name.
    auto wire = name_wire(longest);
    ASSERT_TRUE(wire);
    EXPECT_EQ(wire->size(), 255u);

    const std::string refused[] = {
        std::string(64, 'a'),            // label over 63 bytes
        std::string(64, 'a') + ".com",   //
        "www." + std::string(300, 'a'),  // would otherwise get a wrong length byte
        "a..b",                          // empty label inside
        ".a",                            // leading dot
        "..",                            //
        longest + "b",                   // 256 bytes on the wire
    };
    for (const auto& name : refused) EXPECT_FALSE(name_wire(name)) << name;
}

// Turns an error into its display text, so a wrong result shows as a readable mismatch in
// EXPECT_EQ instead of stopping the table.
std::string wire_hex(const Rdata& data) {
    auto wire = rdata_wire(data);
    if (!wire) return "error: " + wire.error().display();
    return hex(*wire);
}

// Deterministic bytes: byte i is (i*mul + add) & 0xFF, so pattern(64, 1, 0) is 00 through 3f and a
// mul of 0 repeats add.
std::string pattern(std::size_t n, unsigned mul, unsigned add) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>((i * mul + add) & 0xFF));
    return out;
}

TEST(RdataWire, MatchesDnspython) {
    struct Case {
        const char* what;  // the dnspython text form
        Rdata data;
        const char* wire;
    };
    rdata::A a;
    a.address = {192, 0, 2, 1};
    rdata::AAAA aaaa;
    aaaa.address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Each expected hex string starts with the fixed-size fields in wire order: MX 10 shows as
    // 000a, SRV port 5060 as 13c4, and an RRSIG covering MX as 000f.
    const Case cases[] = {
        {"A 192.0.2.1", a, "c0000201"},
        {"AAAA 2001:db8::1", aaaa, "20010db8000000000000000000000001"},
        {"MX 10 mail.example.com.", rdata::MX{10, "mail.example.com"}, "000a046d61696c076578616d706c6503636f6d00"},
        {"TXT \"hello world\"", rdata::TXT{"hello world"}, "0b68656c6c6f20776f726c64"},
        {"NS ns1.example.net.", rdata::NS{"ns1.example.net."}, "036e7331076578616d706c65036e657400"},
        {"CNAME target.example.org.", rdata::CNAME{"target.example.org"}, "06746172676574076578616d706c65036f726700"},
        {"SOA ns1.example.com. hostmaster.example.com. 2024010101 7200 3600 1209600 300",
         rdata::SOA{"ns1.example.com.", "hostmaster.example.com.", 2024010101, 7200, 3600, 1209600, 300},
         "036e7331076578616d706c6503636f6d000a686f73746d6173746572076578616d706c6503636f6d0078a3f17500001c2000000e"
         "10001275000000012c"},
        {"SRV 10 60 5060 sip.example.com.", rdata::SRV{10, 60, 5060, "sip.example.com."},
         "000a003c13c403736970076578616d706c6503636f6d00"},
        {"TLSA 3 1 1 0123...",
         rdata::TLSA{3, 1, 1, unhex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")},
         "0301010123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
        {"RRSIG MX 13 2 3600 1704067200 1701388800 12345 example.com. <bytes 0..63>",
         rdata::RRSIG{"MX", 13, 2, 3600, 1704067200, 1701388800, 12345, "example.com.", pattern(64, 1, 0)},
         "000f0d0200000e1065920080656922003039076578616d706c6503636f6d00000102030405060708090a0b0c0d0e0f1011121314"
         "15161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"},
        {"CAA 0 issue \"letsencrypt.org\"", rdata::CAA{0, "issue", "letsencrypt.org"},
         "000569737375656c657473656e63727970742e6f7267"},
        {"DS 12345 13 2 8254...",
         rdata::DS{12345, 13, 2, unhex("8254c329a92850f6d539dd376f4816ee2764517da5e0235514af433164480d7a")},
         "30390d028254c329a92850f6d539dd376f4816ee2764517da5e0235514af433164480d7a"},
        {"NSEC3 1 1 12 aabbccdd 2vptu5timamqttgl4luu9kg21e0aor3s A RRSIG CAA",
         rdata::NSEC3{
             1, 1, 12, unhex("aabbccdd"), unhex("17f3df17b2b2adaef615257de4d2020b80ac6c7c"), {"A", "RRSIG", "CAA"}},
         "0101000c04aabbccdd1417f3df17b2b2adaef615257de4d2020b80ac6c7c0006400000000002010140"},
        {"NSEC3 1 0 0 - 2vptu5timamqttgl4luu9kg21e0aor3s",
         rdata::NSEC3{1, 0, 0, "", unhex("17f3df17b2b2adaef615257de4d2020b80ac6c7c"), {}},
         "01000000001417f3df17b2b2adaef615257de4d2020b80ac6c7c"},
        {"NSEC3PARAM 1 0 10 d399eaab", rdata::NSEC3PARAM{1, 0, 10, unhex("d399eaab")}, "0100000a04d399eaab"},
        {"NSEC3 1 0 0 aa 2vptu5timamqttgl4luu9kg21e0aor3s NS SOA MX TXT AAAA RRSIG DNSKEY NSEC3PARAM",
         rdata::NSEC3{1,
                      0,
                      0,
                      unhex("aa"),
                      unhex("17f3df17b2b2adaef615257de4d2020b80ac6c7c"),
                      {"NSEC3PARAM", "DNSKEY", "RRSIG", "AAAA", "TXT", "MX", "SOA", "NS"}},
         "0100000001aa1417f3df17b2b2adaef615257de4d2020b80ac6c7c000722018008000290"},
        {"DNSKEY 257 3 13 <the test P-256 public key>", rdata::DNSKEY{257, 3, 13, unhex(test_support::kP256Public)},
         "0101030de9e69141d5fee948c1adf9b11d119921f04224fe24ba6e2d4a115f8a60c6497c8914f480ac0f10ecde8eb5087d7f7cee1e"
         "289c4c09e1e21e269fdefd27afdfa8"},
    };
    // In the eight-type NSEC3 case the types are given out of order yet the window comes out
    // sorted: NS 2 and SOA 6 make byte 0 0x22, MX 15 byte 1 0x01, TXT 16 byte 2 0x80, AAAA 28 byte
    // 3 0x08, RRSIG 46 byte 5 0x02, and DNSKEY 48 with NSEC3PARAM 51 byte 6 0x90, giving 0007 then
    // 22018008000290.
    for (const auto& c : cases) EXPECT_EQ(wire_hex(c.data), c.wire) << c.what;
}

TEST(RdataWire, TxtIsCutIntoPiecesOf255Bytes) {
    struct Case {
        std::size_t length;
        std::vector<std::size_t> pieces;
    };
    // Piece lengths expected for each text length: the empty text still gets one empty piece, and
    // 600 splits as 255, 255, 90.
    const Case cases[] = {{0, {0}}, {1, {1}}, {255, {255}}, {256, {255, 1}}, {510, {255, 255}}, {600, {255, 255, 90}}};
    for (const auto& c : cases) {
        std::string text = pattern(c.length, 31, 7);
        // The expectation is built independently: each piece's length byte followed by the next n
        // bytes of the text.
        std::string expected;
        std::size_t at = 0;
        for (auto n : c.pieces) {
            expected.push_back(static_cast<char>(n));
            expected.append(text, at, n);
            at += n;
        }
        auto wire = rdata_wire(rdata::TXT{text});
        ASSERT_TRUE(wire);
        // Both sides are compared as hex so a mismatch prints readably despite control bytes.
        EXPECT_EQ(hex(*wire), hex(expected)) << c.length;
    }
}

TEST(RdataWire, RefusesWhatDoesNotFitItsWireForm) {
    std::string b255(255, 'q'), b256(256, 'q');
    struct Case {
        const char* what;
        Rdata data;
        const char* display;
    };
    // The cases pin the error's text: the mnemonic as held for an unknown type (even lower-case
    // mx), the record's own kind for a field that does not fit, and, when two fields fail, only
    // the first in wire order.
    const Case cases[] = {
        {"RRSIG covering an unknown type", rdata::RRSIG{"NSEC", 13, 2, 0, 0, 0, 0, "example.com", "sig"},
         "cannot canonicalise NSEC records for signing"},
        {"RRSIG type is matched exactly", rdata::RRSIG{"mx", 13, 2, 0, 0, 0, 0, "example.com", "sig"},
         "cannot canonicalise mx records for signing"},
        {"RRSIG unknown type wins over a bad signer", rdata::RRSIG{"NSEC", 13, 2, 0, 0, 0, 0, "a..b", "sig"},
         "cannot canonicalise NSEC records for signing"},
        {"RRSIG signer with an empty label", rdata::RRSIG{"MX", 13, 2, 0, 0, 0, 0, "a..b", "sig"},
         "cannot canonicalise RRSIG records for signing"},
        {"CAA tag of 256 bytes", rdata::CAA{0, b256, "v"}, "cannot canonicalise CAA records for signing"},
        {"NSEC3 unknown type", rdata::NSEC3{1, 0, 0, "", "h", {"A", "NSEC"}},
         "cannot canonicalise NSEC records for signing"},
        {"NSEC3 salt of 256 bytes", rdata::NSEC3{1, 0, 0, b256, "h", {}},
         "cannot canonicalise NSEC3 records for signing"},
        {"NSEC3 next hash of 256 bytes", rdata::NSEC3{1, 0, 0, "", b256, {}},
         "cannot canonicalise NSEC3 records for signing"},
        {"NSEC3 over-long salt is met before an unknown type", rdata::NSEC3{1, 0, 0, b256, "h", {"NSEC"}},
         "cannot canonicalise NSEC3 records for signing"},
        {"NSEC3PARAM salt of 256 bytes", rdata::NSEC3PARAM{1, 0, 0, b256},
         "cannot canonicalise NSEC3PARAM records for signing"},
        {"MX exchange label of 64 bytes", rdata::MX{10, std::string(64, 'm') + ".com"},
         "cannot canonicalise MX records for signing"},
        {"NS target label of 300 bytes", rdata::NS{std::string(300, 'n')},
         "cannot canonicalise NS records for signing"},
        {"CNAME target with a leading dot", rdata::CNAME{".example.com"},
         "cannot canonicalise CNAME records for signing"},
        {"SOA mailbox with an empty label", rdata::SOA{"ns.example.com", "host..example.com", 1, 2, 3, 4, 5},
         "cannot canonicalise SOA records for signing"},
        {"SRV target of 64-byte label", rdata::SRV{1, 2, 3, std::string(64, 's')},
         "cannot canonicalise SRV records for signing"},
    };
    for (const auto& c : cases) {
        auto wire = rdata_wire(c.data);
        ASSERT_FALSE(wire) << c.what;
        EXPECT_EQ(wire.error().kind(), SignError::Kind::Canonicalise) << c.what;
        EXPECT_EQ(wire.error().display(), c.display) << c.what;
    }

    // The longest values that fit carry their true length byte.
    auto caa = rdata_wire(rdata::CAA{128, b255, "v"});
    ASSERT_TRUE(caa);
    EXPECT_EQ(*caa, std::string("\x80\xff", 2) + b255 + "v");
    auto param = rdata_wire(rdata::NSEC3PARAM{1, 0, 1, b255});
    ASSERT_TRUE(param);
    // NSEC3PARAM header: algorithm 01, flags 00, iterations 0001, salt length ff, then the 255
    // salt bytes.
    EXPECT_EQ(param->substr(0, 5), std::string("\x01\x00\x00\x01\xff", 5));
    EXPECT_EQ(param->size(), 5u + 255u);
}

TEST(RdataWire, Nsec3TypeBitmaps) {
    struct Case {
        std::vector<std::string> types;
        const char* bitmaps;
    };
    // Expected bitmaps as hex: window byte, length byte, then the bitmap bytes; A is bit 0x40 of
    // byte 0, RRSIG 46 bit 0x02 of byte 5, and CAA 257 bit 0x40 of window 1.
    const Case cases[] = {
        {{"A", "RRSIG", "CAA"},
         "0006400000000002"
         "010140"},
        {{"CAA", "A", "RRSIG", "A"},
         "0006400000000002"
         "010140"},  // order and repeats do not matter
        {{}, ""},
        {{"NSEC3PARAM", "TLSA"},
         "0007"
         "000000000000"
         "18"},  // types 51 and 52 share byte 6
        {{"DNSKEY"},
         "0007"
         "000000000000"
         "80"},
    };
    for (const auto& c : cases) {
        // With an empty salt and next hash the bitmaps start after 6 bytes: algorithm, flags, two
        // iteration bytes and two zero length bytes.
        auto wire = rdata_wire(rdata::NSEC3{1, 0, 0, "", "", c.types});
        ASSERT_TRUE(wire);
        EXPECT_EQ(hex(wire->substr(6)), c.bitmaps) << c.types.size();
    }
}

TEST(RtypeCode, KnowsExactlyTheFifteenMnemonics) {
    struct Case {
        const char* mnemonic;
        std::optional<std::uint16_t> code;
    };
    // Beyond the fifteen, lower case, mixed case, surrounding spaces, the empty text and NSEC are
    // all unknown.
    const Case cases[] = {
        {"A", 1},     {"NS", 2},  {"CNAME", 5},  {"SOA", 6},     {"MX", 15},    {"TXT", 16},        {"AAAA", 28},
        {"SRV", 33},  {"DS", 43}, {"RRSIG", 46}, {"DNSKEY", 48}, {"NSEC3", 50}, {"NSEC3PARAM", 51}, {"TLSA", 52},
        {"CAA", 257}, {"a", {}},  {"NSEC", {}},  {" A", {}},     {"A ", {}},    {"", {}},           {"Mx", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(rtype_code(c.mnemonic), c.code) << c.mnemonic;
}

TEST(KeyTag, MatchesDnspython) {
    struct Case {
        std::uint16_t flags;
        std::uint8_t algorithm;
        std::size_t key_len;
        unsigned mul, add;  // public key byte i is (i * mul + add) & 0xFF
        std::uint16_t tag;  // dns.dnssec.key_id
    };
    // The 3-byte key gives 7 bytes of record data, so its last byte is summed as a high half
    // alone; the other lengths give even sums.
    const Case cases[] = {
        {257, 13, 64, 1, 0, 59409},  {256, 13, 64, 255, 255, 8201}, {257, 8, 260, 7, 3, 22507},
        {256, 13, 64, 0, 255, 1037}, {257, 15, 32, 13, 200, 48023}, {256, 8, 3, 1, 1, 2058},
    };
    for (const auto& c : cases) {
        std::string key = pattern(c.key_len, c.mul, c.add);
        auto wire = rdata_wire(rdata::DNSKEY{c.flags, 3, c.algorithm, key});
        ASSERT_TRUE(wire);
        // DNSKEY data is 2 flag bytes, 1 protocol byte and 1 algorithm byte before the key.
        EXPECT_EQ(wire->size(), 4 + c.key_len);
        EXPECT_EQ(key_tag(*wire), c.tag) << c.flags << "/" << int(c.algorithm);
    }
    // Empty data sums to 0, two bytes read as a plain 16-bit number, and a lone byte counts as the
    // high half.
    EXPECT_EQ(key_tag(""), 0);
    EXPECT_EQ(key_tag(std::string("\x01\x02", 2)), 0x0102);
    EXPECT_EQ(key_tag(std::string("\x01", 1)), 0x0100);
}

TEST(Base64, WritesRfc4648Vectors) {
    // The RFC 4648 vectors cover zero, one and two leftover bytes and so each padding form.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, text] : cases) {
        EXPECT_EQ(b64(plain), text);
        EXPECT_EQ(b64_decode(text), plain);
    }
    // 64 bytes are 22 started groups of three, so 88 characters.
    EXPECT_EQ(b64(pattern(64, 1, 0)).size(), 88u);
    // 0xfb 0xff reaches indexes 62 and 63, checking + and /, then 60 (8) from the zero-padded
    // tail.
    EXPECT_EQ(b64("\xfb\xff"), "+/8=");
}

TEST(Base64, RoundTripsEveryByteAtEveryLength) {
    std::string all = pattern(256, 1, 0);
    for (std::size_t n = 0; n <= all.size(); ++n) {
        // The last n bytes of 00 through ff, so every length from 0 to 256 is tried and each
        // non-empty input includes byte ff.
        std::string bytes = all.substr(256 - n);
        auto text = b64(bytes);
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        // Padding keeps the text a multiple of four whatever the length.
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(b64_decode(text), bytes) << n;
    }
}

TEST(Base64, ReadsLeniently) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
    };
    // "YWI": Y 24, W 22 and I 8 make 18 bits, the first 16 being 61 62 ("ab") and the last 2
    // dropped; in "YQ=Ei" the "=" is skipped, and E 4 and i 34 continue from Q's four leftover
    // zero bits to give 01 and 22.
    const Case cases[] = {
        {"YQ==", "a"},
        {"YQ", "a"},
        {"Y Q\n", "a"},
        {"\tY\r\nQ\f", "a"},
        {"Y", ""},  // one leftover character adds nothing
        {"", ""},
        {"====", ""},
        {"YWI", "ab"},
        {"YQ=Ei", std::string("a\x01\x22", 3)},  // "=" in the middle is skipped
        {"#", std::nullopt},
        {"YQ-", std::nullopt},
        {"YQ\v", std::nullopt},  // vertical tab is not skipped
        {"YQ_", std::nullopt},
        {std::string("Y\0Q", 3), std::nullopt},
        {"\xc3\xa9", std::nullopt},
    };
    // The input is printed as hex because several cases hold control or non-ASCII bytes.
    for (const auto& c : cases) EXPECT_EQ(b64_decode(c.text), c.bytes) << hex(c.text);
}

TEST(RingSigner, ReadsTheP256PublicPointFromPkcs8) {
    auto signer = RingSigner::from_pkcs8(unhex(test_support::kP256Pkcs8));
    ASSERT_TRUE(signer) << signer.error().display();
    EXPECT_EQ(hex(signer->public_key_bytes()), test_support::kP256Public);
    // The 64-byte public key takes 88 base64 characters.
    EXPECT_EQ(b64(signer->public_key_bytes()).size(), 88u);

    auto fresh = RingSigner::from_pkcs8(test_support::fresh_p256_pkcs8());
    ASSERT_TRUE(fresh);
    // A different key gives a different point, so the point is read from the document rather than
    // fixed.
    EXPECT_NE(hex(fresh->public_key_bytes()), test_support::kP256Public);
}

TEST(RingSigner, RefusesEverythingButOneP256Pkcs8Document) {
    std::string pkcs8 = unhex(test_support::kP256Pkcs8);
    std::string truncated = pkcs8.substr(0, pkcs8.size() - 1);
    // Wrong curve, wrong algorithms, a non-PKCS#8 encoding, junk, empty input, one byte short and
    // one byte long must all fail.
    const std::pair<const char*, std::string> cases[] = {
        {"P-384", test_support::fresh_pkcs8("EC", "P-384")},
        {"RSA", test_support::fresh_pkcs8("RSA", static_cast<std::size_t>(1024))},
        {"Ed25519", test_support::fresh_pkcs8("ED25519")},
        {"SEC1 instead of PKCS#8", unhex(test_support::kP256Sec1)},
        {"random bytes", pattern(138, 37, 11)},
        {"empty", ""},
        {"truncated", truncated},
        {"trailing byte", pkcs8 + "x"},
    };
    for (const auto& [what, der] : cases) {
        auto signer = RingSigner::from_pkcs8(der);
        ASSERT_FALSE(signer) << what;
        // Whatever the cause, the refusal is of kind Signing with a non-empty reason, whether that
        // comes from OpenSSL's queue or a fixed message.
        EXPECT_EQ(signer.error().kind(), SignError::Kind::Signing) << what;
        EXPECT_TRUE(signer.error().display().starts_with("signing failed: ")) << what;
        EXPECT_GT(signer.error().text().size(), 0u) << what;
    }
}

TEST(SignError, DisplayForms) {
    // One fixed sentence per kind, with the text inserted as given.
    EXPECT_EQ(SignError::signing("x").display(), "signing failed: x");
    EXPECT_EQ(SignError::canonicalise("CAA").display(), "cannot canonicalise CAA records for signing");
    EXPECT_EQ(SignError::wildcard("*.a").display(), "wildcard owner *.a is not supported");
}

}  // namespace
}  // namespace korvel::dnssec
