/*
 * Looks an account up by its login address and sets its password. An error opening the database or
 * in the lookup reaches the top as TopError. A missing account, or a write that failed or found no
 * account, gives status 1 after a line on standard error.
 */
#include "tools/passwd/change.h"

#include <string>

#include "admin/provision.h"
#include "client/fdb.h"
#include "text/quote.h"

namespace korvel::passwd {

program::Outcome change_password(std::string_view address, std::string_view password) {
    auto db = fdb::Database::open();
    if (!db) return std::unexpected(program::TopError{db.error().debug()});
    const admin::ProvisionRegistry registry(*db);

    auto account = registry.account_by_address(address);
    if (!account) return std::unexpected(program::TopError{account.error().debug()});
    // The lookup worked but found no account; the address is escaped before it reaches the
    // terminal.
    if (!*account) {
        program::write_err("no such account: " + text::terminal_safe(address) + "\n");
        return 1;
    }

    auto set = registry.set_password((*account)->id, password);
    if (!set) {
        program::write_err("could not set the password: " + set.error().display() + "\n");
        // The write ended after a commit whose result is unknown, and the
        // credential could not be seen stored: it may still have been.
        if (set.error().may_have_committed()) {
            program::write_err("the new password may or may not be in force; run korvel-passwd again\n");
        }
        return 1;
    }
    // The write ran but reported no account: it was removed between the lookup and the write.
    if (!*set) {
        program::write_err("account disappeared while setting the password\n");
        return 1;
    }
    program::write_out("password set for " + text::terminal_safe(address) + "\n");
    program::write_out(kSetFooter);
    program::flush_out();
    return 0;
}

}  // namespace korvel::passwd
