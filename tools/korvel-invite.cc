// korvel-invite: signup invites. `new` makes an invite for a domain of a
// tenant and prints its code, once; `list` shows every invite, `show` one
// found by its code, `revoke` removes one by its code or short id (with
// --yes), and `reserved` prints the local parts a signup can never claim.
//
// The program's steps:
//   1. the command line, checked completely (an argument that is not UTF-8:
//      status 101; usage errors, a dry run asked of `new` or `revoke` and a
//      command line of theirs that does not read one way: status 2; a
//      refusal: 1); `reserved` is answered here and nothing is opened;
//   2. the client network (program::run);
//   3. the main task: open the database, build the provisioning registry,
//      read the clock once, run the subcommand.
// Exit status: 0 done; 1 a refusal, "no such invite", or an error ("Error: "
// and its debug form); 2 usage; 101 a command line that is not UTF-8, or a
// random source that fails while a code is made.
#include <chrono>
#include <cstdint>
#include <memory>
#include <variant>

#include "admin/provision.h"
#include "client/fdb.h"
#include "tools/invite/command_line.h"
#include "tools/invite/commands.h"
#include "tools/program.h"

namespace {

using korvel::program::MainTask;
using korvel::program::Outcome;

// Whole seconds since the Unix epoch; 0 before it.
std::int64_t now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : seconds;
}

Outcome main_task(const korvel_invite::InvitePlan& plan) {
    auto db = korvel::fdb::Database::open();
    if (!db) return std::unexpected(korvel::program::TopError{db.error().debug()});
    const korvel::admin::ProvisionRegistry registry(*db);
    const std::int64_t now = now_seconds();
    Outcome outcome = korvel_invite::run_plan(plan, registry, now);
    korvel::program::flush_out();  // output that cannot be written ends the run (status 101)
    return outcome;
}

std::variant<int, MainTask> prepare(const korvel::text::Options& args) {
    if (!args.all_utf8()) korvel::program::fatal("a command-line argument is not valid UTF-8");
    auto read = korvel_invite::read_command_line(args, now_seconds());
    if (auto* finished = std::get_if<korvel_invite::Finished>(&read)) {
        korvel::program::write_out(finished->out);
        korvel::program::flush_out();
        if (!finished->err.empty()) korvel::program::write_err(finished->err);
        return finished->status;
    }
    return MainTask([plan = std::get<korvel_invite::InvitePlan>(std::move(read))]() { return main_task(plan); });
}

}  // namespace

int main(int argc, char** argv) {
    return korvel::program::run(argc, argv, {}, prepare);
}
