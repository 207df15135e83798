// audit: which of the given domains are now bound to other cells, or, while
// peers are registered, to none (status 1 when any is).
#include "text/unicode.h"
#include "tools/cellops/commands.h"

namespace korvel::cellops {

namespace {

// The comma-separated names, each trimmed, empty ones dropped; order and
// duplicates kept.
std::vector<std::string> split_names(std::string_view list) {
    std::vector<std::string> names;
    for (;;) {
        const std::size_t comma = list.find(',');
        const std::string_view name = text::trim(list.substr(0, comma));
        if (!name.empty()) names.emplace_back(name);
        if (comma == std::string_view::npos) return names;
        list.remove_prefix(comma + 1);
    }
}

}  // namespace

Done run_audit(const admin::CellRegistry& registry, const Request& request) {
    const std::vector<std::string> names = split_names(*request.domains);
    auto report = registry.audit_local_ownership(names);
    if (!report) return std::unexpected(std::move(report.error()));

    Report out;
    out.out = "checked=" + std::to_string(names.size()) + " peers=" + std::to_string(report->peers) +
              " map_age=" + (report->sync_age_ms ? std::to_string(*report->sync_age_ms) + "ms" : "-") +
              " never_synced=" + (report->never_synced ? "true" : "false") + "\n";
    if (report->fenced.empty() && report->unbound.empty()) {
        out.out += "no fenced domains: every name checked is still ours to serve\n";
        return out;
    }
    for (const admin::FencedDomain& f : report->fenced) {
        out.out += "FENCED " + shown(f.domain) + " -> " + shown(f.cell) + " (epoch " + std::to_string(f.epoch) + ")\n";
    }
    // A name no cell claims is refused by the route while peers are
    // registered: it is no more ours to serve than a fenced one.
    for (const std::string& name : report->unbound) {
        out.out += "UNKNOWN " + shown(name) +
                   " — no binding. With peers registered this is REFUSED, not served locally. Bind it if this cell "
                   "owns it.\n";
    }
    out.status = 1;
    return out;
}

}  // namespace korvel::cellops
