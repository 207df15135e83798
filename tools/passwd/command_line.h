// korvel-passwd's command line: exactly one login address, and never a
// password or a dry run.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "text/options.h"

namespace korvel::passwd {

// Printed when an argument is "--password" or begins "--password=".
inline constexpr std::string_view kNoPasswordOption =
    "korvel-passwd has no --password option: an argument is visible in `ps`,\n"
    "in shell history, and in any transcript. Run it without and type the\n"
    "password at the prompt.\n";

inline constexpr std::string_view kUsage =
    "usage: korvel-passwd <address>\n"
    "\n"
    "Prompts twice for the new password with echo off. There is no --password\n"
    "option on purpose: an argument is visible in `ps`, in shell history, and in\n"
    "any transcript of the session.\n";

// The address to work on (trimmed, ASCII-lower-cased), or the exit status
// after the refusal, the usage or the address error has been printed on
// standard error. The program writes and has no dry run: an argument
// anywhere that asks for one (text::asks_for_dry_run) is refused first, with
// text::dry_run_refusal's line; then every argument is looked at for a
// password option before they are counted. The arguments are valid UTF-8.
std::variant<std::string, int> address_from(const text::Options& args);

}  // namespace korvel::passwd
