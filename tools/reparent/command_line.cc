/*
 * Turns the argument list into Settings, or into exit status 2 after one message on standard
 * error. The first argument decides between audit and move. A move with --apply is first checked
 * for a contradicting dry-run request and for an odd command line. Then --json and --max are read
 * for both modes, and only the move goes on to require --domain and --to-tenant, plus a matching
 * --confirm with --apply.
 */
#include "tools/reparent/command_line.h"

#include <array>
#include <limits>

#include "text/unicode.h"

namespace korvel::reparent {

namespace {

constexpr std::string_view kUsage =
    "\n"
    "  --domain <name>       the domain to move\n"
    "  --to-tenant <id|name> the tenant to move it TO\n"
    "  --apply               perform the move (default is a dry run)\n"
    "  --confirm <name>      must equal --domain; required with --apply\n"
    "  --skip-accounts       move the domain but leave account domainIds\n"
    "                        alone (they will still point at nothing)\n"
    "\n"
    "  audit [--json] [--max N]\n"
    "                        read-only: accounts whose domainId names no\n"
    "                        domain, and accounts in a different tenant\n"
    "                        from the domain they belong to\n"
    "\n"
    "Carries the domain's custom DNS records, SOA serial, audit trail and\n"
    "key material. Key material is SEALED to its tenant and is RE-SEALED\n"
    "here, so a domain that has keys needs KORVEL_DNS_MASTER_KEY_FILE.\n"
    "Mailboxes are never moved — see korvel-tenantmove for that.\n";

// Every option of the program, audit's included: the move with --apply
// takes only these.
constexpr std::array<std::string_view, 4> kWithValue = {"--domain", "--to-tenant", "--confirm", "--max"};
constexpr std::array<std::string_view, 3> kAlone = {"--apply", "--skip-accounts", "--json"};

// Puts the program name before the message and the usage text after it; the 2 it returns is the
// exit status the caller passes straight back.
int usage(std::string_view message, Console& console) {
    console.err("korvel-domain-reparent: " + std::string(message) + "\n" + std::string(kUsage));
    return 2;
}

// Both --domain and --confirm are compared in this one form, so " A.Example" and "a.example" count
// as the same name.
std::string domain_form(std::string_view value) {
    return text::lower_full(text::trim(value));
}

}  // namespace

std::optional<std::uint64_t> parse_max(std::string_view text) {
    const auto n = text::parse_whole_number(text);
    // Zero becomes none here, so --max 0 gets the same usage message as a value that does not
    // parse.
    if (n == 0u) return std::nullopt;
    return n;
}

std::variant<Settings, int> parse_command_line(const text::Options& args, Console& console) {
    Settings s;
    s.audit = args.first() == "audit";
    // A move asked both to apply and to be a dry run does neither: which one
    // the operator meant is not for the program to guess.
    if (!s.audit && args.flag("--apply")) {
        if (auto asked = text::dry_run_asked(args)) {
            console.err("korvel-domain-reparent: --apply and " + shown(*asked) +
                        " contradict each other; nothing was written.\n");
            return 2;
        }
        // This runs only for a move with --apply, after the dry-run check; its refusal is printed
        // with the usage text directly, not through usage(), so no program-name prefix is added
        // here.
        if (auto refusal = text::writer_line_refusal(args, "korvel-domain-reparent --apply", false, {kWithValue, kAlone})) {
            console.err(*refusal + std::string(kUsage));
            return 2;
        }
    }
    // These are read before the audit returns, so a move also rejects a bad --max; without --max
    // it keeps the default of 50000.
    s.json = args.flag("--json");
    if (auto max = args.value("--max")) {
        auto n = parse_max(*max);
        if (!n) return usage("--max must be a positive number of accounts", console);
        s.max_accounts = *n;
    }
    if (s.audit) return s;

    auto domain = args.value("--domain");
    if (!domain) return usage("--domain is required (or run `audit`)", console);
    s.domain = domain_form(*domain);
    // A name without a dot, such as localhost, or one that is empty after trimming, is refused.
    if (s.domain.empty() || s.domain.find('.') == std::string::npos) {
        return usage("--domain must be a domain name", console);
    }
    auto to_tenant = args.value("--to-tenant");
    if (!to_tenant) return usage("--to-tenant is required: the tenant id (or name) to move it to", console);
    // The tenant is trimmed but not lower-cased, unlike the domain.
    s.to_tenant = std::string(text::trim(*to_tenant));
    if (s.to_tenant.empty()) return usage("--to-tenant must not be empty", console);
    s.apply = args.flag("--apply");
    s.skip_accounts = args.flag("--skip-accounts");

    if (s.apply) {
        auto confirm = args.value("--confirm");
        if (!confirm) {
            console.err("--apply needs --confirm " + shown(s.domain) +
                        ".\n\n"
                        "A reparent moves a domain's DNS zone, its key material and its\n"
                        "audit trail between tenants. It is reversible by moving it back,\n"
                        "but it is not invisible: between the survey and the flip, custom\n"
                        "records and signing keys change hands.\n");
            return 2;
        }
        // Both sides go through domain_form, so --confirm may differ in case and surrounding
        // blanks; the message shows the trimmed argument as given.
        if (domain_form(*confirm) != s.domain) {
            console.err("--confirm does not match --domain.\n  expected: " + shown(s.domain) +
                        "\n  given:    " + shown(text::trim(*confirm)) + "\nNothing was changed.\n");
            return 2;
        }
    }
    return s;
}

}  // namespace korvel::reparent
