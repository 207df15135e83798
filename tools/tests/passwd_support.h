// Shared by the korvel-passwd tests: the program, its fixed texts and a
// seeded account with every kind of login row the password change clears.
#pragma once

#include <string>
#include <vector>

#include "client/fdb.h"
#include "testing/run_program.h"
#include "testing/store_fixture.h"

namespace korvel::passwd_test {

inline const std::string kPasswd = std::string(KORVEL_TOOLS_DIR) + "/korvel-passwd";

inline const std::string kRefusal =
    "korvel-passwd has no --password option: an argument is visible in `ps`,\n"
    "in shell history, and in any transcript. Run it without and type the\n"
    "password at the prompt.\n";

inline const std::string kUsage =
    "usage: korvel-passwd <address>\n"
    "\n"
    "Prompts twice for the new password with echo off. There is no --password\n"
    "option on purpose: an argument is visible in `ps`, in shell history, and in\n"
    "any transcript of the session.\n";

inline const std::string kPipeWarning = "warning: reading the password from a pipe rather than a terminal\n";

// The credential of "acct-ann" before any change.
inline const std::string kOldCredential = "$argon2id$v=19$m=19456,t=2,p=1$old$old";

inline std::string success(const std::string& address) {
    return "password set for " + address +
           "\n\nNothing recorded it but the argon2 hash \xe2\x80\x94 this tool cannot\n"
           "show it back to you, and neither can anyone else.\n";
}

// Account "acct-ann" of tenant "acme": ann@acme.example with the aliases
// Ann.Smith@acme.example and a@acme.example; account "acct-ann2" beside it
// (its id extends the first one's). Both have failed-login counters,
// application passwords and sessions; ann also an old credential. A group
// address team@acme.example and an unreadable index row bad@acme.example.
void seed_accounts(testing::FreshStore& store);

// The rows of the account "acct-ann" that a password change clears.
std::vector<std::string> cleared_rows();

// True when `phc` verifies `password` under Python's argon2 module (the
// argon2-cffi package of Debian), an Argon2id implementation apart from
// this suite's; the parameters are checked to be those of the credential.
bool verifies_independently(const std::string& phc, const std::string& password);

}  // namespace korvel::passwd_test
