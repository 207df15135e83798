// korvel-domain-reparent moving a domain, end to end: the built program
// against a fresh store seeded by the test, with exact output, status and
// stored rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/dkimkeys.h"
#include "admin/dnsaudit.h"
#include "admin/dnskeys.h"
#include "admin/domain_record.h"
#include "demo/deployment.h"
#include "store/keyspace.h"
#include "testing/store_fixture.h"
#include "text/json.h"
#include "tools/reparent/claim.h"
#include "tools/reparent/test_support.h"

namespace korvel::reparent {
namespace {

using store::Keyspace;
using test::run;

constexpr std::string_view kDomain = "a.example";

const admin::MasterKey& master() {
    static const admin::MasterKey key = *admin::MasterKey::from_hex(test::kMasterHex);
    return key;
}

// The domain a.example under t-src ("source") with three custom records, two
// audit rows, a zone serial and both kinds of key; tenants t-dst ("dest") and
// t-third. `with_keys` false leaves the key records out.
demo::Seed zone(bool with_keys) {
    demo::Seed seed;
    seed.tenant("t-src", "source");
    seed.tenant("t-dst", "dest");
    seed.tenant("t-third", "third");
    admin::DomainRecord record = demo::domain(kDomain, "t-src", "id-1");
    record.dns_mode = admin::DnsMode::Internal;
    seed.domain(record);
    const std::string rr = Keyspace::dns_rrset_prefix("t-src", kDomain);
    seed.put(rr + std::string("@\0MX", 4), R"(["10 mx.a.example."])");
    seed.put(rr + std::string("www\0A", 5), R"(["192.0.2.1"])");
    seed.put(rr + std::string("www\0AAAA", 8), R"(["2001:db8::1"])");
    seed.put(Keyspace::dns_audit("t-src", kDomain, 1000, 0), R"({"at_millis":1000})");
    seed.put(Keyspace::dns_audit("t-src", kDomain, 2000, 0), R"({"at_millis":2000})");
    seed.put(Keyspace::dns_zone("t-src", kDomain), "42");
    if (with_keys) {
        static const std::string dnssec = *demo::dnssec_record(master(), "t-src", kDomain, 1700000000);
        static const std::string dkim = *admin::dkimkeys::generate_record(master(), "t-src", kDomain);
        seed.put(Keyspace::dns_key("t-src", kDomain), dnssec);
        seed.put(Keyspace::dkim_key("t-src", kDomain), dkim);
    }
    return seed;
}

// zone(), plus accounts: two in t-dst to repoint, one already right, one in
// t-src that stays.
demo::Seed deployment(bool with_keys = true) {
    demo::Seed seed = zone(with_keys);
    seed.account(demo::account("t-dst", "ann@a.example", "stale-id"));
    seed.account(demo::account("t-dst", "ben@A.Example", ""));
    seed.account(demo::account("t-dst", "cat@a.example", "id-1"));
    seed.account(demo::account("t-dst", "dan@other.example", "x"));
    seed.account(demo::account("t-src", "postmaster@a.example", "id-1"));
    return seed;
}

// The plan of a move of a.example from t-src to t-dst with these counts.
std::string plan(int custom, int audit, int serial, int dnssec, int dkim) {
    auto count = [](int n) { return "        " + std::to_string(n); };
    return "domain    a.example\n"
           "  id      id-1   (PRESERVED by this move)\n"
           "  tenant  t-src  ->  t-dst\n"
           "  dnsMode internal\n"
           "carries:\n" +
           count(custom) + " custom DNS record(s)\n" + count(audit) + " audit trail row(s)\n" + count(serial) +
           " zone serial record\n" + count(dnssec) + " DNSSEC key record (re-sealed)\n" + count(dkim) +
           " DKIM key record (re-sealed)\n";
}
const std::string kPlan = plan(3, 2, 1, 1, 1);

const std::string kAccounts =
    "accounts:\n"
    "        2 in t-dst will have domainId set to id-1 — their MAIL DOES NOT MOVE\n"
    "            ann@a.example  (was stale-id)\n"
    "            ben@A.Example  (was unset)\n"
    "        1 in t-src ALSO use a.example and are NOT touched:\n"
    "            postmaster@a.example\n"
    "            After this move those accounts sit in a tenant that does not\n"
    "            own their domain. Pointing them at it would be a cross-tenant\n"
    "            reference, which account creation refuses outright — so they\n"
    "            are left alone. Move them with korvel-tenantmove, or delete\n"
    "            them, or move the domain to THEIR tenant instead.\n";

const std::vector<std::string> kApply = {"--domain", "A.EXAMPLE ", "--to-tenant", "dest",
                                         "--apply",  "--confirm",  "a.example"};

class ReparentMove : public ::testing::Test {
protected:
    void seed(const demo::Seed& s) { ASSERT_TRUE(s.write(*store_.db())); }
    std::map<std::string, std::optional<std::string>> with_key() {
        return {{"KORVEL_DNS_MASTER_KEY_FILE", test::write_master_key(store_)}};
    }
    std::vector<fdb::KeyValue> under(const std::string& prefix) {
        return store_.dump(prefix, Keyspace::prefix_end(prefix));
    }

    testing::FreshStore store_;
};

TEST_F(ReparentMove, ADryRunPrintsThePlanAndWritesNothing) {
    seed(deployment());
    const auto before = store_.dump();
    auto result = run({"--domain", "a.example", "--to-tenant", "t-dst"}, with_key());
    EXPECT_EQ(result.out,
              kPlan + kAccounts + "\nDRY RUN — nothing was changed.\nTo proceed: --apply --confirm a.example\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(store_.dump(), before);
}

TEST_F(ReparentMove, AnAppliedMoveCarriesEverythingAndRepointsTheAccounts) {
    seed(deployment());
    const auto source_rr = under(Keyspace::dns_rrset_prefix("t-src", kDomain));
    const auto source_audit = under(Keyspace::dns_audit_prefix("t-src", kDomain));
    // A stale row under the destination from long ago must not come back.
    store_.put(Keyspace::dns_rrset_prefix("t-dst", kDomain) + "deleted", "stale");

    auto result = run(kApply, with_key());
    EXPECT_EQ(result.out, kPlan + kAccounts +
                              "\n"
                              "copied   3 custom DNS record(s)\n"
                              "copied   2 audit row(s)\n"
                              "copied   zone serial\n"
                              "re-sealed DNSSEC keys for the destination tenant\n"
                              "re-sealed DKIM key for the destination tenant\n"
                              "moved    registry record -> tenant t-dst (id id-1)\n"
                              "cleared  source rows under tenant t-src\n"
                              "repointed 2 account(s) at domainId id-1\n"
                              "\n"
                              "done     a.example: t-src -> t-dst, domainId id-1 unchanged\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);

    // The zone: everything under the destination, nothing under the source.
    auto rebased = [](std::vector<fdb::KeyValue> rows, const std::string& from, const std::string& to) {
        for (auto& r : rows) r.key = to + r.key.substr(from.size());
        return rows;
    };
    const std::string src_rr = Keyspace::dns_rrset_prefix("t-src", kDomain);
    const std::string dst_rr = Keyspace::dns_rrset_prefix("t-dst", kDomain);
    EXPECT_EQ(under(dst_rr), rebased(source_rr, src_rr, dst_rr));
    EXPECT_EQ(
        store_.dump(Keyspace::tenant_root("t-src") + '\0', Keyspace::prefix_end(Keyspace::tenant_root("t-src") + '\0')),
        std::vector<fdb::KeyValue>{});
    EXPECT_EQ(store_.get(Keyspace::dns_zone("t-dst", kDomain)), "42");
    EXPECT_TRUE(test::keys_open_under(*store_.db(), master(), "t-dst", kDomain));

    // The audit trail: the copied rows, then the move's row.
    const std::string dst_audit = Keyspace::dns_audit_prefix("t-dst", kDomain);
    auto trail = under(dst_audit);
    ASSERT_EQ(trail.size(), 3u);
    auto copied = rebased(source_audit, Keyspace::dns_audit_prefix("t-src", kDomain), dst_audit);
    EXPECT_EQ(std::vector<fdb::KeyValue>(trail.begin(), trail.begin() + 2), copied);
    auto row = json::decode<admin::ZoneChange>(trail[2].value);
    ASSERT_TRUE(row);
    EXPECT_EQ(trail[2].key, Keyspace::dns_audit("t-dst", kDomain, static_cast<std::uint64_t>(row->at_millis), 0));
    EXPECT_EQ(trail[2].value, R"({"at_millis":)" + std::to_string(row->at_millis) +
                                  R"(,"actor":"cli:korvel-domain-reparent","action":"mode","name":"a.example",)"
                                  R"("rtype":"MODE","before":["tenant=t-src"],"after":["tenant=t-dst"]})");

    // The registry: three identical copies naming the destination.
    admin::DomainRecord moved = demo::domain(kDomain, "t-dst", "id-1");
    moved.dns_mode = admin::DnsMode::Internal;
    EXPECT_EQ(store_.get(Keyspace::domain_index(kDomain)), moved.serialize());
    EXPECT_EQ(store_.get(Keyspace::domain("t-dst", kDomain)), moved.serialize());
    EXPECT_EQ(store_.get(Keyspace::domain_by_id("id-1")), moved.serialize());
    EXPECT_EQ(store_.get(Keyspace::domain("t-src", kDomain)), std::nullopt);

    // The accounts: both repointed in their row and their index row.
    for (const char* address : {"ann@a.example", "ben@A.Example"}) {
        admin::AccountRecord expected = demo::account("t-dst", address, "id-1");
        EXPECT_EQ(store_.get(Keyspace::prov_account("t-dst", address)), expected.serialize()) << address;
        EXPECT_EQ(store_.get(Keyspace::prov_addr(address)), expected.serialize()) << address;
    }
    EXPECT_EQ(store_.get(Keyspace::prov_account("t-src", "postmaster@a.example")),
              demo::account("t-src", "postmaster@a.example", "id-1").serialize());
    EXPECT_EQ(store_.get(Keyspace::dns_rrset_prefix("t-dst", kDomain) + "deleted"), std::nullopt);

    // Run again: nothing left to do.
    auto again = run(kApply, with_key());
    EXPECT_EQ(again.out,
              "a.example is already in tenant t-dst. Nothing to do.\n"
              "(If accounts still point at a dead domainId, that is a separate\n"
              "repair — run `korvel-domain-reparent audit` to see it.)\n");
    EXPECT_EQ(again.status, 0);
}

// A master key that is well-formed but not the one that sealed the source's
// keys: the survey opens them, so the dry run and the applied move both
// refuse before anything is written (the copy would write under the
// destination before the key phase).
TEST_F(ReparentMove, AWrongMasterKeyIsRefusedBeforeAnythingIsWritten) {
    const std::string did_not_decrypt =
        "stored zone key did not decrypt (AEAD open failed (wrong master key, or a ciphertext moved between slots)); "
        "REFUSING to regenerate — check KORVEL_DNS_MASTER_KEY_FILE before anything else";
    const std::string nothing_moved =
        "\nNothing has moved: the registry still names t-src and the source\nkey material is untouched.\n";
    struct Case {
        const char* name;
        bool dnssec;  // the source holds a DNSSEC record too (it always holds a DKIM record)
        std::string err;
    };
    const Case cases[] = {
        {"both kinds", true,
         "REFUSING: could not re-seal a.example's DNSSEC keys (" + did_not_decrypt +
             ").\nThe master key on this host is not the one that sealed them, or the record is corrupt. Moving them "
             "unread would leave a zone that can never be signed again." +
             nothing_moved},
        {"DKIM only", false,
         "REFUSING: could not re-seal a.example's DKIM key (" + did_not_decrypt +
             ").\nThe master key on this host is not the one that sealed it, or the record is corrupt. Moving it "
             "unread would leave outbound mail signed by a key nobody can verify." +
             nothing_moved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FreshStore store;
        ASSERT_TRUE(deployment().write(*store.db()));
        if (!c.dnssec) store.erase(Keyspace::dns_key("t-src", kDomain));
        const std::map<std::string, std::optional<std::string>> wrong_key = {
            {"KORVEL_DNS_MASTER_KEY_FILE", test::write_master_key(store, std::string(64, 'f'))}};
        const auto before = store.dump();
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--domain", "a.example", "--to-tenant", "t-dst"}, kApply}) {
            auto result = run(args, wrong_key);
            EXPECT_EQ(result.out, plan(3, 2, 1, c.dnssec ? 1 : 0, 1)) << args.size();
            EXPECT_EQ(result.err, c.err) << args.size();
            EXPECT_EQ(result.status, 1) << args.size();
            EXPECT_EQ(store.dump(), before) << args.size();
        }
    }
}

// A key phase that refuses after the claim (the destination holds a DKIM
// key minted separately) says what stands: the claim, pending, and the rows
// copied, which a rerun finishes once the refusal is resolved; and so it is.
TEST_F(ReparentMove, AKeyRefusalAfterTheClaimSaysWhatStands) {
    seed(deployment());
    store_.put(Keyspace::dkim_key("t-dst", kDomain), *admin::dkimkeys::generate_record(master(), "t-dst", kDomain));
    auto refused = run(kApply, with_key());
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.starts_with("REFUSING: a.example has DKIM keys under BOTH t-src and t-dst")) << refused.err;
    EXPECT_TRUE(refused.err.ends_with(
        "Decide which key is the real one before re-running.\n"
        "Nothing has moved: the registry still names t-src and the source\nkey material is untouched.\n"
        "What the move wrote before this step stands (its claim on a.example, pending, and any rows it copied); once "
        "the refusal is resolved, running this move again finishes it.\n"))
        << refused.err;
    const auto claim = store_.get(claim_key(kDomain));
    ASSERT_TRUE(claim && decode_claim(*claim));
    EXPECT_FALSE(decode_claim(*claim)->flipped);
    EXPECT_EQ(under(Keyspace::dns_rrset_prefix("t-dst", kDomain)).size(), 3u);

    // Resolved: the destination's own key was the stray one.
    store_.erase(Keyspace::dkim_key("t-dst", kDomain));
    auto again = run(kApply, with_key());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(admin::DomainRecord::decode(*store_.get(Keyspace::domain_index(kDomain)))->tenant, "t-dst");
}

TEST_F(ReparentMove, RefusalsAndNothingToDoWriteNothing) {
    const std::string not_registered = "no domain \"a.example\" is registered on this cell.\n";
    const std::string no_tenant_tail =
        " exists (looked up as an id, then as a name).\n"
        "Create it first, or check the spelling — a domain filed under a\n"
        "tenant that does not exist is unreachable from every tenant-scoped\n"
        "surface.\n";
    const std::string nothing_to_do_tail =
        ". Nothing to do.\n"
        "(If accounts still point at a dead domainId, that is a separate\n"
        "repair — run `korvel-domain-reparent audit` to see it.)\n";
    const std::string no_domain_id =
        "a.example has no domainId. Run korvel-backfill-domainids first: a move\n"
        "that minted one here would be indistinguishable from the re-key this\n"
        "tool exists to repair.\n";
    const std::string key_refusal =
        "\nREFUSING: a.example has key material and KORVEL_DNS_MASTER_KEY_FILE is not set.\n"
        "\n"
        "DNSSEC and DKIM private halves are sealed with the TENANT in their associated\n"
        "data, so they cannot be copied — a moved ciphertext never opens again, and a\n"
        "record that is present and undecryptable is never regenerated (it must not be:\n"
        "the parent's DS commits to the key we could no longer read). Leaving the keys\n"
        "behind is no better — the next zone load would mint a fresh pair under a DS\n"
        "that still names the old one.\n"
        "\n"
        "Set KORVEL_DNS_MASTER_KEY_FILE to the master key that sealed them and re-run.\n";

    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> puts;  // over zone(false), an empty value erases
        std::string to_tenant;
        std::string out, err;
        int status;
    };
    const std::string index = Keyspace::domain_index(kDomain);
    admin::DomainRecord no_id = demo::domain(kDomain, "t-src", "");
    admin::DomainRecord no_id_at_dest = demo::domain(kDomain, "t-dst", "");
    admin::DomainRecord at_dest = demo::domain(kDomain, "t-dst", "id-1");
    admin::TenantRecord not_its_key;
    not_its_key.id = "t-dst";
    not_its_key.name = "alias";
    // A move from t-src to t-dst recorded in t-dst's trail whose flip never
    // committed: the domain came to t-dst by another way.
    const std::string stale_row = json::encode(admin::ZoneChange{5000,
                                                                 "cli:korvel-domain-reparent",
                                                                 admin::dnsaudit::Action::Mode,
                                                                 "a.example",
                                                                 "MODE",
                                                                 {"tenant=t-src"},
                                                                 {"tenant=t-dst"}});
    const std::string claim("reparent\0move\0a.example", 23);
    const Case cases[] = {
        {"no index entry", {{index, ""}}, "t-dst", "", not_registered, 1},
        {"an index entry that does not decode", {{index, R"({"domain":"a.example"})"}}, "t-dst", "", not_registered, 1},
        {"no such tenant", {}, "nobody", "", "no tenant \"nobody\"" + no_tenant_tail, 1},
        {"a name whose id has no tenant record",
         {{Keyspace::prov_tenant_name("ghost"), "t-gone"}},
         "ghost",
         "",
         "no tenant \"ghost\"" + no_tenant_tail,
         1},
        {"a name whose id is empty",
         {{Keyspace::prov_tenant_name("blank"), std::string("\0", 0)}},
         "blank",
         "",
         "no tenant \"blank\"" + no_tenant_tail,
         1},
        {"already in the destination, by id",
         {},
         "t-src",
         "a.example is already in tenant t-src" + nothing_to_do_tail,
         "",
         0},
        {"already in the destination, by name",
         {},
         "source",
         "a.example is already in tenant t-src" + nothing_to_do_tail,
         "",
         0},
        {"no domain id", {{index, no_id.serialize()}}, "t-dst", "", no_domain_id, 1},
        {"no domain id, already in the destination",
         {{index, no_id_at_dest.serialize()}},
         "t-dst",
         "a.example is already in tenant t-dst" + nothing_to_do_tail,
         "",
         0},
        {"key material without a master key",
         {{Keyspace::dkim_key("t-src", kDomain), "{}"}},
         "t-dst",
         plan(3, 2, 1, 0, 1),
         key_refusal,
         1},
        {"a tenant record whose id is not its key",
         {{Keyspace::prov_tenant("t-alias"), json::encode(not_its_key)}},
         "t-alias",
         "",
         "no tenant \"t-alias\"" + no_tenant_tail,
         1},
        {"a name whose tenant record names another id",
         {{Keyspace::prov_tenant("t-alias"), json::encode(not_its_key)},
          {Keyspace::prov_tenant_name("alias"), "t-alias"}},
         "alias",
         "",
         "no tenant \"alias\"" + no_tenant_tail,
         1},
        {"a stale audit row of a move whose flip never committed",
         {{index, at_dest.serialize()}, {Keyspace::dns_audit("t-dst", kDomain, 5000, 0), stale_row}},
         "t-dst",
         "a.example is already in tenant t-dst" + nothing_to_do_tail,
         "",
         0},
        {"a stale audit row and the pending claim of that move",
         {{index, at_dest.serialize()},
          {Keyspace::dns_audit("t-dst", kDomain, 5000, 0), stale_row},
          {claim, std::string("pending\0t-src\0t-dst\0r1\0", 23)}},
         "t-dst",
         "a.example is already in tenant t-dst" + nothing_to_do_tail,
         "",
         0},
        {"a move from a tenant whose own arrival has not finished",
         {{claim, std::string("flipped\0t-third\0t-src\0r1\0", 25)},
          {Keyspace::dns_rrset_prefix("t-third", kDomain) + "left", "behind"}},
         "t-dst",
         "",
         "REFUSING: a.example came to t-src from t-third and that move has not finished:\n"
         "t-third still holds rows of the zone. Finish it first, then re-run:\n"
         "  korvel-domain-reparent --domain a.example --to-tenant t-src --apply --confirm a.example\n"
         "Nothing was changed.\n",
         1},
    };
    for (bool apply : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (apply ? " (applied)" : ""));
            testing::FreshStore store;
            ASSERT_TRUE(zone(false).write(*store.db()));
            for (const auto& [key, value] : c.puts) {
                if (key == index && value.empty()) {
                    store.erase(key);
                } else {
                    store.put(key, value);
                }
            }
            const auto before = store.dump();
            std::vector<std::string> args = {"--domain", "a.example", "--to-tenant", c.to_tenant};
            if (apply) args.insert(args.end(), {"--apply", "--confirm", "a.example"});
            auto result = run(args);
            EXPECT_EQ(result.out, c.out);
            EXPECT_EQ(result.err, c.err);
            EXPECT_EQ(result.status, c.status);
            EXPECT_EQ(store.dump(), before);
        }
    }
}

// A move that stopped after its flip left the source's key records; the
// destination holds them re-sealed. A finishing run clears the source's
// records when they hold the same keys, whatever their times say, and
// leaves them (status 1) when they hold other keys.
TEST_F(ReparentMove, AFinishingRunComparesKeyRecordsByTheirKeys) {
    struct Case {
        const char* name;
        bool other_keys;
        int status;
    };
    const Case cases[] = {
        {"the same keys, other times", false, 0},
        {"other keys", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FreshStore store;
        demo::Seed s = zone(true);
        s.domain(demo::domain(kDomain, "t-dst", "id-1"));
        s.put(std::string("reparent\0move\0a.example", 23), std::string("flipped\0t-src\0t-dst\0r1\0", 23));
        ASSERT_TRUE(s.write(*store.db()));
        store.erase(Keyspace::domain("t-src", kDomain));
        const std::string src_dnssec = Keyspace::dns_key("t-src", kDomain);
        const std::string src_dkim = Keyspace::dkim_key("t-src", kDomain);
        const std::string dnssec = *store.get(src_dnssec);
        const std::string dkim = *store.get(src_dkim);
        store.put(Keyspace::dns_key("t-dst", kDomain),
                  *admin::dnskeys::reseal_record(master(), dnssec, "t-src", "t-dst", kDomain));
        store.put(Keyspace::dkim_key("t-dst", kDomain),
                  *admin::dkimkeys::reseal_record(master(), dkim, "t-src", "t-dst", kDomain));
        // The mail server touched the source's keys after the flip.
        if (c.other_keys) {
            store.put(src_dnssec, *demo::dnssec_record(master(), "t-src", kDomain, 1800000000));
            store.put(src_dkim, *admin::dkimkeys::generate_record(master(), "t-src", kDomain));
        } else {
            auto record = *admin::dnskeys::decode_record(dnssec);
            for (auto& key : record.keys) key.state_since = 1900000000;
            store.put(src_dnssec, admin::dnskeys::encode_record(record));
            auto keys = *admin::dkimkeys::decode_keys(dkim);
            for (auto& key : keys) key.state_since = 1900000000;
            store.put(src_dkim, admin::dkimkeys::encode_keys(keys));
        }
        const auto source_keys = std::make_pair(store.get(src_dnssec), store.get(src_dkim));
        const auto dest_keys = std::make_pair(store.get(Keyspace::dns_key("t-dst", kDomain)),
                                              store.get(Keyspace::dkim_key("t-dst", kDomain)));

        std::map<std::string, std::optional<std::string>> env = {
            {"KORVEL_DNS_MASTER_KEY_FILE", test::write_master_key(store)}};
        auto result = run(kApply, env);
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        if (c.other_keys) {
            EXPECT_EQ(result.err,
                      "note: the DNSSEC key record under t-src was left in place: it holds other keys than the record "
                      "under t-dst.\n"
                      "note: the DKIM key record under t-src was left in place: it holds other keys than the record "
                      "under t-dst.\n");
            EXPECT_EQ(std::make_pair(store.get(src_dnssec), store.get(src_dkim)), source_keys);
        } else {
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(store.get(src_dnssec), std::nullopt);
            EXPECT_EQ(store.get(src_dkim), std::nullopt);
        }
        EXPECT_EQ(std::make_pair(store.get(Keyspace::dns_key("t-dst", kDomain)),
                                 store.get(Keyspace::dkim_key("t-dst", kDomain))),
                  dest_keys);
        EXPECT_TRUE(result.out.ends_with("done     a.example: t-src -> t-dst, domainId id-1 unchanged\n"))
            << result.out;
        // The rest of the zone was carried.
        EXPECT_EQ(store.get(Keyspace::dns_zone("t-dst", kDomain)), "42");
        const std::string rr = Keyspace::dns_rrset_prefix("t-src", kDomain);
        EXPECT_TRUE(store.dump(rr, Keyspace::prefix_end(rr)).empty());
    }
}

TEST_F(ReparentMove, ATenantIdWithAnUnreadableRecordFallsThroughToTheName) {
    demo::Seed s = deployment(false);
    s.put(Keyspace::prov_tenant("dest"), "not json");
    seed(s);
    auto result = run({"--domain", "a.example", "--to-tenant", "dest"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("  tenant  t-src  ->  t-dst\n"), std::string::npos) << result.out;
}

TEST_F(ReparentMove, AccountListsShowTwentyLinesAndCountTheRest) {
    struct Case {
        int stale;  // destination accounts with a wrong domainId
        std::string tail;
    };
    const Case cases[] = {
        {25, "            … and 5 more\n"},
        {20, ""},
        {0, ""},
    };
    for (const Case& c : cases) {
        testing::FreshStore store;
        demo::Seed s = zone(false);
        s.account(demo::account("t-dst", "right@a.example", "id-1"));
        std::string lines;
        for (int i = 0; i < c.stale; ++i) {
            const std::string address = "u" + std::to_string(100 + i) + "@a.example";
            s.account(demo::account("t-dst", address, "old"));
            if (i < 20) lines += "            " + address + "  (was old)\n";
        }
        ASSERT_TRUE(s.write(*store.db()));
        auto result = run({"--domain", "a.example", "--to-tenant", "dest"});
        const std::string accounts =
            c.stale == 0 ? "accounts:\n        0 in t-dst need their domainId corrected\n"
                         : "accounts:\n       " + std::to_string(c.stale) +
                               " in t-dst will have domainId set to id-1 — their MAIL DOES NOT MOVE\n" + lines + c.tail;
        const std::string out = result.out;
        const auto at = out.find("accounts:\n");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(out.substr(at),
                  accounts + "\nDRY RUN — nothing was changed.\nTo proceed: --apply --confirm a.example\n")
            << c.stale;
    }
}

TEST_F(ReparentMove, SkippedAccountsAreRepointedByALaterRunWithoutTheFlag) {
    seed(deployment(false));
    std::vector<std::string> args = kApply;
    args.push_back("--skip-accounts");
    auto skipped = run(args);
    EXPECT_EQ(skipped.status, 0) << skipped.err;
    EXPECT_NE(skipped.out.find("cleared  source rows under tenant t-src\n"
                               "\n"
                               "SKIPPED  account domainIds (--skip-accounts). 2 account(s) in t-dst still\n"
                               "point at a domainId that names nothing; run without the flag to fix them.\n"
                               "\n"
                               "done     a.example: t-src -> t-dst, domainId id-1 unchanged\n"),
              std::string::npos)
        << skipped.out;
    EXPECT_EQ(skipped.out.find("repointed"), std::string::npos);

    // The same flag again: nothing is left that it would do.
    auto same = run(args);
    EXPECT_EQ(same.out.substr(0, same.out.find('\n')), "a.example is already in tenant t-dst. Nothing to do.");

    // Without --apply the finishing run is a dry run too.
    const auto before = store_.dump();
    auto dry = run({"--domain", "a.example", "--to-tenant", "dest"});
    EXPECT_EQ(dry.status, 0);
    EXPECT_NE(dry.out.find("\nDRY RUN — nothing was changed.\nTo proceed: --apply --confirm a.example\n"),
              std::string::npos);
    EXPECT_EQ(store_.dump(), before);

    auto finished = run(kApply);
    EXPECT_EQ(finished.out,
              "a.example is already in tenant t-dst, but its move from t-src did not finish; finishing it.\n" +
                  plan(0, 0, 0, 0, 0) + kAccounts +
                  "\n"
                  "moved    registry record was already in t-dst (resumed)\n"
                  "cleared  source rows under tenant t-src\n"
                  "repointed 2 account(s) at domainId id-1\n"
                  "\n"
                  "done     a.example: t-src -> t-dst, domainId id-1 unchanged\n");
    EXPECT_EQ(finished.err, "");
    EXPECT_EQ(finished.status, 0);
    EXPECT_EQ(store_.get(Keyspace::prov_account("t-dst", "ann@a.example")),
              demo::account("t-dst", "ann@a.example", "id-1").serialize());
    // One move, one audit row.
    EXPECT_EQ(under(Keyspace::dns_audit_prefix("t-dst", kDomain)).size(), 3u);
}

TEST_F(ReparentMove, AnAccountThatCannotBeRepointedStopsTheRunAfterTheMove) {
    demo::Seed s = zone(false);
    for (const char* address : {"a1@a.example", "a2@a.example", "a4@a.example", "a5@a.example"}) {
        s.account(demo::account("t-dst", address, "old"));
    }
    // An alias too long for a key: its index row can never be written.
    admin::AccountRecord broken = demo::account("t-dst", "a3@a.example", "old");
    broken.aliases = {std::string(10050, 'x') + "@a.example"};
    s.put(Keyspace::prov_account("t-dst", broken.address), broken.serialize());
    seed(s);

    auto result = run(kApply);
    EXPECT_EQ(result.err,
              "  a3@a.example: could not repoint: fdb: FdbError { error_code: 2102 }\n"
              "THE MOVE ITSELF SUCCEEDED. 2 of 5 accounts were repointed;\n"
              "re-run to finish — it is idempotent.\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out.find("done"), std::string::npos);
    EXPECT_EQ(store_.get(Keyspace::prov_account("t-dst", "a2@a.example")),
              demo::account("t-dst", "a2@a.example", "id-1").serialize());
    EXPECT_EQ(store_.get(Keyspace::prov_account("t-dst", "a4@a.example")),
              demo::account("t-dst", "a4@a.example", "old").serialize());
}

TEST_F(ReparentMove, AZoneTooLargeForOneTransactionMovesInPages) {
    seed(zone(false));
    // More custom records than one transaction may write.
    const std::string rr = Keyspace::dns_rrset_prefix("t-src", kDomain);
    for (int i = 0; i < 110; ++i) store_.put(rr + "r" + std::to_string(1000 + i), std::string(99000, 'v'));
    const auto before = under(rr);

    auto result = run(kApply);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("copied   113 custom DNS record(s)\n"), std::string::npos) << result.out;
    EXPECT_TRUE(under(rr).empty());
    const std::string dest = Keyspace::dns_rrset_prefix("t-dst", kDomain);
    auto moved = under(dest);
    ASSERT_EQ(moved.size(), before.size());
    for (std::size_t i = 0; i < moved.size(); ++i) {
        EXPECT_EQ(moved[i].key, dest + before[i].key.substr(rr.size()));
        EXPECT_EQ(moved[i].value, before[i].value);
    }
}

TEST_F(ReparentMove, AZoneOfAHundredThousandCustomRecordsMoves) {
    seed(zone(false));
    const std::string rr = Keyspace::dns_rrset_prefix("t-src", kDomain);
    constexpr int kRecords = 100000;
    for (int batch = 0; batch < kRecords; batch += 10000) {
        demo::Seed s;
        for (int i = batch; i < batch + 10000; ++i) {
            s.put(rr + "host" + std::to_string(1000000 + i) + std::string("\0A", 2), R"(["192.0.2.1"])");
        }
        seed(s);
    }
    const std::size_t records = under(rr).size();
    ASSERT_EQ(records, kRecords + 3u);

    auto result = run(kApply);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("copied   " + std::to_string(records) + " custom DNS record(s)\n"), std::string::npos)
        << result.out;
    EXPECT_TRUE(under(rr).empty());
    EXPECT_EQ(under(Keyspace::dns_rrset_prefix("t-dst", kDomain)).size(), records);
}

}  // namespace
}  // namespace korvel::reparent
