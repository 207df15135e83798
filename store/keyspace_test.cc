/*
 * Checks the exact bytes Keyspace builds for each key and the order those keys sort in. Parts are
 * joined by NUL bytes and numbers are written big-endian at a fixed width. prefix_end gives the
 * exclusive upper bound of a prefix range, and a range built from one prefix must take no keys of
 * a longer sibling.
 */
#include "store/keyspace.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel::store {
namespace {

using namespace std::string_literals;

// One built key, the bytes it must equal, and the name that labels a failing case.
struct KeyCase {
    const char* name;
    std::string key;
    std::string bytes;
};

TEST(Keyspace, BuildsTheSharedLayouts) {
    // The expected bytes carry the s suffix so their embedded NULs stay in the string; a plain
    // literal would end at the first one.
    const KeyCase cases[] = {
        {"prov_tenant", Keyspace::prov_tenant("t1"), "prov\0tenant\0t1"s},
        {"prov_tenant_prefix", Keyspace::prov_tenant_prefix(), "prov\0tenant\0"s},
        {"prov_tenant_name", Keyspace::prov_tenant_name("Acme"), "prov\0tenantname\0Acme"s},
        {"prov_account", Keyspace::prov_account("t1", "a@b.c"), "prov\0acct\0t1\0a@b.c"s},
        {"prov_account_prefix", Keyspace::prov_account_prefix("t1"), "prov\0acct\0t1\0"s},
        {"prov_addr", Keyspace::prov_addr("a@b.c"), "prov\0addr\0a@b.c"s},
        {"domain_index", Keyspace::domain_index("a.b"), "domidx\0a.b"s},
        {"domain_index_prefix", Keyspace::domain_index_prefix(), "domidx\0"s},
        {"domain_by_id", Keyspace::domain_by_id("i1"), "domidbyid\0i1"s},
        {"domain_by_id empty", Keyspace::domain_by_id(""), "domidbyid\0"s},
        {"tenant_root", Keyspace::tenant_root("t1"), "t\0t1"s},
        {"domain", Keyspace::domain("t1", "a.b"), "t\0t1\0dom\0a.b"s},
        {"domain empty tenant", Keyspace::domain("", "a.b"), "t\0\0dom\0a.b"s},
        {"dns_zone", Keyspace::dns_zone("t1", "a.b"), "t\0t1\0dns\0zone\0a.b"s},
        {"dns_key", Keyspace::dns_key("t1", "a.b"), "t\0t1\0dns\0key\0a.b"s},
        {"dkim_key", Keyspace::dkim_key("t1", "a.b"), "t\0t1\0dns\0dkim\0a.b"s},
        {"dns_rrset_prefix", Keyspace::dns_rrset_prefix("t1", "a.b"), "t\0t1\0dns\0rr\0a.b\0"s},
        {"dns_audit_prefix", Keyspace::dns_audit_prefix("t1", "a.b"), "t\0t1\0dns\0audit\0a.b\0"s},
        // Texts are taken as given: no case folding, trimming or escaping.
        {"domain_index upper", Keyspace::domain_index(" A.B"), "domidx\0 A.B"s},
        {"prov_addr utf8", Keyspace::prov_addr("\xc3\xa9@x"), "prov\0addr\0\xc3\xa9@x"s},
        // The 30-byte audit row of tenant "t1", zone "z", time 1, sequence 0.
        {"dns_audit", Keyspace::dns_audit("t1", "z", 1, 0),
         "\x74\x00\x74\x31\x00\x64\x6e\x73\x00\x61\x75\x64\x69\x74\x00\x7a\x00"
         "\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00"s},
        {"dns_audit big-endian", Keyspace::dns_audit("t", "z", 0x0102030405060708u, 0xA0B0C0D0u),
         "t\0t\0dns\0audit\0z\0\x01\x02\x03\x04\x05\x06\x07\x08\0\xa0\xb0\xc0\xd0"s},
    };
    for (const auto& c : cases) EXPECT_EQ(c.key, c.bytes) << c.name;
    // Worked size: 14 bytes of fixed names and separators, 8 of time, 1 separator and 4 of
    // sequence make 27, plus tenant "t1" (2) and zone "z" (1).
    EXPECT_EQ(Keyspace::dns_audit("t1", "z", 1, 0).size(), 27u + 2 + 1);
}

TEST(Keyspace, RangesKeepTheirOwnRows) {
    // Audit rows sort by time first, then by sequence number.
    EXPECT_LT(Keyspace::dns_audit("t", "z", 1, 0xFFFFFFFF), Keyspace::dns_audit("t", "z", 2, 0));
    // 255 ends in ...\x00\xff and 256 in ...\x01\x00, so big-endian bytes compared bytewise keep
    // numeric order.
    EXPECT_LT(Keyspace::dns_audit("t", "z", 255, 0), Keyspace::dns_audit("t", "z", 256, 0));
    EXPECT_LT(Keyspace::dns_audit("t", "z", 5, 1), Keyspace::dns_audit("t", "z", 5, 2));
    // A tenant id that prefixes another does not capture the other's accounts.
    const std::string prefix = Keyspace::prov_account_prefix("t1");
    // The end is "prov\0acct\0t1\x01". The key of "t12" differs at the byte after "t1", where 0x32
    // lies above the end's 0x01, so the trailing separator keeps that key out of the range.
    const std::string end = Keyspace::prefix_end(prefix);
    const std::string own = Keyspace::prov_account("t1", "zz@x");
    const std::string other = Keyspace::prov_account("t12", "a@x");
    EXPECT_TRUE(own >= prefix && own < end);
    EXPECT_FALSE(other >= prefix && other < end);
}

TEST(Keyspace, PrefixEnd) {
    struct Case {
        std::string prefix, end;
    };
    // prefix_end drops trailing 0xFF bytes and raises the last remaining byte by one; an empty or
    // all-0xFF prefix gives "\xff".
    const Case cases[] = {
        {"domidx\0"s, "domidx\x01"s},
        {"prov\0tenant\0"s, "prov\0tenant\x01"s},
        {"\x61\xff\xff"s, "\x62"s},
        {"\x61\x62\xff"s, "\x61\x63"s},
        {"\x61\xfe"s, "\x61\xff"s},
        {"\x00"s, "\x01"s},
        {""s, "\xff"s},
        {"\xff"s, "\xff"s},
        {"\xff\xff\xff"s, "\xff"s},
    };
    for (const auto& c : cases) {
        std::string end = Keyspace::prefix_end(c.prefix);
        EXPECT_EQ(end, c.end);
        // The empty prefix is skipped: its end "\xff" is one byte longer than it.
        if (!c.prefix.empty()) {
            EXPECT_LE(end.size(), c.prefix.size());
        }
        // Every key that starts with a prefix holding a byte other than 0xFF sorts below its end.
        if (c.prefix.find_first_not_of('\xff') != std::string::npos) {
            // Appended 0xFF bytes stand for the largest tail a key can have: "\x61\xff\xff"
            // followed by three more 0xFF still sorts below "\x62".
            EXPECT_LT(c.prefix + "\xff\xff\xff"s, end);
            EXPECT_LT(c.prefix, end);
        }
    }
}

TEST(Keyspace, AccountCounterAndWebhookQueueLayouts) {
    const KeyCase cases[] = {
        {"prov_account_id_prefix", Keyspace::prov_account_id_prefix(), "prov\0acctid\0"s},
        {"prov_stats_accounts", Keyspace::prov_stats_accounts(), "prov\0stats\0accounts"s},
        {"webhook_delivery", Keyspace::webhook_delivery(0x0102030405060708u, "d1"),
         "wh\0q\0\x01\x02\x03\x04\x05\x06\x07\x08\0d1"s},
        {"webhook_delivery zero", Keyspace::webhook_delivery(0, ""), "wh\0q\0\0\0\0\0\0\0\0\0\0"s},
    };
    for (const auto& c : cases) EXPECT_EQ(c.key, c.bytes) << c.name;
    // 12 bytes: "prov", NUL, "acctid", NUL; the counter key below is 4+1+5+1+8 = 19.
    EXPECT_EQ(Keyspace::prov_account_id_prefix().size(), 12u);
    EXPECT_EQ(Keyspace::prov_stats_accounts().size(), 19u);
    // Since the prefix ends in NUL, its end only turns that NUL into 0x01.
    EXPECT_EQ(Keyspace::prefix_end(Keyspace::prov_account_id_prefix()), "prov\0acctid\x01"s);
    // A textual UUID gives a 50-byte key; keys order by due time first.
    EXPECT_EQ(Keyspace::webhook_delivery(1, "0f8b2c1e-7a3d-4c5b-9e6f-1a2b3c4d5e6f").size(), 50u);
    // A 36-byte UUID text gives 5 + 8 + 1 + 36 = 50 bytes. Here due time 1 sorts before 256 even
    // though "z" is above "a".
    EXPECT_LT(Keyspace::webhook_delivery(1, "z"), Keyspace::webhook_delivery(256, "a"));
}

}  // namespace
}  // namespace korvel::store
