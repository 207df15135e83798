// korvel-cell-ops: the cell map of a multi-cell deployment, operated from the
// local cell (KORVEL_CELL_ID): list, show and register cells, bind and unbind
// domains, place, list and lift write-pauses, show how this cell routes a
// domain and audit which domains it no longer owns.
//
// The program's steps:
//   1. the log formatter;
//   2. the command line and KORVEL_CELL_ID, checked completely (usage and
//      validation errors, a dry run asked of a subcommand that writes and
//      a writer's command line that does not read one way: status 2; bind, unbind and pause
//      without --yes: status 1), before anything is opened;
//   3. the client network (program::run);
//   4. the main task: open the database, build the cell registry, set its
//      stale-map limit from KORVEL_CELL_SERVING_STALENESS_SECS, run the one
//      subcommand and print its report.
// Exit status: 0 done; 1 a refusal, a finding or an error ("Error: "); 2 usage;
// 101 a fatal start-up failure.
#include <cstdlib>
#include <memory>
#include <utility>
#include <variant>

#include "admin/cells.h"
#include "client/fdb.h"
#include "tools/cellops/command_line.h"
#include "tools/cellops/commands.h"
#include "tools/program.h"

namespace {

namespace cellops = korvel::cellops;
using korvel::program::MainTask;
using korvel::program::Outcome;
using korvel::program::TopError;

Outcome main_task(const cellops::Request& request) {
    auto db = korvel::fdb::Database::open();
    if (!db) return std::unexpected(TopError{db.error().debug()});
    korvel::admin::CellRegistry registry(std::move(*db), request.local_cell_id);
    registry.stale_limit_ms = cellops::stale_limit_ms(std::getenv("KORVEL_CELL_SERVING_STALENESS_SECS"));

    auto done = cellops::run_subcommand(registry, request);
    if (!done) {
        std::string note = done.error().may_have_committed() ? cellops::unknown_result_note(request) : "";
        return std::unexpected(TopError{done.error().debug(), std::move(note)});
    }
    korvel::program::write_out(done->out);
    korvel::program::flush_out();
    return done->status;
}

std::variant<int, MainTask> prepare(const korvel::text::Options& args) {
    auto request = cellops::parse_command_line(args, std::getenv("KORVEL_CELL_ID"));
    if (const int* status = std::get_if<int>(&request)) return *status;
    return MainTask([request = std::get<cellops::Request>(std::move(request))]() { return main_task(request); });
}

}  // namespace

int main(int argc, char** argv) {
    return korvel::program::run(argc, argv, {.install_logger = true}, prepare);
}
