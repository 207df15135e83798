// The subcommands of korvel-cell-ops, one unit each. A subcommand calls the
// registry, one transaction at a time, and builds its whole report before
// anything is printed: on a registry error it returns that error and the
// report is dropped unprinted.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "admin/cells.h"
#include "admin/error.h"
#include "tools/cellops/command_line.h"

namespace korvel::cellops {

// What a finished subcommand prints on standard output, and its exit status.
struct Report {
    std::string out;
    int status = 0;
};

using Done = std::expected<Report, admin::AdminError>;

Done run_list(const admin::CellRegistry& registry, const Request& request);
Done run_show(const admin::CellRegistry& registry, const Request& request);
Done run_put(const admin::CellRegistry& registry, const Request& request);
Done run_bind(const admin::CellRegistry& registry, const Request& request);
Done run_unbind(const admin::CellRegistry& registry, const Request& request);
Done run_route(const admin::CellRegistry& registry, const Request& request);
Done run_audit(const admin::CellRegistry& registry, const Request& request);
Done run_pauses(const admin::CellRegistry& registry, const Request& request);
Done run_pause(const admin::CellRegistry& registry, const Request& request);
Done run_resume(const admin::CellRegistry& registry, const Request& request);

// The subcommand the request names.
Done run_subcommand(const admin::CellRegistry& registry, const Request& request);

// What the operator is told after a writing subcommand ended on a commit
// whose result is unknown: what may or may not be in force, the command that
// shows it, and when running the same command again is safe (whole lines).
std::string unknown_result_note(const Request& request);

// One cell on one line, without a line feed: the id padded to 10 characters,
// a blank, the status padded to 9, then " smtp=", " imap=", " pop3=",
// " sieve=", " dl=" each with its endpoint padded to 22 ("-" when empty),
// " https=" with its endpoint, " mailboxes=" and " capacity=" with their
// numbers. Widths count characters; longer values are not cut.
std::string describe(const admin::CellRecord& cell);

// Whole seconds from `now_ms` until `until_ms`, the fraction dropped; 0 when
// `until_ms` is not after `now_ms`.
std::uint64_t seconds_left(std::uint64_t until_ms, std::uint64_t now_ms);

// A stored text, or an operator's argument, as it stands in one line of a
// report: every character a report never shows raw (controls, format
// characters, blanks other than U+0020, invisible ones) and the backslash
// shown escaped (text::terminal_safe).
std::string shown(std::string_view stored);

}  // namespace korvel::cellops
