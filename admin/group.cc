#include "admin/group.h"

namespace korvel::admin {

const json::Format<GroupRecord>& GroupRecord::json_format() {
    using R = GroupRecord;
    static const json::Format<R> format("GroupRecord", {
                                                           json::field<&R::entity>("entity").required(),
                                                           json::field<&R::id>("id").required(),
                                                           json::field<&R::tenant_id>("tenantId").required(),
                                                           json::field<&R::address>("address").required(),
                                                           json::field<&R::domain>("domain").required(),
                                                           json::field<&R::domain_id>("domainId"),
                                                           json::field<&R::display_name>("displayName"),
                                                           json::field<&R::members>("members"),
                                                           json::field<&R::owner>("owner").required(),
                                                           json::field<&R::posting>("posting"),
                                                           json::field<&R::created_at_secs>("createdAtSecs"),
                                                           json::field<&R::created_at>("createdAt"),
                                                       });
    return format;
}

std::optional<AddressEntry> AddressEntry::decode(std::string_view value) {
    auto tree = json::parse_tree(value);
    if (!tree) return std::nullopt;
    const json::Value* entity = tree->kind == json::Kind::Object ? tree->find("entity") : nullptr;
    if (entity != nullptr && entity->kind == json::Kind::String && entity->text == "group") {
        auto group = json::read<GroupRecord>(*tree);
        if (!group) return std::nullopt;
        return AddressEntry(std::move(*group));
    }
    auto account = json::read<AccountRecord>(*tree);
    if (!account) return std::nullopt;
    return AddressEntry(std::move(*account));
}

}  // namespace korvel::admin
