// korvel-invite end to end on a fresh store: new, list, show and revoke as an
// operator runs them, with the stored bytes checked afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "demo/deployment.h"
#include "tools/tests/invite_support.h"

namespace korvel::invite_test {
namespace {

using admin::InviteRecord;
using namespace std::string_literals;

// Whole seconds since the Unix epoch, rounded down; `create` reads it before and after a run, so
// the stored created_at must lie between the two readings.
std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Tenants t-acme and t-globex; acme.example filed under t-acme, and
// orphan.example under a tenant whose record is gone.
void seed_deployment(testing::FreshStore& store) {
    // Rows are gathered in `seed` and reach the store only through `write` below.
    demo::Seed seed;
    seed.tenant("t-acme", "acme");
    seed.tenant("t-globex", "globex");
    seed.domain(demo::domain("acme.example", "t-acme", "id-acme"));
    // t-gone is never added as a tenant, so the domain points at a tenant record that does not
    // exist and `new` must refuse it with "no such tenant: t-gone".
    seed.domain(demo::domain("orphan.example", "t-gone", "id-orphan"));
    // A value that does not parse sits under broken.example's domain index key, so the program has
    // to treat an unreadable domain record as no record.
    seed.put(store::Keyspace::domain_index("broken.example"), "{not a record");
    // ASSERT_TRUE in a void helper returns only from this helper, so a failed write is reported
    // but the calling test still runs.
    ASSERT_TRUE(seed.write(*store.db()));
}

// Builds the exact text `new` should print from the stored record. The quota is whole MiB, rounded
// down: 10485760 bytes gives "10 MiB", and 18446744073709551615 bytes gives 17592186044415 MiB.
std::string created_text(const std::string& code, const InviteRecord& r, const std::string& expires) {
    return "invite code: " + code + "\n" + "  id        : " + r.id + "  (use this to revoke it later)\n" +
           "  domain    : " + r.domain + "\n" + "  tenant    : " + r.tenant_id + "\n" +
           "  uses      : " + std::to_string(r.max_uses) + "\n" + "  expires   : " + expires + "\n" +
           "  quota     : " + std::to_string(r.quota_bytes / 1048576) + " MiB\n" + "\n" +
           "Write it down now \xe2\x80\x94 only its hash is stored, so this\n" +
           "is the only time it can be shown.\n";
}

// Runs `new`, checks that exactly one invite was stored under the printed
// code, and gives that code and the stored record.
struct Created {
    // The code as printed on the first line of output, or "" when none was printed.
    std::string code;
    // The record decoded from the stored value; it stays default-built if the value is missing or
    // does not decode.
    InviteRecord stored;
    std::string out;
};
// The record is looked up by invite_key(code), the key built from the code's hash, so it is found
// only if the program stored it under the hash of the code it printed.
Created create(testing::FreshStore& store, const std::vector<std::string>& args) {
    const std::size_t before = invite_rows(store).size();
    const std::int64_t t0 = now();
    auto run = invite(args);
    const std::int64_t t1 = now();
    Created c;
    c.out = run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    c.code = printed_code(run.out);
    // Four groups of eight characters joined by three dashes, as in
    // "abcdefgh-jkmnpqrs-tuvwxyz2-3456789a".
    EXPECT_EQ(c.code.size(), 35u) << run.out;
    EXPECT_EQ(invite_rows(store).size(), before + 1);
    auto value = store.get(invite_key(c.code));
    EXPECT_TRUE(value);
    // The early returns follow a failed EXPECT and hand back a partly filled result; the caller's
    // later comparisons then fail instead of reading a missing value.
    if (!value) return c;
    auto record = json::decode<InviteRecord>(*value);
    EXPECT_TRUE(record);
    if (!record) return c;
    c.stored = *record;
    EXPECT_TRUE(c.stored.created_at >= t0 && c.stored.created_at <= t1);
    // The record is written in its compact form, byte for byte.
    EXPECT_EQ(*value, json::encode(c.stored));
    // The id is derived from the hash alone, so `list` and `revoke --id` can name an invite
    // without the code.
    EXPECT_EQ(c.stored.id, admin::invite::invite_id(admin::invite::code_hash(c.code)));
    return c;
}

TEST(InviteProgram, NewListShowRevoke) {
    testing::FreshStore store;
    seed_deployment(store);

    // The domain is padded with an ideographic space and a tab and written in mixed case; the
    // checks below expect it stored trimmed and in lower case. The note keeps its quotes and
    // non-ASCII dash unchanged.
    Created made = create(store, {"new", "--domain", " \u3000ACME.Example\t", "--uses", "3", "--days", "1",
                                  "--quota-mb", "10", "--note", "for \"sales\" \u2014 Q3"});
    const InviteRecord& r = made.stored;
    EXPECT_EQ(r.tenant_id, "t-acme");
    EXPECT_EQ(r.domain, "acme.example");
    EXPECT_EQ(r.quota_bytes, 10u * 1048576);
    // One day is exactly 86400 seconds after created_at.
    EXPECT_EQ(r.expires_at, r.created_at + 86400);
    EXPECT_EQ(r.max_uses, 3u);
    EXPECT_EQ(r.used, 0u);
    EXPECT_EQ(r.note, "for \"sales\" \u2014 Q3");
    // The expiry line gives the day count and the absolute Unix time.
    EXPECT_EQ(made.out, created_text(made.code, r, "in 1 days (unix " + std::to_string(*r.expires_at) + ")"));

    auto list = invite({"list"});
    // One row per invite: the id, the domain padded to its column, used/max as "0/3", the state
    // and the note.
    EXPECT_EQ(list.out, kHeader + r.id + "   acme.example                 0/3    usable          for \"sales\" \u2014 Q3\n");
    EXPECT_EQ(list.err, "");
    EXPECT_EQ(list.status, 0);

    // Found by the code however it is typed.
    std::string typed;
    // `typed` is the code in ASCII upper case with every dash dropped.
    for (char c : made.code) {
        if (c != '-') typed += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    // Three spellings that must all find the invite: as printed, as `typed`, and with a leading
    // space and a space in place of the dash at index 17, the second dash (8 + 1 + 8).
    for (const std::string& code : {made.code, typed, " " + made.code.substr(0, 17) + " " + made.code.substr(18)}) {
        auto show = invite({"show", "--code", code});
        EXPECT_EQ(show.out, r.debug() + "\nstate: usable\n") << code;
        EXPECT_EQ(show.status, 0);
    }

    // Revoking by the upper-case, dashless spelling removes the one stored row.
    auto revoke = invite({"revoke", "--code", typed, "--yes"});
    EXPECT_EQ(revoke.out, "revoked\n");
    EXPECT_EQ(revoke.err, "");
    EXPECT_EQ(revoke.status, 0);
    EXPECT_TRUE(invite_rows(store).empty());
    // Once the invite is revoked, both another revoke and a show exit with status 1 and print "no
    // such invite" on stdout, with nothing on stderr.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"revoke", "--code", made.code, "--yes"}, {"show", "--code", made.code}}) {
        auto again = invite(args);
        EXPECT_EQ(again.out, "no such invite\n") << args[0];
        EXPECT_EQ(again.err, "");
        EXPECT_EQ(again.status, 1);
    }
    auto empty = invite({"list"});
    // An empty store prints "no invites" before the header.
    EXPECT_EQ(empty.out, "no invites\n" + kHeader);
    EXPECT_EQ(empty.status, 0);
}

TEST(InviteProgram, NewDecidesTheTenant) {
    struct Case {
        std::vector<std::string> args;
        std::string tenant;  // empty: refused with `err`
        std::string err;
    };
    // Together the cases cover three rules. A --tenant given with a registered domain must match
    // its tenant byte for byte. An unregistered domain needs --tenant naming an existing tenant. A
    // registered domain's own tenant must exist.
    const Case cases[] = {
        {{"new", "--domain", "acme.example"}, "t-acme", ""},
        {{"new", "--domain", "acme.example", "--tenant", "t-acme"}, "t-acme", ""},
        {{"new", "--domain", "acme.example", "--tenant", "t-globex"},
         "",
         "acme.example belongs to tenant t-acme, not t-globex; omit --tenant to use the right one\n"},
        // The tenant is compared byte for byte.
        {{"new", "--domain", "acme.example", "--tenant", "T-ACME"},
         "",
         "acme.example belongs to tenant t-acme, not T-ACME; omit --tenant to use the right one\n"},
        {{"new", "--domain", "new.example", "--tenant", "t-globex"}, "t-globex", ""},
        {{"new", "--domain", "new.example"},
         "",
         "new.example is not a registered domain on this server; add it first, or pass --tenant explicitly\n"},
        {{"new", "--domain", "new.example", "--tenant", "nobody"}, "", "no such tenant: nobody\n"},
        {{"new", "--domain", "orphan.example"}, "", "no such tenant: t-gone\n"},
        // A domain record that does not read counts as none.
        {{"new", "--domain", "broken.example"},
         "",
         "broken.example is not a registered domain on this server; add it first, or pass --tenant explicitly\n"},
        {{"new", "--domain", "broken.example", "--tenant", "t-acme"}, "t-acme", ""},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh store, so an invite minted by one case cannot change the row
        // count another case checks.
        testing::FreshStore store;
        seed_deployment(store);
        // Labels a case by its domain and, when --tenant is given, its value (args[4]).
        const std::string shown = c.args[2] + " " + (c.args.size() > 4 ? c.args[4] : "");
        // Refusal: nothing on stdout, exit status 1, and no invite row stored.
        if (c.tenant.empty()) {
            auto run = invite(c.args);
            EXPECT_EQ(run.out, "") << shown;
            EXPECT_EQ(run.err, c.err) << shown;
            EXPECT_EQ(run.status, 1) << shown;
            EXPECT_TRUE(invite_rows(store).empty()) << shown;
        } else {
            Created made = create(store, c.args);
            EXPECT_EQ(made.stored.tenant_id, c.tenant) << shown;
        }
    }
}

TEST(InviteProgram, NewNumbersAndDefaults) {
    testing::FreshStore store;
    seed_deployment(store);
    const std::vector<std::string> base = {"new", "--tenant", "t-acme", "--domain"};
    // Builds "new --tenant t-acme --domain <domain>" followed by the extra arguments.
    auto args = [&](std::string domain, std::vector<std::string> more) {
        std::vector<std::string> all = base;
        all.push_back(std::move(domain));
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };

    // Defaults: 1 use, 14 days, 1024 MiB, no note.
    Created d = create(store, args("acme.example", {}));
    EXPECT_EQ(d.stored.max_uses, 1u);
    EXPECT_EQ(d.stored.expires_at, d.stored.created_at + 14 * 86400);
    EXPECT_EQ(d.stored.quota_bytes, 1024u * 1048576);
    EXPECT_EQ(d.stored.note, "");
    EXPECT_EQ(d.out, created_text(d.code, d.stored,
                                  "in 14 days (unix " + std::to_string(*d.stored.expires_at) + ")"));

    // 0 days: never expires; "+7" is 7; a quota beyond 64 bits of bytes is
    // held at the largest count.
    Created n = create(store, args("acme.example", {"--days", "0", "--uses", "+7", "--quota-mb", "17592186044416"}));
    EXPECT_EQ(n.stored.expires_at, std::nullopt);
    EXPECT_EQ(n.stored.max_uses, 7u);
    EXPECT_EQ(n.stored.quota_bytes, 18446744073709551615u);
    EXPECT_EQ(n.out, created_text(n.code, n.stored, "never"));
    EXPECT_NE(n.out.find("  quota     : 17592186044415 MiB\n"), std::string::npos);

    // 17592186044415 MiB is 2^64 − 2^20 bytes, which fits exactly. 4294967295 is the largest
    // 32-bit use count.
    Created q = create(store, args("acme.example", {"--quota-mb", "17592186044415", "--uses", "4294967295"}));
    EXPECT_EQ(q.stored.quota_bytes, 17592186044415u * 1048576);
    EXPECT_EQ(q.stored.max_uses, 4294967295u);

    // The largest expiry that fits is kept exactly.
    Created far = create(store, args("acme.example", {"--days", "100000000000000"}));
    // 100000000000000 days × 86400 gives 8640000000000000000 seconds, still under the int64
    // maximum of 9223372036854775807.
    EXPECT_EQ(far.stored.expires_at, far.stored.created_at + 8640000000000000000);

    // A line that does not read one way mints nothing: --domain followed by
    // --uses (no domain "--uses"), --uses given last or twice.
    const auto before = store.dump();
    for (const std::vector<std::string>& line :
         {std::vector<std::string>{"new", "--tenant", "t-acme", "--domain", "--uses", "5"},
          args("acme.example", {"--uses"}), args("acme.example", {"--uses", "2", "--uses", "9"})}) {
        auto run = invite(line);
        EXPECT_EQ(run.status, 2) << ::testing::PrintToString(line);
        EXPECT_EQ(run.out, "") << ::testing::PrintToString(line);
    }
    EXPECT_TRUE(store.dump() == before);
}

// A record stored straight under a hash that begins with `prefix_hex`.
std::string put_invite(testing::FreshStore& store, const std::string& hash_hex, const InviteRecord& r,
                       std::optional<std::string> raw = std::nullopt) {
    std::string hash;
    // Reads two hex digits per byte, so "ff0001" becomes the bytes ff 00 01.
    for (std::size_t i = 0; i < hash_hex.size(); i += 2) {
        hash += static_cast<char>(std::stoi(hash_hex.substr(i, 2), nullptr, 16));
    }
    // Pads with 0x42 to 32 bytes. The keys then sort by the hex given, which fixes the order
    // `list` prints.
    hash.resize(32, '\x42');
    const std::string key = store::Keyspace::prov_invite(hash);
    // `raw`, when given, is stored instead of the encoded record, so a value that is not an invite
    // can be planted.
    store.put(key, raw ? *raw : json::encode(r));
    return key;
}

// Every record built here is filed under t-acme, and its quota_bytes and created_at keep their
// default values.
InviteRecord record(std::string id, std::string domain, std::uint32_t used, std::uint32_t max,
                    std::optional<std::int64_t> expires, std::string note) {
    InviteRecord r;
    r.id = std::move(id);
    r.tenant_id = "t-acme";
    r.domain = std::move(domain);
    r.used = used;
    r.max_uses = max;
    r.expires_at = expires;
    r.note = std::move(note);
    return r;
}

TEST(InviteProgram, ListShowsEveryReadableInviteInHashOrder) {
    testing::FreshStore store;
    const std::int64_t past = 1000, future = 32503680000;  // 1970, 3000
    put_invite(store, "ff0001", record("ff0001", "acme.example", 0, 1, future, "last in hash order"));
    // With an empty id, the row shows the key's first three hash bytes in hex, "0a0b0c".
    put_invite(store, "0a0b0c", record("", "acme.example", 0, 1, std::nullopt, "empty id: the key's"));
    put_invite(store, "100000", record("100000", "acme.example", 1, 1, future, "spent"));
    put_invite(store, "200000", record("200000", "acme.example", 5, 2, past, "spent beats expired"));
    put_invite(store, "300000", record("300000", "acme.example", 0, 4294967295u, past, "expired"));
    put_invite(store, "400000", record("400000", "a-domain-name-longer-than-26.example", 123456, 1234567, future,
                                       "\u00e9t\u00e9 \u65e5\u672c"));
    put_invite(store, "500000", record("longer-id", "\u00e9\u00e9.example", 0, 0, std::nullopt, ""));
    // Valid JSON that does not decode as a record; the expected table leaves it out.
    put_invite(store, "600000", InviteRecord{}, "{\"not\":\"an invite\"}");
    // A stored text cannot add a row of its own or send control sequences.
    put_invite(store, "700000",
               record("700000", "x\x1b[2J.example", 0, 1, std::nullopt, "a\nffffff forged.example   0/1  usable\tb\r"));
    const std::string expected = kHeader +
                                 "0a0b0c   acme.example                 0/1    usable          empty id: the key's\n"
                                 "100000   acme.example                 1/1    all uses spent  spent\n"
                                 "200000   acme.example                 5/2    all uses spent  spent beats expired\n"
                                 "300000   acme.example                 0/4294967295  expired         expired\n"
                                 "400000   a-domain-name-longer-than-26.example 123456/1234567  usable          "
                                 "\u00e9t\u00e9 \u65e5\u672c\n"
                                 "longer-id \u00e9\u00e9.example                   0/0    all uses spent  \n"
                                 "700000   x\\u{1b}[2J.example           0/1    usable          "
                                 "a\\nffffff forged.example   0/1  usable\\tb\\r\n"
                                 "ff0001   acme.example                 0/1    usable          last in hash order\n";
    // Extra arguments after `list` are ignored, and the exit status is still 0.
    auto run = invite({"list", "--ignored", "x"});
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
}

TEST(InviteProgram, ShowPrintsTheRecordAsStored) {
    testing::FreshStore store;
    const std::string code = "abcdefgh-jkmnpqrs-tuvwxyz2-3456789a";
    // Used 2 of 2 makes the state "all uses spent". The note's newline shows escaped in the record
    // dump below, and created_at −1 is printed as stored.
    InviteRecord r = record("", "acme.example", 2, 2, 1000, "line\nbreak");
    r.created_at = -1;
    store.put(invite_key(code), json::encode(r));
    auto run = invite({"show", "--code", code});
    EXPECT_EQ(run.out,
              "InviteRecord {\n"
              "    id: \"\",\n"
              "    tenant_id: \"t-acme\",\n"
              "    domain: \"acme.example\",\n"
              "    quota_bytes: 0,\n"
              "    expires_at: Some(\n"
              "        1000,\n"
              "    ),\n"
              "    max_uses: 2,\n"
              "    used: 2,\n"
              "    note: \"line\\nbreak\",\n"
              "    created_at: -1,\n"
              "}\n"
              "state: all uses spent\n");
    EXPECT_EQ(run.status, 0);

    // Valid JSON that is not a record counts as no invite: exit status 1.
    store.put(invite_key(code), "[1,2,3]");
    auto unreadable = invite({"show", "--code", code});
    EXPECT_EQ(unreadable.out, "no such invite\n");
    EXPECT_EQ(unreadable.status, 1);
}

TEST(InviteProgram, RevokeById) {
    testing::FreshStore store;
    // Both keys begin with abcdef. The second record has an empty id, so its id comes from the key
    // and is also "abcdef".
    const std::string first = put_invite(store, "abcdef01", record("abcdef", "a.example", 0, 1, std::nullopt, "1"));
    const std::string second = put_invite(store, "abcdef02", record("", "a.example", 0, 1, std::nullopt, "2"));
    // Stored id "ABC123" sits first in key order under hash bytes 00 00. The first step shows that
    // "abc123" does not match it.
    const std::string upper = put_invite(store, "0000", record("ABC123", "a.example", 0, 1, std::nullopt, "3"));
    struct Step {
        std::vector<std::string> args;
        std::string out;
        int status;
        std::vector<std::string> left;
    };
    // " ABCDEF " is trimmed and lower-cased and matches both abcdef invites, but each run removes
    // only one, the first in key order. The next run removes the other, and the run after that
    // finds none.
    const Step steps[] = {
        {{"revoke", "--id", "abc123", "--yes"}, "no such invite\n", 1, {upper, first, second}},
        {{"revoke", "--yes", "--id", " ABCDEF "}, "revoked\n", 0, {upper, second}},
        {{"revoke", "--id", "abcdef", "--yes"}, "revoked\n", 0, {upper}},
        {{"revoke", "--id", "abcdef", "--yes"}, "no such invite\n", 1, {upper}},
    };
    for (const Step& s : steps) {
        auto run = invite(s.args);
        EXPECT_EQ(run.out, s.out) << s.args[2];
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, s.status);
        std::vector<std::string> left;
        // Keys come back in key order, which is the order each `left` list is written in.
        for (const auto& row : invite_rows(store)) left.push_back(row.key);
        EXPECT_EQ(left, s.left);
    }
}

}  // namespace
}  // namespace korvel::invite_test
