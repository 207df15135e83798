// The account-reference audit: a read-only walk of the domain index and of
// every tenant's accounts that finds
//   dangling      accounts whose domainId names no domain, and
//   cross-tenant  accounts whose domain belongs to another tenant,
// reported as text or as one line of JSON.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "admin/domain_registry.h"
#include "admin/provision.h"
#include "tools/reparent/console.h"

namespace korvel::reparent {

// One finding: its line as the JSON report gives it, and as the text report
// shows it, each stored value escaped on its own (shown()), so that a value
// with a blank at an end shows it where the line would hide it.
struct Finding {
    std::string line;
    std::string shown;

    bool operator==(const Finding&) const = default;
};

struct AuditFindings {
    std::vector<Finding> dangling;      // in walk order: tenants by id, then accounts by address
    std::vector<Finding> cross_tenant;  // in walk order
    std::uint64_t accounts_seen = 0;        // never more than the bound
    std::uint64_t domains_seen = 0;         // records decoded from the index
    std::uint64_t undecodable = 0;          // index entries that did not decode
    bool truncated = false;                 // the walk did not read everything
};

// The domain records the walk reads at most (one transaction).
inline constexpr std::uint64_t kAuditDomainBound = 20000;

// Walks at most `max_accounts` accounts (at least 1). Fails with the
// AdminError's display form of the first failed read.
std::expected<AuditFindings, std::string> run_audit(const admin::DomainRegistry& domains,
                                                    const admin::ProvisionRegistry& provision,
                                                    std::uint64_t max_accounts);

// The text report. Stored text reaches the terminal through shown().
void print_audit(const AuditFindings& findings, Console& console);

// The JSON report, one line without a line end:
// {"accountsSeen":N,"domainsSeen":N,"truncated":B,"undecodable":N,"danglingCount":N,
//  "crossTenantCount":N,"danglingSample":[..],"crossTenantSample":[..]}
// with at most 5 sample lines per list, each a JSON string.
std::string audit_json(const AuditFindings& findings);

// 1 when there is a finding or the walk was truncated, else 0.
int audit_status(const AuditFindings& findings);

}  // namespace korvel::reparent
