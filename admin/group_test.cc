#include "admin/group.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel::admin {
namespace {

// The six required keys of a group entry.
const std::string kGroupKeys =
    R"("entity":"group","id":"g1","tenantId":"t1","address":"team@x.example","domain":"x.example","owner":"ann@x.example")";
// Every required field of an account record.
const std::string kAccountKeys =
    R"("id":"a1","tenantId":"t1","address":"ann@x.example","domain":"x.example","status":"active")";

std::string group_with(const std::string& extra) {
    return "{" + kGroupKeys + (extra.empty() ? "" : "," + extra) + "}";
}

enum class Kind { None, Account, Group };

Kind kind_of(const std::optional<AddressEntry>& e) {
    if (!e) return Kind::None;
    return e->group() != nullptr ? Kind::Group : Kind::Account;
}

TEST(AddressEntry, TellsGroupsFromAccountsAndUnreadableValues) {
    struct Case {
        const char* name;
        std::string value;
        Kind kind;
    };
    const Case cases[] = {
        {"group, required keys only", group_with(""), Kind::Group},
        {"account object", "{" + kAccountKeys + "}", Kind::Account},
        {"account array form", R"(["a1","t1","ann@x.example","x.example","","","active"])", Kind::Account},
        {"white space around", " \t\r\n{" + kAccountKeys + "}\n ", Kind::Account},
        // A group entry that does not read is never tried as an account.
        {"group without owner, with account fields",
         R"({"entity":"group","id":"g1","tenantId":"t1","address":"a@x","domain":"x","status":"active"})", Kind::None},
        {"group missing tenantId", R"({"entity":"group","id":"g1","address":"a@x","domain":"x","owner":"o"})",
         Kind::None},
        // Any other entity is an account entry, read as such.
        {"entity Group", "{\"entity\":\"Group\"," + kAccountKeys + "}", Kind::Account},
        {"entity with trailing space", "{\"entity\":\"group \"," + kAccountKeys + "}", Kind::Account},
        {"entity number", "{\"entity\":1," + kAccountKeys + "}", Kind::Account},
        {"entity other, not an account", R"({"entity":"alias","id":"a1"})", Kind::None},
        // The last occurrence of a key decides.
        {"entity other then group", "{\"entity\":\"x\"," + kGroupKeys + "}", Kind::Group},
        {"entity group then other", "{" + kGroupKeys + ",\"entity\":\"x\"," + kAccountKeys + "}", Kind::Account},
        {"account with status twice", "{" + kAccountKeys + ",\"status\":\"locked\"}", Kind::Account},
        // Posting.
        {"posting membersOnly object", group_with(R"("posting":{"membersOnly":null})"), Kind::Group},
        {"posting string", group_with(R"("posting":"membersOnly")"), Kind::Group},
        {"posting object true", group_with(R"("posting":{"membersOnly":true})"), Kind::None},
        {"posting empty object", group_with(R"("posting":{})"), Kind::None},
        {"posting capitalised", group_with(R"("posting":"MembersOnly")"), Kind::None},
        {"posting two keys", group_with(R"("posting":{"open":null,"membersOnly":null})"), Kind::None},
        // createdAtSecs.
        {"createdAtSecs max", group_with(R"("createdAtSecs":18446744073709551615)"), Kind::Group},
        {"createdAtSecs 2^64", group_with(R"("createdAtSecs":18446744073709551616)"), Kind::None},
        {"createdAtSecs negative", group_with(R"("createdAtSecs":-1)"), Kind::None},
        {"createdAtSecs fraction", group_with(R"("createdAtSecs":1.0)"), Kind::None},
        {"createdAtSecs exponent", group_with(R"("createdAtSecs":1e3)"), Kind::None},
        {"createdAtSecs quoted", group_with(R"("createdAtSecs":"1")"), Kind::None},
        // Null is not absent.
        {"members null", group_with(R"("members":null)"), Kind::None},
        {"displayName null", group_with(R"("displayName":null)"), Kind::None},
        {"members not strings", group_with(R"("members":[1])"), Kind::None},
        {"unknown keys ignored", group_with(R"("x":[{"y":null}],"z":1e999)"), Kind::Group},
        // Not an entry at all.
        {"string", R"("ann@x.example")", Kind::None},
        {"number", "1", Kind::None},
        {"boolean", "true", Kind::None},
        {"null", "null", Kind::None},
        {"empty", "", Kind::None},
        {"trailing text", "{" + kAccountKeys + "}x", Kind::None},
        {"not json", "{", Kind::None},
        {"too deep", std::string(128, '[') + std::string(128, ']'), Kind::None},
    };
    for (const Case& c : cases) EXPECT_EQ(kind_of(AddressEntry::decode(c.value)), c.kind) << c.name;
}

TEST(AddressEntry, GroupFieldsTakeTheirDefaults) {
    auto entry = AddressEntry::decode(group_with(""));
    ASSERT_TRUE(entry && entry->group());
    const GroupRecord& g = *entry->group();
    EXPECT_EQ(g.entity, "group");
    EXPECT_EQ(g.id, "g1");
    EXPECT_EQ(g.owner, "ann@x.example");
    EXPECT_EQ(g.domain_id, "");
    EXPECT_EQ(g.display_name, "");
    EXPECT_TRUE(g.members.empty());
    EXPECT_EQ(g.posting, Posting::Open);
    EXPECT_EQ(g.created_at_secs, 0u);
    EXPECT_EQ(g.created_at, "");

    auto full = AddressEntry::decode(
        group_with(R"("members":["a","b"],"posting":{"membersOnly":null},"createdAtSecs":18446744073709551615)"));
    ASSERT_TRUE(full && full->group());
    EXPECT_EQ(full->group()->members, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(full->group()->posting, Posting::MembersOnly);
    EXPECT_EQ(full->group()->created_at_secs, UINT64_MAX);
}

TEST(AddressEntry, RepeatedKeysKeepTheLastValue) {
    // The record reader alone refuses a repeated field; an index entry is read
    // through a document tree, where the last value wins.
    const std::string value = "{" + kAccountKeys + ",\"status\":\"locked\"}";
    EXPECT_FALSE(json::decode<AccountRecord>(value));
    auto entry = AddressEntry::decode(value);
    ASSERT_TRUE(entry && entry->account());
    EXPECT_EQ(entry->account()->status, AccountStatus::Locked);
    EXPECT_EQ(entry->account()->id, "a1");
}

}  // namespace
}  // namespace korvel::admin
