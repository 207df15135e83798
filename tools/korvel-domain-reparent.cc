// korvel-domain-reparent: moves a domain, with its custom DNS records, audit
// trail, zone serial and re-sealed keys, from the tenant that owns it to
// another tenant and repoints the destination's accounts; or, as `audit`,
// reports accounts whose domain references dangle or cross tenants.
//
// The program's steps:
//   1. the log formatter;
//   2. the command line, checked completely (usage errors: status 2); a
//      dry run asked for beside --apply is refused first, then a command
//      line that does not read one way (text::writer_line_fault);
//   3. the master key named by KORVEL_DNS_MASTER_KEY_FILE, in both modes
//      (a file that does not load: status 2);
//   4. the client network (program::run);
//   5. the main task: open the database, build the registries, run the move
//      (a dry run unless --apply) or the audit.
// Exit status: 0 done, a dry run, nothing to do, a clean audit; 1 a refusal, a
// failure, findings or a truncated audit; 2 usage; 101 a fatal start-up failure.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "admin/domain_registry.h"
#include "admin/masterkey.h"
#include "admin/provision.h"
#include "client/fdb.h"
#include "text/unicode.h"
#include "tools/program.h"
#include "tools/reparent/audit.h"
#include "tools/reparent/command_line.h"
#include "tools/reparent/console.h"
#include "tools/reparent/move.h"

namespace {

using korvel::admin::MasterKey;
using korvel::program::MainTask;
using korvel::program::Outcome;
namespace reparent = korvel::reparent;

constexpr const char* kMasterKeyVariable = "KORVEL_DNS_MASTER_KEY_FILE";

// The master key, or none when the variable is unset, empty or not UTF-8.
// Gives the exit status when the named file does not load.
std::variant<std::optional<MasterKey>, int> load_master_key(reparent::Console& console) {
    const char* path = std::getenv(kMasterKeyVariable);
    if (path == nullptr || *path == '\0' || !korvel::text::is_valid_utf8(path)) return std::optional<MasterKey>();
    auto key = MasterKey::from_file(path);
    if (!key) {
        console.err(std::string(kMasterKeyVariable) + "=" + reparent::shown(path) + " could not be loaded: " +
                    key.error().display() + "\nFix the file (or unset the variable if this host holds no keys).\n");
        return 2;
    }
    return std::optional<MasterKey>(std::move(*key));
}

int run_audit(const reparent::Settings& settings, const reparent::Registries& registries, reparent::Console& console) {
    auto findings = reparent::run_audit(registries.domains, registries.provision, settings.max_accounts);
    if (!findings) {
        console.err("audit failed: " + findings.error() + "\n");
        return 1;
    }
    if (settings.json) {
        console.out(reparent::audit_json(*findings) + "\n");
    } else {
        reparent::print_audit(*findings, console);
    }
    return reparent::audit_status(*findings);
}

Outcome main_task(const reparent::Settings& settings, const MasterKey* master_key) {
    reparent::StdConsole console;
    auto db = korvel::fdb::Database::open();
    if (!db) {
        console.err("cannot open FoundationDB: " + db.error().debug() + "\n");
        return 1;
    }
    const korvel::admin::DomainRegistry domains{*db, nullptr};
    const korvel::admin::ProvisionRegistry provision(*db);
    const reparent::Registries registries{domains, provision};

    int status = 0;
    if (settings.audit) {
        status = run_audit(settings, registries, console);
    } else {
        const reparent::MoveRequest request{
            .domain = settings.domain,
            .to_tenant = settings.to_tenant,
            .apply = settings.apply,
            .skip_accounts = settings.skip_accounts,
            .master_key = master_key,
        };
        status = reparent::run_move(request, registries, console);
    }
    console.finish();
    return status;
}

std::variant<int, MainTask> prepare(const korvel::text::Options& args) {
    if (!args.all_utf8()) korvel::program::fatal("a command-line argument is not valid UTF-8");
    reparent::StdConsole console;
    auto settings = reparent::parse_command_line(args, console);
    if (const int* status = std::get_if<int>(&settings)) return *status;
    auto key = load_master_key(console);
    if (const int* status = std::get_if<int>(&key)) return *status;

    auto master_key = std::make_shared<std::optional<MasterKey>>(std::move(std::get<std::optional<MasterKey>>(key)));
    return MainTask([settings = std::get<reparent::Settings>(std::move(settings)), master_key]() -> Outcome {
        return main_task(settings, *master_key ? &**master_key : nullptr);
    });
}

}  // namespace

int main(int argc, char** argv) {
    return korvel::program::run(argc, argv, {.install_logger = true}, prepare);
}
