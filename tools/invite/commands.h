// The database subcommands of korvel-invite, each run against the provisioning
// registry and printing its answer. Each gives the exit status, or the error
// that ends the program ("Error: " and its debug form, status 1).
#pragma once

#include <cstdint>

#include "admin/provision.h"
#include "tools/invite/command_line.h"
#include "tools/program.h"

namespace korvel_invite {

// Runs `plan` at time `now` (seconds since the Unix epoch, read once when the
// main task started).
korvel::program::Outcome run_plan(const InvitePlan& plan, const korvel::admin::ProvisionRegistry& registry,
                                  std::int64_t now);

}  // namespace korvel_invite
