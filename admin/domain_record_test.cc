/*
 * Checks DomainRecord's JSON in both directions. It covers the exact bytes serialize writes, a
 * table of stored inputs paired with the form they are rewritten to or the error they fail with,
 * the positional array form, and text escaping. The same table also drives decode and
 * DomainKeys::read. This checks that both accept exactly the same inputs and that DomainKeys
 * reports the same three texts a decoded record holds.
 */
#include "admin/domain_record.h"

#include <gtest/gtest.h>

#include <string>

#include "text/json_testing.h"

namespace korvel::admin {
namespace {

// Only fields that are never skipped appear here: empty selectors still write [], while an empty
// active_selector, empty settings and the default dnsMode are left out.
constexpr const char* kPlain =
    R"({"domainId":"i1","domain":"a.b","tenant":"t1","selectors":[],"created_at":0,"atRest":"optional"})";

TEST(DomainRecord, WritesTheDocumentedForm) {
    DomainRecord r;
    r.domain_id = "i1";
    r.domain = "a.b";
    r.tenant = "t1";
    EXPECT_EQ(r.serialize(), kPlain);

    DomainRecord full = r;
    full.selectors = {"s1", "s2"};
    full.active_selector = "s2";
    full.dkim_published = DkimPublished{"s1", 1700000000};
    // This is the largest u64, which shows created_at is written as an exact integer.
    full.created_at = 18446744073709551615u;
    full.at_rest = DomainAtRest::Required;
    // Settings are inserted as b then a but written as a then b. A Layer whose second member is
    // false writes no "locked" key.
    full.settings["b"] = settings::Layer{std::int64_t{-5}, true};
    full.settings["a"] = settings::Layer{true, false};
    full.dns_mode = DnsMode::Internal;
    full.status_override = OperatorStatus::Disabled;
    EXPECT_EQ(full.serialize(),
              R"({"domainId":"i1","domain":"a.b","tenant":"t1","selectors":["s1","s2"],"active_selector":"s2",)"
              R"("dkim_published":{"selector":"s1","verified_at":1700000000},"created_at":18446744073709551615,)"
              R"("atRest":"required","settings":{"a":{"value":true},"b":{"value":-5,"locked":true}},)"
              R"("dnsMode":"internal","statusOverride":"disabled"})");
    // Decoding the full form gives back an equal record, so every field survives a round trip.
    EXPECT_EQ(DomainRecord::decode(full.serialize()), full);
}

TEST(DomainRecord, ReadsStoredValues) {
    // Each case holds the stored input, the expected rewrite and the expected error text; an empty
    // rewrite marks an input that must fail. Trailing whitespace is accepted, but any other
    // trailing text is not. Unknown keys such as "note" are dropped. dnsMode also reads in the
    // {"internal":null} form, but variant names are case-sensitive. A duplicate key fails. The
    // array form needs exactly eleven elements (the three-element case reads), and 2^64 is read as
    // a float and refused.
    const std::initializer_list<json::RoundTrip> cases = {
        {kPlain, kPlain, ""},
        {std::string(kPlain) + " \n\r\t", kPlain, ""},
        {R"({"domain":"a.b","tenant":"t1"})",
         R"({"domainId":"","domain":"a.b","tenant":"t1","selectors":[],"created_at":0,"atRest":"optional"})", ""},
        {R"({"domain":"","tenant":""})",
         R"({"domainId":"","domain":"","tenant":"","selectors":[],"created_at":0,"atRest":"optional"})", ""},
        {R"(["i1","a.b","t1"])", kPlain, ""},
        {R"({"domainId":"i1","domain":"a.b","tenant":"t1","dnsMode":"external","note":"x","dkim_published":null,"statusOverride":null})",
         kPlain, ""},
        {R"({"domainId":"i1","domain":"a.b","tenant":"t1","dnsMode":{"internal":null}})",
         R"({"domainId":"i1","domain":"a.b","tenant":"t1","selectors":[],"created_at":0,"atRest":"optional","dnsMode":"internal"})",
         ""},
        {R"({"domain":"a.b","tenant":"t1","created_at":18446744073709551615})",
         R"({"domainId":"","domain":"a.b","tenant":"t1","selectors":[],"created_at":18446744073709551615,"atRest":"optional"})",
         ""},
        {R"({"domain":"a.b","tenant":"t1","settings":{}})",
         R"({"domainId":"","domain":"a.b","tenant":"t1","selectors":[],"created_at":0,"atRest":"optional"})", ""},
        {R"({"tenant":"t\u0031","selectors":[ "s1" , "s\n" ],"domain":"a\"b","domainId":"i\u00e9"})",
         R"({"domainId":"ié","domain":"a\"b","tenant":"t1","selectors":["s1","s\n"],"created_at":0,"atRest":"optional"})",
         ""},
        // Unreadable values.
        {R"({"domain":"a.b"})", "", "missing field `tenant`"},
        {R"({})", "", "missing field `domain`"},
        {R"({"domainId":"i1"})", "", "missing field `domain`"},
        {R"({"domain":"a.b","tenant":"t1","dnsMode":"Internal"})", "",
         "unknown variant `Internal`, expected `external` or `internal`"},
        {R"({"domain":"a.b","tenant":"t1","atRest":"never"})", "",
         "unknown variant `never`, expected `optional` or `required`"},
        {R"({"domain":"a.b","tenant":"t1","atRest":null})", "", "invalid type: null, expected enum DomainAtRest"},
        {R"({"domain":"a.b","tenant":"t1","statusOverride":"enabled"})", "",
         "unknown variant `enabled`, expected `disabled`"},
        {R"({"domain":"a.b","tenant":"t1","created_at":1.5})", "",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"domain":"a.b","tenant":"t1","created_at":-1})", "", "invalid value: integer `-1`, expected u64"},
        {R"({"domain":"a.b","tenant":"t1","created_at":18446744073709551616})", "",
         "invalid type: floating point `18446744073709551616`, expected u64"},
        {R"({"domain":"a.b","tenant":"t1","created_at":null})", "", "invalid type: null, expected u64"},
        {R"({"domain":"a.b","tenant":"t1","selectors":["s"],"selectors":["s"]})", "", "duplicate field `selectors`"},
        {R"({"domain":"a.b","tenant":"t1","selectors":null})", "", "invalid type: null, expected a sequence"},
        {R"({"domain":"a.b","tenant":"t1","selectors":["s",1]})", "", "invalid type: integer `1`, expected a string"},
        {R"({"domain":"a.b","tenant":"t1","selectors":[["s"]]})", "", "invalid type: sequence, expected a string"},
        {R"({"domain":"a.b","tenant":"t1","selectors":["s",]})", "", "trailing comma"},
        {R"({"domain":"a.b","tenant":null})", "", "invalid type: null, expected a string"},
        {R"({"domain":"a.b","tenant":"t1","settings":{"x":{"locked":true}}})", "", "missing field `value`"},
        {R"({"domain":"a.b","tenant":"t1","settings":{"x":{"value":1.5}}})", "",
         "data did not match any variant of untagged enum Value"},
        {R"({"domain":"a.b","tenant":"t1","settings":null})", "", "invalid type: null, expected a map"},
        {R"({"domain":"a.b","tenant":"t1","dkim_published":{"selector":"s"}})", "", "missing field `verified_at`"},
        {R"({"domain":"a.b","tenant":"t1","dkim_published":{"selector":"s","verified_at":1,"selector":"s"}})", "",
         "duplicate field `selector`"},
        {R"(["i1","a.b"])", "", "invalid length 2, expected struct DomainRecord with 11 elements"},
        {R"(["i1","a.b","t1",[],"",null,0,"optional",{},"external",null,0])", "",
         "invalid length 12, expected struct DomainRecord with 11 elements"},
        {std::string(kPlain) + " {}", "", "trailing characters"},
        {std::string(kPlain) + "x", "", "trailing characters"},
        {R"("a.b")", "", "invalid type: string \"a.b\", expected struct DomainRecord"},
        {"", "", "EOF while parsing a value"},
    };
    json::expect_round_trips<DomainRecord>(cases);
    // decode() gives the record or none, as the reader does; DomainKeys
    // reads the same values and no others, one after the other as a walk
    // reads them, with the texts the record holds.
    DomainKeys keys;
    // One DomainKeys object is reused across every case, so any stale text left by an earlier
    // case, failed or not, would show up as a mismatch.
    for (const auto& c : cases) {
        auto decoded = DomainRecord::decode(c.stored);
        // A case must decode exactly when it has a rewrite.
        EXPECT_EQ(decoded.has_value(), !c.rewritten.empty()) << c.stored;
        EXPECT_EQ(keys.read(c.stored), decoded.has_value()) << c.stored;
        if (decoded) {
            EXPECT_EQ(decoded->serialize(), c.rewritten);
            EXPECT_EQ(keys.domain_id(), decoded->domain_id) << c.stored;
            EXPECT_EQ(keys.domain(), decoded->domain) << c.stored;
            EXPECT_EQ(keys.tenant(), decoded->tenant) << c.stored;
        }
    }
}

TEST(DomainRecord, ArrayFormFillsFieldsInOrder) {
    // Array elements fill fields in declaration order. The nested ["s",9] fills DkimPublished as
    // selector then verified_at.
    auto r = DomainRecord::decode(
        R"(["i1","a.b","t1",["s"],"s",["s",9],7,"required",{"k":[true]},"internal","disabled"])");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->selectors, std::vector<std::string>{"s"});
    EXPECT_EQ(r->active_selector, "s");
    EXPECT_EQ(r->dkim_published, (DkimPublished{"s", 9}));
    EXPECT_EQ(r->created_at, 7u);
    EXPECT_EQ(r->at_rest, DomainAtRest::Required);
    // The one-element [true] gives a Layer whose second member is left false.
    EXPECT_EQ(r->settings.at("k"), (settings::Layer{true, false}));
    EXPECT_EQ(r->dns_mode, DnsMode::Internal);
    EXPECT_EQ(r->status_override, OperatorStatus::Disabled);
}

TEST(DomainRecord, EscapesTextsLikeEveryRecord) {
    DomainRecord r;
    // The domain mixes a quote, a backslash, byte 0x01, byte 0x7f, a two-byte UTF-8 character and
    // a slash.
    r.domain = "q\"\\\x01\x7f\xc3\xa9/";
    r.tenant = "t\n";
    std::string json = r.serialize();
    EXPECT_NE(json.find(R"("domain":"q\"\\\u0001)" "\x7f\xc3\xa9/\""), std::string::npos) << json;
    // A newline is written with the short escape \n.
    EXPECT_NE(json.find(R"("tenant":"t\n")"), std::string::npos) << json;
    // Reading the escaped form restores the original bytes.
    EXPECT_EQ(DomainRecord::decode(json), r);
}

}  // namespace
}  // namespace korvel::admin
