/*
 * Checks every stored account against the domain index and collects two kinds of finding, then
 * reports them as text, as one JSON line and as an exit status. run_audit first scans the index
 * once into DomainTables, then pages through tenants and walks each page's account listings,
 * handing each decodable account to examine, which appends findings built with FindingLine to
 * AuditFindings. print_audit, audit_json and audit_status only read the finished AuditFindings, so
 * they may be called in any order once run_audit has succeeded.
 */
#include "tools/reparent/audit.h"

#include <optional>
#include <string_view>
#include <unordered_map>

#include "admin/account.h"
#include "store/keyspace.h"
#include "text/json.h"
#include "tools/reparent/ranges.h"

namespace korvel::reparent {

namespace {

constexpr std::uint64_t kTenantPage = 200;
constexpr std::uint64_t kAccountPage = 200;
// The text report lists at most 50 lines of each kind and counts the rest; the JSON report samples
// at most 5.
constexpr std::size_t kTextLines = 50;
constexpr std::size_t kJsonSamples = 5;

using admin::DomainRecord;
using admin::account::AccountKeys;

// The keys are views into the records' own strings and the values point into the vector, so the
// tables hold only while that vector lives unchanged; run_audit keeps the scan alive for the whole
// walk.
struct DomainTables {
    std::unordered_map<std::string_view, const DomainRecord*> by_id;
    std::unordered_map<std::string_view, const DomainRecord*> by_name;

    explicit DomainTables(const std::vector<DomainRecord>& domains) {
        for (const DomainRecord& d : domains) {
            // A record without an id can be found only by name. When two records share an id or a
            // name, the later one in the vector overwrites the earlier and decides.
            if (!d.domain_id.empty()) by_id[d.domain_id] = &d;
            by_name[d.domain] = &d;
        }
    }

    // Exact match, with no case folding: A.com does not find a.com. Null when absent.
    static const DomainRecord* find(const std::unordered_map<std::string_view, const DomainRecord*>& table,
                                    std::string_view key) {
        auto it = table.find(key);
        return it == table.end() ? nullptr : it->second;
    }
};

// A finding made of stored values and the words between them.
class FindingLine {
public:
    // The stored value goes raw into the JSON line and through shown() into the terminal line, so
    // each value is escaped on its own, apart from the words around it.
    FindingLine& value(std::string_view stored) {
        finding_.line += stored;
        finding_.shown += shown(stored);
        return *this;
    }
    FindingLine& words(std::string_view text) {
        finding_.line += text;
        finding_.shown += text;
        return *this;
    }
    Finding done() { return std::move(finding_); }

private:
    Finding finding_;
};

// With a domainId, an unknown id is a dangling finding and the domain is then looked up by the
// account's domain name, so one account can give both a dangling and a cross-tenant finding.
// Without an id only the name is used, and a name not in the index gives no finding at all.
void examine(const AccountKeys& account, const DomainTables& tables, AuditFindings& findings) {
    const DomainRecord* domain = nullptr;
    if (!account.domain_id().empty()) {
        domain = DomainTables::find(tables.by_id, account.domain_id());
        if (!domain) {
            findings.dangling.push_back(FindingLine()
                                            .value(account.address())
                                            .words(" (tenant ")
                                            .value(account.tenant_id())
                                            .words(") -> domainId ")
                                            .value(account.domain_id())
                                            .words(" — no such domain")
                                            .done());
            domain = DomainTables::find(tables.by_name, account.domain());
        }
    } else {
        domain = DomainTables::find(tables.by_name, account.domain());
    }
    if (domain && domain->tenant != account.tenant_id()) {
        findings.cross_tenant.push_back(FindingLine()
                                            .value(account.address())
                                            .words(" is in tenant ")
                                            .value(account.tenant_id())
                                            .words(" but ")
                                            .value(domain->domain)
                                            .words(" belongs to tenant ")
                                            .value(domain->tenant)
                                            .done());
    }
}

// Example: 51 findings print the first 50, each indented two spaces, then "  … and 1 more".
void list_lines(const std::vector<Finding>& lines, std::string& text) {
    for (std::size_t i = 0; i < lines.size() && i < kTextLines; ++i) text += "  " + lines[i].shown + "\n";
    if (lines.size() > kTextLines) text += "  … and " + std::to_string(lines.size() - kTextLines) + " more\n";
}

// A JSON array of the first samples, each escaped as a JSON string for a
// report: no control or format character of a stored text reaches the
// terminal raw, and the value read back is the line itself.
void sample(const std::vector<Finding>& lines, std::string& out) {
    // An empty list gives "[]"; beyond five findings only the first five in walk order appear,
    // while the counts carry the full number.
    out += '[';
    for (std::size_t i = 0; i < lines.size() && i < kJsonSamples; ++i) {
        if (i > 0) out += ',';
        json::write_string(out, lines[i].line, json::Escapes::Report);
    }
    out += ']';
}

}  // namespace

std::expected<AuditFindings, std::string> run_audit(const admin::DomainRegistry& domains,
                                                    const admin::ProvisionRegistry& provision,
                                                    std::uint64_t max_accounts) {
    AuditFindings findings;
    // One read of at most kAuditDomainBound records; a failure returns its display text before any
    // account is read.
    auto scan = domains.scan(kAuditDomainBound);
    if (!scan) return std::unexpected(scan.error().display());
    findings.domains_seen = scan->domains.size();
    findings.undecodable = scan->undecodable;
    // An index entry that did not decode could be the domain an account needs, so it marks the
    // result incomplete just as a reached bound does, and audit_status then returns 1.
    findings.truncated = scan->truncated || scan->undecodable > 0;
    const DomainTables tables(scan->domains);

    // The accounts of each page of tenants are one walk of listing pages
    // (walk_listings), the tenants in id order, each tenant's accounts in
    // address order. Each account is read only for the texts the checks
    // compare, into one reused AccountKeys; an account that would not decode
    // is skipped, as the listing skips it.
    AccountKeys account;
    // No cursor asks for the first page of tenants; each page's next_cursor continues, and the
    // loop ends when a page gives none.
    std::optional<std::string> tenant_cursor;
    bool ended = false;
    do {
        auto tenants = provision.list_tenants(tenant_cursor, kTenantPage);
        if (!tenants) return std::unexpected(tenants.error().display());
        std::vector<std::string> prefixes;
        prefixes.reserve(tenants->items.size());
        for (const admin::TenantRecord& tenant : tenants->items) {
            prefixes.push_back(store::Keyspace::prov_account_prefix(tenant.id));
        }
        auto walked = walk_listings(*provision.db, prefixes, kAccountPage, [&](fdb::KeyValue&& row) {
            // An undecodable account is skipped before the bound check, so it neither counts in
            // accounts_seen nor causes truncation.
            if (!account.read(row.value)) return true;
            // The bound is checked when one more account arrives, not after counting: with a bound
            // of 3 and exactly 3 accounts the walk ends complete, while a 4th decodable account
            // sets truncated and returning false stops the walk.
            if (findings.accounts_seen == max_accounts) {
                findings.truncated = true;
                ended = true;
                return false;
            }
            ++findings.accounts_seen;
            examine(account, tables, findings);
            return true;
        });
        if (!walked) return std::unexpected(walked.error());
        if (ended) return findings;
        tenant_cursor = std::move(tenants->next_cursor);
    } while (tenant_cursor);
    return findings;
}

void print_audit(const AuditFindings& f, Console& console) {
    std::string text = "scanned " + std::to_string(f.accounts_seen) + " account(s) across " +
                       std::to_string(f.domains_seen) + " domain(s)\n";
    if (f.truncated) {
        text +=
            "INCOMPLETE — the walk stopped at a bound. What follows covers only what was\n"
            "read; raise --max to see the rest. Do not read this as all-clear.\n";
    }
    if (f.undecodable > 0) {
        text += std::to_string(f.undecodable) + " stored row(s) did not decode and were not checked.\n";
    }
    if (!f.dangling.empty()) {
        text += '\n';
        text += std::to_string(f.dangling.size()) + " account(s) name a domainId that does not exist:\n";
        list_lines(f.dangling, text);
    }
    if (!f.cross_tenant.empty()) {
        text += '\n';
        text += std::to_string(f.cross_tenant.size()) + " account(s) are in a different tenant from their domain:\n";
        list_lines(f.cross_tenant, text);
    }
    // The repair advice follows any finding, truncated or not; the all-clear sentence needs no
    // finding and a complete walk, so a truncated walk without findings ends after the INCOMPLETE
    // warning.
    if (!f.dangling.empty() || !f.cross_tenant.empty()) {
        text +=
            "\n"
            "Mail still flows: delivery is keyed by (tenant, canonical address) and the\n"
            "domain uuid appears in no storage key. What is wrong is every tenant-scoped\n"
            "admin view of these accounts.\n"
            "Repair with:  korvel-domain-reparent --domain <name> --to-tenant <tenant>\n";
    } else if (!f.truncated) {
        text +=
            "no account references a domain that does not exist, and no account is in\n"
            "a different tenant from its domain.\n";
    }
    console.out(text);
}

std::string audit_json(const AuditFindings& f) {
    // The keys come in a fixed order, the numbers bare and the flag as true or false; stored text
    // appears only in the samples.
    std::string out = "{\"accountsSeen\":" + std::to_string(f.accounts_seen);
    out += ",\"domainsSeen\":" + std::to_string(f.domains_seen);
    out += std::string(",\"truncated\":") + (f.truncated ? "true" : "false");
    out += ",\"undecodable\":" + std::to_string(f.undecodable);
    out += ",\"danglingCount\":" + std::to_string(f.dangling.size());
    out += ",\"crossTenantCount\":" + std::to_string(f.cross_tenant.size());
    out += ",\"danglingSample\":";
    sample(f.dangling, out);
    out += ",\"crossTenantSample\":";
    sample(f.cross_tenant, out);
    out += '}';
    return out;
}

// A truncated walk gives 1 even with no finding, since unread accounts or undecodable index rows
// may hide some.
int audit_status(const AuditFindings& f) {
    return !f.dangling.empty() || !f.cross_tenant.empty() || f.truncated ? 1 : 0;
}

}  // namespace korvel::reparent
