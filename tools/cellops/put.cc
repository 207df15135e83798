// put: creates a cell record or updates the stored one. Only the options
// given change their fields, read and written in one transaction; the
// mailbox count is never touched here. A stored record that does not decode
// is refused (status 1), never replaced by one rebuilt from nothing.
#include "text/quote.h"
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
    if (!*written) {
        return Report{"refusing: the stored record of cell " + text::debug_quote(*request.cell) +
                          " cannot be read; nothing was written.\n",
                      1};
    }
    return Report{describe(**written) + "\n", 0};
}

}  // namespace korvel::cellops
