// libFuzzer entry for the stored records: the same bytes go to every record
// reader. A record that reads is written as valid UTF-8 JSON that reads back as
// the same record and writes again as the same bytes; the last-key-wins
// reading of the address index agrees with the strict one wherever the strict
// one succeeds; a refusal always says why.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "admin/account.h"
#include "admin/dkimkeys.h"
#include "admin/dnsaudit.h"
#include "admin/dnskeys.h"
#include "admin/domain_record.h"
#include "admin/invite.h"
#include "admin/provision.h"
#include "settings/settings.h"
#include "text/json.h"

namespace {

namespace admin = korvel::admin;
namespace json = korvel::json;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

template <class R>
void round_trip(std::string_view bytes) {
    const auto strict = json::decode<R>(bytes);
    const auto tree = json::decode_tree<R>(bytes);
    if (!strict) {
        check(!strict.error().reason.empty());
        if (!tree) check(!tree.error().reason.empty());
    } else {
        check(tree.has_value() && *tree == *strict);
    }
    for (const auto* decoded : {&strict, &tree}) {
        if (!*decoded) continue;
        const std::string once = json::encode(**decoded);
        check(json::check_encoded(once).has_value());
        const auto again = json::decode<R>(once);
        check(again.has_value() && *again == **decoded);
        check(json::encode(*again) == once);
    }
}

void dnssec_keys(std::string_view bytes) {
    const auto record = admin::dnskeys::decode_record(bytes);
    if (!record) {
        check(!record.error().text().empty());
        return;
    }
    const std::string once = admin::dnskeys::encode_record(*record);
    check(json::check_encoded(once).has_value());
    const auto again = admin::dnskeys::decode_record(once);
    check(again.has_value() && *again == *record);
    check(admin::dnskeys::encode_record(*again) == once);
}

// Both stored versions read as a list of keys, written back as version 2.
void dkim_keys(std::string_view bytes) {
    const auto keys = admin::dkimkeys::decode_keys(bytes);
    if (!keys) {
        check(!keys.error().text().empty());
        return;
    }
    check(!keys->empty());
    const std::string once = admin::dkimkeys::encode_keys(*keys);
    check(json::check_encoded(once).has_value());
    const auto again = admin::dkimkeys::decode_keys(once);
    check(again.has_value() && *again == *keys);
    check(admin::dkimkeys::encode_keys(*again) == once);
}

void domain(std::string_view bytes) {
    const auto record = admin::DomainRecord::decode(bytes);
    const auto strict = json::decode<admin::DomainRecord>(bytes);
    check(record.has_value() == strict.has_value());
    if (!record) return;
    check(*record == *strict);
    const auto again = admin::DomainRecord::decode(record->serialize());
    check(again.has_value() && *again == *record && again->serialize() == record->serialize());
}

void account(std::string_view bytes) {
    const auto record = json::decode<admin::AccountRecord>(bytes);
    if (record) check(record->serialize() == json::encode(*record));
    // The audit's reading of the same bytes: the same outcome, the same texts.
    admin::account::AccountKeys keys;
    const auto read = keys.read(bytes);
    check(read.has_value() == record.has_value());
    if (!read) {
        check(read.error().message() == record.error().message());
        return;
    }
    check(keys.tenant_id() == record->tenant_id && keys.address() == record->address &&
          keys.domain() == record->domain && keys.domain_id() == record->domain_id);
}

// The invite listing's reading and revoke-by-id's reading agree.
void invite(std::string_view bytes) {
    const std::string key = "prov invite key";
    const auto record = admin::invite::record_from_row(key, bytes);
    admin::invite::RowId row_id;
    const auto id = row_id.read(key, bytes);
    check(id.has_value() == record.has_value());
    if (record) check(*id == record->id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    round_trip<admin::TenantRecord>(bytes);
    round_trip<admin::AccountRecord>(bytes);
    round_trip<admin::Coexistence>(bytes);
    round_trip<admin::DomainRecord>(bytes);
    round_trip<admin::DkimPublished>(bytes);
    round_trip<admin::KeyRecord>(bytes);
    round_trip<admin::StoredKey>(bytes);
    round_trip<admin::StoredDkimKey>(bytes);
    round_trip<admin::ZoneChange>(bytes);
    round_trip<korvel::settings::SettingsMap>(bytes);
    round_trip<korvel::settings::Layer>(bytes);
    dnssec_keys(bytes);
    dkim_keys(bytes);
    domain(bytes);
    account(bytes);
    invite(bytes);
    return 0;
}
