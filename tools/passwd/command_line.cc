/*
 * Turns korvel-passwd's arguments into the one address it works on. Otherwise it writes a refusal
 * on standard error and gives exit status 2. A dry-run request is refused first.
 */
#include "tools/passwd/command_line.h"

#include <vector>

#include "text/quote.h"
#include "text/unicode.h"
#include "tools/program.h"

namespace korvel::passwd {

std::variant<std::string, int> address_from(const text::Options& options) {
    if (auto refusal = text::dry_run_refusal(options, "korvel-passwd")) {
        program::write_err(*refusal);
        return 2;
    }
    const std::vector<std::string>& args = options.args();
    for (const std::string& arg : args) {
        if (arg == "--password" || arg.starts_with("--password=")) {
            program::write_err(kNoPasswordOption);
            return 2;
        }
    }
    // Passwords are checked before counting, so "--password x" gets kNoPasswordOption, not the
    // usage.
    if (args.size() != 1) {
        program::write_err(kUsage);
        return 2;
    }
    std::string address = text::lower_ascii(text::trim(args[0]));
    if (address.find('@') == std::string::npos) {
        program::write_err("expected an email address, got " + text::debug_quote(address) + "\n");
        return 2;
    }
    return address;
}

}  // namespace korvel::passwd
