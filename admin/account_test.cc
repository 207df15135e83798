#include "admin/account.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "admin/group.h"
#include "admin/provision.h"
#include "ldap/directory.h"
#include "store/keyspace.h"
#include "testing/store_fixture.h"

namespace korvel::admin {
namespace {

using namespace std::string_literals;
using store::Keyspace;

TEST(PasswordKeys, LayoutsAndRanges) {
    EXPECT_EQ(Keyspace::prov_cred("ab"), "prov\0cred\0ab"s);
    EXPECT_EQ(Keyspace::prov_authfail("a@b.c"), "prov\0authfail\0a@b.c"s);
    EXPECT_EQ(Keyspace::prov_account_id("ab"), "prov\0acctid\0ab"s);
    EXPECT_EQ(Keyspace::app_password_prefix("ab"), "prov\0apppw\0ab\0"s);
    EXPECT_EQ(Keyspace::prov_session_prefix("ab"), "prov\0session\0ab\0"s);
    EXPECT_EQ(Keyspace::prefix_end(Keyspace::app_password_prefix("ab")), "prov\0apppw\0ab\1"s);
    EXPECT_EQ(Keyspace::prefix_end(Keyspace::prov_session_prefix("ab")), "prov\0session\0ab\1"s);
    // The keys of account "abc" lie outside the ranges of account "ab".
    EXPECT_GE(Keyspace::app_password_prefix("abc"), Keyspace::prefix_end(Keyspace::app_password_prefix("ab")));
    EXPECT_GE(Keyspace::prov_session_prefix("abc"), Keyspace::prefix_end(Keyspace::prov_session_prefix("ab")));
}

TEST(AccountKeys, ReadAsTheRecordReadsThem) {
    AccountRecord r;
    r.id = "a1";
    r.tenant_id = "t-\"quoted\"";
    r.address = "someone@example.com";
    r.domain = "example.com";
    r.aliases = {"other@example.com"};
    const std::string stored = r.serialize();

    account::AccountKeys keys;
    ASSERT_TRUE(keys.read(stored));
    EXPECT_EQ(keys.tenant_id(), "t-\"quoted\"");
    EXPECT_EQ(keys.address(), "someone@example.com");
    EXPECT_EQ(keys.domain(), "example.com");
    EXPECT_EQ(keys.domain_id(), "");

    // A record that does not read fails as the record's reader fails, even
    // for a field the keys leave aside.
    for (const std::string bad : {R"({"id":"a","tenantId":"t","address":"x","domain":"d","status":"active",)"
                                  R"("aliases":[1]})",
                                  R"({"id":"a","tenantId":"t","address":"x","domain":"d","status":"gone"})",
                                  R"({"id":"a","tenantId":"t","address":"x","domain":"d"})", "{"}) {
        auto read = keys.read(bad);
        auto record = json::decode<AccountRecord>(bad);
        ASSERT_FALSE(read) << bad;
        ASSERT_FALSE(record) << bad;
        EXPECT_EQ(read.error().message(), record.error().message()) << bad;
    }
}

TEST(HashSecret, GivesASaltedArgon2idPhcString) {
    auto first = account::hash_secret("correct horse battery");
    auto second = account::hash_secret("correct horse battery");
    ASSERT_TRUE(first && second);
    for (const std::string& phc : {*first, *second}) {
        EXPECT_TRUE(phc.starts_with(account::kPhcPrefix)) << phc;
        EXPECT_EQ(phc.size(), account::kPhcLength) << phc;
        EXPECT_EQ(phc.find('=', account::kPhcPrefix.size()), std::string::npos) << phc;  // no padding
        EXPECT_EQ(phc[account::kPhcPrefix.size() + 22], '$') << phc;
    }
    EXPECT_NE(*first, *second);  // a fresh salt each time
    EXPECT_EQ(argon2id_verify(first->c_str(), "correct horse battery", 21), ARGON2_OK);
    EXPECT_NE(argon2id_verify(first->c_str(), "correct horse batterz", 21), ARGON2_OK);

    auto empty = account::hash_secret("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), account::kPhcLength);
    EXPECT_EQ(argon2id_verify(empty->c_str(), "", 0), ARGON2_OK);
}

TEST(Secret, KeepsItsBytesThroughGrowth) {
    account::Secret s;
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        s.push_back(static_cast<char>('a' + i % 26));
        expected += static_cast<char>('a' + i % 26);
    }
    EXPECT_EQ(s.view(), expected);
    s.pop_back();
    EXPECT_EQ(s.view(), expected.substr(0, 299));
    s.clear();
    EXPECT_TRUE(s.empty());
    std::string w = "secret";
    account::wipe(w);
    EXPECT_TRUE(w.empty());
}

// An account of tenant t1 as the mail server stores it: the record under its
// account key and its address-index rows, and the account-id index row.
AccountRecord stored_account(testing::FreshStore& store, const std::string& id, const std::string& address,
                             std::vector<std::string> aliases = {}) {
    AccountRecord a;
    a.id = id;
    a.tenant_id = "t1";
    a.address = address;
    a.domain = address.substr(address.find('@') + 1);
    a.aliases = std::move(aliases);
    const std::string json = a.serialize();
    store.put(Keyspace::prov_account("t1", address), json);
    store.put(Keyspace::prov_addr(address), json);
    for (const std::string& alias : a.aliases) store.put(Keyspace::prov_addr(alias), json);
    store.put(Keyspace::prov_account_id(id), "t1\0"s + address);
    return a;
}

class AccountLookup : public ::testing::Test {
protected:
    testing::FreshStore store;
    ProvisionRegistry registry{store.db()};
};

TEST_F(AccountLookup, ByIdFollowsTheAccountIdIndex) {
    stored_account(store, "ab", "ann@x.example");
    auto found = registry.account_by_id("ab");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->address, "ann@x.example");

    struct Case {
        const char* name;
        std::string index_value;  // under prov_account_id("id1")
        std::string account_key;  // where a readable record is put
        bool found;
    };
    AccountRecord r;
    r.id = "id1";
    r.tenant_id = "t1";
    r.address = "a";
    r.domain = "x";
    const Case cases[] = {
        {"no 00 byte", "t1", Keyspace::prov_account("t1", ""), false},
        {"empty value", "", Keyspace::prov_account("", ""), false},
        {"second 00 kept in the address", "t1\0a\0b"s, Keyspace::prov_account("t1", "a\0b"s), true},
        {"invalid UTF-8 replaced", "t\xff\0a"s, Keyspace::prov_account("t\xef\xbf\xbd", "a"), true},
        {"record elsewhere", "t1\0a"s, Keyspace::prov_account("t2", "a"), false},
    };
    for (const Case& c : cases) {
        testing::FreshStore fresh;
        ProvisionRegistry reg(fresh.db());
        fresh.put(Keyspace::prov_account_id("id1"), c.index_value);
        fresh.put(c.account_key, r.serialize());
        auto got = reg.account_by_id("id1");
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->has_value(), c.found) << c.name;
    }

    // A record that does not read is absent, not an error.
    for (const std::string& bad : {"{"s, R"({"id":"ab"})"s}) {
        store.put(Keyspace::prov_account("t1", "ann@x.example"), bad);
        auto none = registry.account_by_id("ab");
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none) << bad;
    }
    auto unknown = registry.account_by_id("zz");
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);
}

TEST_F(AccountLookup, ByAddressLowerCasesAndSkipsGroups) {
    stored_account(store, "ab", "\xc3\xa4nn@x.example");
    store.put(
        Keyspace::prov_addr("team@x.example"),
        R"({"entity":"group","id":"g","tenantId":"t1","address":"team@x.example","domain":"x.example","owner":"o"})");
    store.put(Keyspace::prov_addr("bad@x.example"), "{");

    auto found = registry.account_by_address("\xc3\x84NN@X.Example");  // U+00C4, capital ASCII
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->id, "ab");

    auto group = registry.resolve_address("team@x.example");
    ASSERT_TRUE(group && *group);
    EXPECT_TRUE((*group)->group());
    for (const char* none : {"team@x.example", "bad@x.example", "nobody@x.example", " \xc3\xa4nn@x.example"}) {
        auto got = registry.account_by_address(none);
        ASSERT_TRUE(got) << none;
        EXPECT_FALSE(*got) << none;
    }
}

TEST_F(AccountLookup, DirectoryOwnership) {
    EXPECT_FALSE(registry.ldap_owns("ann@corp.example"));
    ProvisionRegistry with_directory(store.db());
    with_directory.ldap = std::make_shared<ldap::Directory>(ldap::Directory{{"corp.example", "\xc3\xa4.example"}});
    EXPECT_TRUE(with_directory.ldap_owns("ann@CORP.example"));
    EXPECT_TRUE(with_directory.ldap_owns("ann@\xc3\x84.EXAMPLE"));  // fully lower-cased before the test
    EXPECT_FALSE(with_directory.ldap_owns("ann@other.example"));
}

// Every row of the store.
std::vector<fdb::KeyValue> everything(testing::FreshStore& store) {
    return store.dump();
}

class PasswordChange : public ::testing::Test {
protected:
    testing::FreshStore store;
    ProvisionRegistry registry{store.db()};

    // The rows the mail server keeps for the account "ab" and its neighbour "abc".
    void seed_logins() {
        stored_account(store, "ab", "ann@x.example", {"Ann.Alias@x.example", "ann2@x.example"});
        stored_account(store, "abc", "bob@x.example");
        for (const char* addr :
             {"ann@x.example", "Ann.Alias@x.example", "ann2@x.example", "ann.alias@x.example", "bob@x.example"}) {
            store.put(Keyspace::prov_authfail(addr), "3");
        }
        for (const char* id : {"ab", "abc"}) {
            store.put(Keyspace::app_password_prefix(id) + "phone", "pw");
            store.put(Keyspace::app_password_prefix(id) + "laptop", "pw");
            store.put(Keyspace::prov_session_prefix(id) + "s1", "session");
        }
        store.put(Keyspace::prov_cred("ab"), "$argon2id$old");
    }
};

TEST_F(PasswordChange, SetsTheCredentialAndEndsEveryLoginInOneStep) {
    seed_logins();
    auto set = registry.set_password("ab", "a new long password");
    ASSERT_TRUE(set) << set.error().display();
    EXPECT_TRUE(*set);

    auto cred = store.get(Keyspace::prov_cred("ab"));
    ASSERT_TRUE(cred);
    EXPECT_TRUE(cred->starts_with(account::kPhcPrefix));
    EXPECT_EQ(argon2id_verify(cred->c_str(), "a new long password", 19), ARGON2_OK);

    // The counters of the address and aliases as stored are gone; the
    // lower-cased form of the capitalised alias and the neighbour keep theirs.
    for (const char* gone : {"ann@x.example", "Ann.Alias@x.example", "ann2@x.example"}) {
        EXPECT_FALSE(store.get(Keyspace::prov_authfail(gone))) << gone;
    }
    EXPECT_TRUE(store.get(Keyspace::prov_authfail("ann.alias@x.example")));
    EXPECT_TRUE(store.get(Keyspace::prov_authfail("bob@x.example")));
    const auto apppw_ab =
        store.dump(Keyspace::app_password_prefix("ab"), Keyspace::prefix_end(Keyspace::app_password_prefix("ab")));
    const auto sessions_ab =
        store.dump(Keyspace::prov_session_prefix("ab"), Keyspace::prefix_end(Keyspace::prov_session_prefix("ab")));
    EXPECT_TRUE(apppw_ab.empty());
    EXPECT_TRUE(sessions_ab.empty());
    EXPECT_EQ(
        store.dump(Keyspace::app_password_prefix("abc"), Keyspace::prefix_end(Keyspace::app_password_prefix("abc")))
            .size(),
        2u);
    EXPECT_TRUE(store.get(Keyspace::prov_session_prefix("abc") + "s1"));
    EXPECT_FALSE(store.get(Keyspace::prov_cred("abc")));
}

TEST_F(PasswordChange, RefusalsWriteNothing) {
    seed_logins();
    ProvisionRegistry with_directory(store.db());
    with_directory.ldap = std::make_shared<ldap::Directory>(ldap::Directory{{"x.example"}});
    const auto before = everything(store);

    struct Case {
        const char* name;
        const ProvisionRegistry* registry;
        std::string id;
        std::string password;
        std::string error;  // display text; empty: the outcome is false
    };
    const std::string directory_refusal = "invalid: " + std::string(account::kDirectoryOwned);
    const Case cases[] = {
        // The directory test comes first, even for a short password.
        {"directory-owned, short", &with_directory, "ab", "abc", directory_refusal},
        {"directory-owned", &with_directory, "ab", "a long enough password", directory_refusal},
        {"7 bytes", &registry, "ab", "1234567", "invalid: password too short (min 8 chars)"},
        {"7 bytes, no account", &registry, "zz", "1234567", "invalid: password too short (min 8 chars)"},
        // No account: the directory test is skipped; nothing is hashed or written.
        {"no account, directory", &with_directory, "zz", "a long enough password", ""},
        {"no account", &registry, "zz", "a long enough password", ""},
    };
    for (const Case& c : cases) {
        auto got = c.registry->set_password(c.id, c.password);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().display();
            EXPECT_FALSE(*got) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().display(), c.error) << c.name;
        }
        EXPECT_EQ(everything(store), before) << c.name;
    }
    EXPECT_EQ(account::kDirectoryOwned.size(), 167u);

    // Four two-byte characters are eight bytes: long enough here.
    auto eight = registry.set_password("ab", "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4");
    ASSERT_TRUE(eight);
    EXPECT_TRUE(*eight);
}

TEST_F(PasswordChange, AnAccountGoneBeforeTheWriteGetsNoCredential) {
    seed_logins();
    auto phc = account::hash_secret("a new long password");
    ASSERT_TRUE(phc);
    // Removed in each of the ways the write step can find: the index row, the
    // account row, or an account row that no longer reads.
    struct Case {
        const char* name;
        std::string key;
        std::optional<std::string> value;  // none: cleared
    };
    const Case cases[] = {
        {"index row removed", Keyspace::prov_account_id("ab"), std::nullopt},
        {"index value without 00", Keyspace::prov_account_id("ab"), "t1"},
        {"account row removed", Keyspace::prov_account("t1", "ann@x.example"), std::nullopt},
        {"account row unreadable", Keyspace::prov_account("t1", "ann@x.example"), "{"},
    };
    for (const Case& c : cases) {
        testing::FreshStore fresh;
        ProvisionRegistry reg(fresh.db());
        stored_account(fresh, "ab", "ann@x.example");
        fresh.put(Keyspace::prov_authfail("ann@x.example"), "3");
        fresh.put(Keyspace::prov_session_prefix("ab") + "s1", "session");
        if (c.value) {
            fresh.put(c.key, *c.value);
        } else {
            fresh.erase(c.key);
        }
        const auto before = fresh.dump();
        auto stored = reg.store_credential("ab", *phc);
        ASSERT_TRUE(stored) << c.name << ": " << stored.error().display();
        EXPECT_FALSE(*stored) << c.name;
        EXPECT_EQ(fresh.dump(), before) << c.name;
    }
}

// Conflicts, commits whose outcome is unknown (applied or not), short
// batches: whether or not the account had a credential, the change ends as
// it does without faults. A commit that applied unseen is known by its
// receipt and never made again; one that did not apply is decided again.
// The account holds the new credential, its logins are ended, nothing else
// changed, and no receipt is left behind.
TEST_F(PasswordChange, HoldsUnderInjectedFaults) {
    struct Faults {
        const char* faults;
        unsigned long seeds;  // runs, seeded 1, 2, ...
    };
    const Faults fault_sets[] = {
        {"unknown_plan=a", 1},
        {"unknown_plan=u", 1},
        {"unknown_plan=ua", 1},
        {"conflict=0.3,unknown_applied=0.2,unknown_unapplied=0.2,short_batch=0.5", 6},
    };
    for (bool had_credential : {true, false}) {
        for (const Faults& f : fault_sets) {
            for (unsigned long seed = 1; seed <= f.seeds; ++seed) {
                SCOPED_TRACE(std::string(had_credential ? "a reset" : "a first password") + ", " + f.faults +
                             ", seed " + std::to_string(seed));
                testing::FreshStore fresh;
                stored_account(fresh, "ab", "ann@x.example", {"a2@x.example"});
                if (had_credential) fresh.put(Keyspace::prov_cred("ab"), "$argon2id$v=19$m=19456,t=2,p=1$old$old");
                fresh.put(Keyspace::prov_authfail("a2@x.example"), "1");
                fresh.put(Keyspace::app_password_prefix("ab") + "k", "pw");
                const auto before = fresh.dump();
                {
                    ProvisionRegistry reg(fresh.db_with_faults(f.faults, seed));
                    auto set = reg.set_password("ab", "a new long password");
                    ASSERT_TRUE(set) << set.error().display();
                    EXPECT_TRUE(*set);
                }
                auto cred = fresh.get(Keyspace::prov_cred("ab"));
                ASSERT_TRUE(cred);
                EXPECT_EQ(argon2id_verify(cred->c_str(), "a new long password", 19), ARGON2_OK);
                // What was there, with the credential replaced and the logins gone.
                std::vector<fdb::KeyValue> expected;
                for (const fdb::KeyValue& row : before) {
                    if (row.key == Keyspace::prov_authfail("a2@x.example") ||
                        row.key == Keyspace::app_password_prefix("ab") + "k" || row.key == Keyspace::prov_cred("ab")) {
                        continue;
                    }
                    expected.push_back(row);
                }
                expected.push_back({Keyspace::prov_cred("ab"), *cred});
                std::sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.key < b.key; });
                EXPECT_EQ(fresh.dump(), expected);
            }
        }
    }
}

}  // namespace
}  // namespace korvel::admin
