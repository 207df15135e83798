// put: creates a cell record or updates the stored one. Only the options
// given change their fields, read and written in one transaction; the
// mailbox count is never touched here.
#include "tools/cellops/commands.h"

namespace korvel::cellops {

Done run_put(const admin::CellRegistry& registry, const Request& request) {
    auto written = registry.edit_cell(*request.cell, [&](admin::CellRecord& cell) {
        if (request.status) cell.status = *request.status;
        const std::pair<const std::optional<std::string>*, std::string*> endpoints[] = {
            {&request.smtp, &cell.smtp},   {&request.https, &cell.https}, {&request.imap, &cell.imap},
            {&request.pop3, &cell.pop3},   {&request.sieve, &cell.sieve}, {&request.download, &cell.download},
        };
        for (const auto& [given, field] : endpoints) {
            if (*given) *field = **given;
        }
        if (request.capacity) cell.capacity = *request.capacity;
    });
    if (!written) return std::unexpected(std::move(written.error()));
    return Report{describe(*written) + "\n", 0};
}

}  // namespace korvel::cellops
