#include "tools/cellops/commands.h"

#include <string_view>

namespace korvel::cellops {

Done run_subcommand(const admin::CellRegistry& registry, const Request& request) {
    struct Entry {
        std::string_view name;
        Done (*run)(const admin::CellRegistry&, const Request&);
    };
    static constexpr Entry kTable[] = {
        {"list", run_list},     {"show", run_show},   {"put", run_put},       {"bind", run_bind},
        {"unbind", run_unbind}, {"route", run_route}, {"audit", run_audit},   {"pauses", run_pauses},
        {"pause", run_pause},   {"resume", run_resume},
    };
    for (const Entry& entry : kTable) {
        if (entry.name == request.subcommand) return entry.run(registry, request);
    }
    return std::unexpected(admin::AdminError::Internal{"unknown subcommand " + request.subcommand});
}

}  // namespace korvel::cellops
