// DomainRecord: a domain's registry record, stored as the same compact JSON
// under the global index, under its owning tenant, and by domain id when the
// id is not empty (keys in store/keyspace.h).
//
// Written (serialize) with the keys in this order, "domainId", "domain",
// "tenant", "selectors" ([] when empty), "active_selector" (only when not
// empty), "dkim_published" (only when present), "created_at", "atRest",
// "settings" (only when not empty), "dnsMode" (only when internal),
// "statusOverride" (only when present). For example
// {"domainId":"i1","domain":"a.b","tenant":"t1","selectors":[],"created_at":0,"atRest":"optional"}.
//
// Read by the record rules of text/json.h: "domain" and "tenant" are
// required, every other key defaults; "dkim_published" and "statusOverride"
// may be null (none). A record that fails in any member is unreadable as a
// whole; decode() then gives none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/atrest.h"
#include "admin/dnsmode.h"
#include "admin/domainstatus.h"
#include "settings/settings.h"
#include "text/json.h"

namespace korvel::admin {

// The selector whose DNS publication was last verified, and when.
struct DkimPublished {
    std::string selector;
    std::uint64_t verified_at = 0;

    bool operator==(const DkimPublished&) const = default;
    static const json::Format<DkimPublished>& json_format();
};

struct DomainRecord {
    std::string domain_id;  // empty: the domain has no id yet
    std::string domain;
    std::string tenant;  // the owning tenant's id
    std::vector<std::string> selectors;
    std::string active_selector;
    std::optional<DkimPublished> dkim_published;
    std::uint64_t created_at = 0;  // seconds since the Unix epoch; 0 when unknown
    DomainAtRest at_rest = DomainAtRest::Optional;
    settings::SettingsMap settings;
    DnsMode dns_mode = DnsMode::External;
    std::optional<OperatorStatus> status_override;

    bool operator==(const DomainRecord&) const = default;
    static const json::Format<DomainRecord>& json_format();

    // The compact JSON stored in every copy.
    std::string serialize() const;
    // The record the bytes hold, or none when they do not read as one.
    static std::optional<DomainRecord> decode(std::string_view bytes);
};

// The id, name and tenant of stored records, read record after record
// without building them (and, after the first records, without allocating),
// for walks that decide on these alone. Not copied or moved.
class DomainKeys {
public:
    // Whether `bytes` read as a record, exactly as DomainRecord::decode
    // decides it; when they do, the three texts as that record would hold
    // them. The views stay valid while `bytes` lives and until the next read.
    bool read(std::string_view bytes);

    std::string_view domain_id() const { return texts_[0]; }
    std::string_view domain() const { return texts_[1]; }
    std::string_view tenant() const { return texts_[2]; }

private:
    json::TextViews texts_{"domainId", "domain", "tenant"};
};

}  // namespace korvel::admin
