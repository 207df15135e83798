// The command line of korvel-cell-ops, checked completely before anything is
// opened:
//
//   korvel-cell-ops <subcommand> [options]
//
// The first argument names the subcommand. Every argument must be UTF-8
// (status 2). Values are kept exactly as typed. The subcommands that only
// read find options anywhere by exact match, take the next argument as an
// option's value (an option given last counts as absent), count only the
// first occurrence and ignore every other argument; --secs and --status are
// checked for every subcommand. The writing subcommands (put, bind, unbind,
// pause, resume) have no dry run: given an argument anywhere that asks for
// one ("--dry-run", "-n" and the other spellings text::asks_for_dry_run
// names), they refuse it; then they refuse a command line that does not read
// one way (text::writer_line_fault: an argument that is neither the
// subcommand, an option nor an option's value, an option without its value,
// a value that is an option, an option with a value given twice).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "admin/cell_records.h"
#include "text/options.h"

namespace korvel::cellops {

// What the main task is handed.
struct Request {
    std::string subcommand;
    std::optional<std::string> cell;
    std::optional<std::string> domain;
    std::optional<std::string> domains;
    std::optional<std::string> reason;
    std::uint64_t secs = 60;
    std::optional<admin::CellStatus> status;
    std::optional<std::uint64_t> capacity;
    // --smtp, --https, --imap, --pop3, --sieve, --download, as given.
    std::optional<std::string> smtp, https, imap, pop3, sieve, download;
    std::string local_cell_id;  // KORVEL_CELL_ID, as set
};

// The request, or the exit status after the usage text or the refusal was
// printed on standard error. `cell_id` is KORVEL_CELL_ID (null when unset).
std::variant<Request, int> parse_command_line(const text::Options& args, const char* cell_id);

using text::parse_whole_number;

// The stale-map limit from KORVEL_CELL_SERVING_STALENESS_SECS (null when
// unset): n seconds as n * 1000 ms, saturating; the six-hour default when the
// value is unset, not UTF-8 or not a whole number; 0 turns the refusal off.
std::uint64_t stale_limit_ms(const char* staleness_secs);

// The usage text, printed on standard error for a usage error.
extern const std::string_view kUsage;

}  // namespace korvel::cellops
