// korvel-passwd: sets the password of one account, named by one of its login
// addresses.
//
// The password is read twice from a prompt that does not echo, never from the
// command line: an argument is visible in `ps`, in shell history and in any
// transcript. It is hashed with Argon2id on the hashing pool and stored as the
// account's credential; the same transaction deletes the account's sessions,
// application passwords and failed-login counters, so every existing login of
// the account ends with the change.
//
// The program's steps:
//   1. the arguments, which must be UTF-8 (otherwise status 101);
//   2. an argument anywhere that asks for a dry run ("--dry-run", "-n" and
//      the other spellings text::asks_for_dry_run names) is refused, as the
//      program writes and has none; then a --password option anywhere is
//      refused, then exactly one argument, an email address (trimmed,
//      ASCII-lower-cased) is required (status 2);
//   3. the password, twice from a terminal, once from a pipe (with a
//      warning), once the process is non-dumpable (no core file holds it);
//      at a terminal echo is off from the first prompt until the second
//      entry was read, and Ctrl-D on an empty first entry asks no more;
//      on a terminal that cannot switch echo off, nothing is read; what was
//      typed before echo went off is discarded; a line of more than 4096
//      bytes (at a terminal, one the terminal may have cut, read to its end)
//      is refused, as is one that is not UTF-8, at a terminal once the
//      second entry was read; what was typed behind the second entry, until
//      the terminal's settings are back, is discarded, so the shell never
//      reads it;
//   4. the two entries must agree and hold at least 12 characters (status 1,
//      nothing changed);
//   5. the client network (program::run), then the main task: look the
//      address up and set the password (tools/passwd/change.h);
//   6. every buffer that held the password is wiped.
// Exit status: 0 set; 1 a refusal or failure; 2 usage; 101 a fatal failure.
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "admin/account.h"
#include "admin/masterkey.h"
#include "text/quote.h"
#include "text/unicode.h"
#include "tools/passwd/change.h"
#include "tools/passwd/command_line.h"
#include "tools/passwd/prompt.h"
#include "tools/program.h"

namespace {

namespace passwd = korvel::passwd;
using korvel::admin::account::Secret;
using korvel::program::MainTask;
using korvel::program::Outcome;
using korvel::program::write_err;

constexpr std::size_t kMinPasswordChars = 12;

// Prints why an entry could not be read; the exit status. A terminal whose
// echo stays on and a line that is too long are refused, an input or output
// error (an entry that is not UTF-8 among them) reaches the top.
int report(const passwd::PromptError& error) {
    using Kind = passwd::PromptError::Kind;
    if (error.kind == Kind::Io || error.kind == Kind::NotUtf8) {
        write_err("Error: " + error.text + "\n");
    } else {
        write_err(error.text + "\n");
    }
    return 1;
}

// Steps 3 and 4: the password, read and checked; the exit status when it
// is refused or cannot be read.
std::optional<int> read_password(const std::string& addr, Secret& password) {
    // At a terminal, echo stays off from the first prompt until the repeat
    // entry was read: keys typed right behind the first entry are the repeat
    // entry, never shown. Ending the entries discards whatever was typed
    // behind the last one (the shell would take it as its own command line)
    // as echo comes back, what was typed while the settings were put back
    // included.
    passwd::HiddenEntries entries;
    passwd::PromptError error;
    const bool first_read =
        entries.read("New password for " + korvel::text::terminal_safe(addr) + ": ", password, error);
    if (!first_read && !error.entry_refused()) return report(error);
    // At a terminal it is typed again, unless the input ended at the first
    // prompt (Ctrl-D on an empty line): nothing more is asked, and the empty
    // entry is refused below as too short. From a pipe the one line stands
    // for both entries. A first entry that is refused (too long, not UTF-8)
    // is refused only once the repeat entry was read, unseen, as the length
    // check below: the operator types it all the same, and with echo back it
    // would go to the shell.
    if (isatty(STDIN_FILENO) == 1 && !entries.input_ended()) {
        Secret repeat;
        passwd::PromptError repeat_error;
        const bool repeat_read = entries.read("Repeat: ", repeat, repeat_error);
        entries.end();
        if (!first_read) return report(error);
        if (!repeat_read) return report(repeat_error);
        // 4: agreement is tested before length.
        if (password.view() != repeat.view()) {
            write_err("passwords do not match; nothing changed\n");
            return 1;
        }
    }
    entries.end();
    if (!first_read) return report(error);
    if (korvel::text::scalar_count(password.view()) < kMinPasswordChars) {
        write_err("password must be at least 12 characters; nothing changed\n");
        return 1;
    }
    return std::nullopt;
}

std::variant<int, MainTask> prepare(const korvel::text::Options& args) {
    // 1, 2: the command line.
    if (!args.all_utf8()) korvel::program::fatal("a command-line argument is not valid UTF-8");
    auto address = passwd::address_from(args);
    if (const int* status = std::get_if<int>(&address)) return *status;
    const std::string addr = std::get<std::string>(std::move(address));

    // 3: the password, held where it can be wiped; the main task shares it.
    // No core file may hold it: the process is non-dumpable before the first
    // prompt, for the rest of its run.
    if (auto kept = korvel::admin::keep_out_of_core_dumps(); !kept) {
        write_err("cannot keep the password out of core dumps (" + kept.error() + "); nothing changed\n");
        return 1;
    }
    if (isatty(STDIN_FILENO) != 1) write_err("warning: reading the password from a pipe rather than a terminal\n");
    auto password = std::make_shared<Secret>();
    if (auto status = read_password(addr, *password)) {
        // Ending at the prompt: nothing typed ahead reaches the shell.
        passwd::discard_typed_input();
        return *status;
    }

    // 5: the main task, once the client network runs.
    return MainTask([addr, password]() -> Outcome { return passwd::change_password(addr, password->view()); });
}

}  // namespace

int main(int argc, char** argv) {
    // 6: the last holder of the password (the main task) wipes it as it goes.
    return korvel::program::run(argc, argv, {}, prepare);
}
