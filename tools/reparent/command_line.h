// The command line of korvel-domain-reparent:
//
//   korvel-domain-reparent --domain NAME --to-tenant TENANT [--apply --confirm NAME] [--skip-accounts]
//   korvel-domain-reparent audit [--json] [--max N]
//
// Options may stand anywhere (the suite's option scanner); `audit` counts
// only as the first argument. Every check is made here, before anything is
// opened. A move is a dry run unless --apply is given; given with --apply,
// an argument that asks for a dry run (text::asks_for_dry_run, wherever it
// stands) is refused before any other check of the command line's, and then
// a command line that does not read one way (text::writer_line_fault). The
// audit and the move without --apply ignore arguments they do not look up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "text/options.h"
#include "tools/reparent/console.h"

namespace korvel::reparent {

// What the main task is handed.
struct Settings {
    bool audit = false;
    bool json = false;
    std::uint64_t max_accounts = 50000;
    std::string domain;     // move only: trimmed, lower-cased, holds a "."
    std::string to_tenant;  // move only: trimmed, not empty
    bool apply = false;
    bool skip_accounts = false;
};

// The settings, or the exit status (2) after the usage text or the refusal
// was printed on standard error. Arguments must be valid UTF-8.
std::variant<Settings, int> parse_command_line(const text::Options& args, Console& console);

// A `--max` value: an optional "+", then one or more ASCII digits, at most
// 2^64 - 1, not 0.
std::optional<std::uint64_t> parse_max(std::string_view text);

}  // namespace korvel::reparent
