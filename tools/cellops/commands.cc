#include "tools/cellops/commands.h"

#include <string>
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

std::string unknown_result_note(const Request& request) {
    const std::string domain = request.domain ? shown(admin::cells::normalize_domain(*request.domain)) : "";
    const std::string cell = request.cell ? shown(*request.cell) : "";
    const std::string unknown = " may or may not be in force: the result of its commit is unknown.\n";
    const std::string route = "`korvel-cell-ops route --domain " + domain + "` shows how this cell routes it; ";
    const std::string pauses = "`korvel-cell-ops pauses` lists the pauses in force; ";
    if (request.subcommand == "put") {
        return "the record of cell " + cell + " as given" + unknown + "`korvel-cell-ops show --cell " + cell +
               "` shows it; running this put again is safe.\n";
    }
    if (request.subcommand == "bind") {
        return "the binding of " + domain + " to " + cell + unknown + route +
               "run this bind again only if it should be bound to " + cell + " whatever was bound since.\n";
    }
    if (request.subcommand == "unbind") {
        return "the unbinding of " + domain + unknown + route +
               "run this unbind again only if it should be unbound whatever was bound since.\n";
    }
    if (request.subcommand == "pause") {
        return "the write-pause on " + domain + unknown + pauses +
               "run this pause again only if the domain should be paused whatever was done since.\n";
    }
    if (request.subcommand == "resume") {
        return "the resume of " + domain + unknown + pauses +
               "run this resume again only if no pause placed since should stand.\n";
    }
    return "";
}

}  // namespace korvel::cellops
