// korvel-passwd's main task: find the account by its login address and set
// its password.
#pragma once

#include <string_view>

#include "tools/program.h"

namespace korvel::passwd {

inline constexpr std::string_view kSetFooter =
    "\n"
    "Nothing recorded it but the argon2 hash \xe2\x80\x94 this tool cannot\n"
    "show it back to you, and neither can anyone else.\n";

// Opens the database, looks the address up and sets the password of the
// account it names; prints the outcome. Status 0 when the password was set,
// 1 otherwise; an error of opening or of the lookup reaches the top.
program::Outcome change_password(std::string_view address, std::string_view password);

}  // namespace korvel::passwd
