// Address-index entries: what is stored under Keyspace::prov_addr of a login
// address. An entry is a whole AccountRecord, or the record of a group address
// (a GroupRecord, marked by "entity": "group"). Group entries are written
// outside this suite; here they are only told apart from accounts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "admin/provision.h"
#include "text/json.h"

namespace korvel::admin {

// Who may post to a group.
enum class Posting { Open, MembersOnly };
inline constexpr std::string_view kPostingNames[] = {"open", "membersOnly"};
constexpr json::EnumNames json_enum(Posting) {
    return {"Posting", kPostingNames};
}

struct GroupRecord {
    std::string entity;  // "group" in every stored group entry
    std::string id;
    std::string tenant_id;
    std::string address;
    std::string domain;
    std::string domain_id;
    std::string display_name;
    std::vector<std::string> members;
    std::string owner;
    Posting posting = Posting::Open;
    std::uint64_t created_at_secs = 0;
    std::string created_at;

    bool operator==(const GroupRecord&) const = default;
    static const json::Format<GroupRecord>& json_format();
};

// A decoded address-index entry.
class AddressEntry {
public:
    using Account = AccountRecord;
    using Group = GroupRecord;

    explicit AddressEntry(AccountRecord account) : entry_(std::move(account)) {}
    explicit AddressEntry(GroupRecord group) : entry_(std::move(group)) {}

    // The stored bytes as an entry, read through a document tree (in each
    // object the last value of a key wins): a group entry when the value is an
    // object whose "entity" is the string "group", an account entry otherwise.
    // None when the value is not JSON or the record does not read; a group
    // entry that does not read is never tried as an account.
    static std::optional<AddressEntry> decode(std::string_view value);

    const AccountRecord* account() const { return std::get_if<AccountRecord>(&entry_); }
    const GroupRecord* group() const { return std::get_if<GroupRecord>(&entry_); }

private:
    std::variant<AccountRecord, GroupRecord> entry_;
};

}  // namespace korvel::admin
