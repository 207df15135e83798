#include "tools/invite/commands.h"

#include <optional>
#include <string>
#include <utility>

#include "admin/domain_registry.h"
#include "admin/invite.h"
#include "client/fdb.h"
#include "text/quote.h"
#include "tools/invite/report.h"

namespace korvel_invite {

namespace admin = korvel::admin;
namespace fdb = korvel::fdb;
namespace text = korvel::text;
using korvel::program::Outcome;
using korvel::program::TopError;
using korvel::program::write_err;
using korvel::program::write_out;

namespace {

TopError top(const admin::AdminError& error) {
    return TopError{error.debug()};
}

// The tenant the invite goes to, or the status of a refusal (printed).
std::expected<std::string, Outcome> decide_tenant(const Create& plan) {
    // The domain is read through a handle of its own.
    auto db = fdb::Database::open();
    if (!db) return std::unexpected(Outcome(std::unexpected(TopError{db.error().debug()})));
    const admin::DomainRegistry domains{*db, nullptr};
    auto record = domains.get_by_name(plan.domain);
    if (!record) return std::unexpected(Outcome(std::unexpected(top(record.error()))));

    if (!*record) {
        if (plan.tenant) return *plan.tenant;
        write_err(text::terminal_safe(plan.domain) +
                  " is not a registered domain on this server; add it first, or pass --tenant explicitly\n");
        return std::unexpected(Outcome(1));
    }
    const std::string& owner = (*record)->tenant;
    if (!plan.tenant || *plan.tenant == owner) return owner;
    write_err(text::terminal_safe(plan.domain) + " belongs to tenant " + text::terminal_safe(owner) + ", not " +
              text::terminal_safe(*plan.tenant) + "; omit --tenant to use the right one\n");
    return std::unexpected(Outcome(1));
}

Outcome run_new(const Create& plan, const admin::ProvisionRegistry& registry, std::int64_t now) {
    auto tenant = decide_tenant(plan);
    if (!tenant) return tenant.error();
    auto found = registry.get_tenant(*tenant);
    if (!found) return std::unexpected(top(found.error()));
    if (!*found) {
        write_err("no such tenant: " + text::terminal_safe(*tenant) + "\n");
        return 1;
    }
    auto expires_at = expiry(now, plan.days);
    if (!expires_at) {
        // Checked on the command line already; only a clock that moved on
        // across the limit since then comes here.
        write_err(not_a_number("--days", std::to_string(plan.days)).err);
        return 2;
    }

    admin::InviteRecord record;
    record.tenant_id = *tenant;
    record.domain = plan.domain;
    record.quota_bytes = plan.quota_bytes;
    record.expires_at = *expires_at;
    record.max_uses = plan.max_uses;
    record.used = 0;
    record.note = plan.note;
    record.created_at = now;
    auto code = registry.create_invite(record);
    if (!code) {
        TopError error = top(code.error());
        if (code.error().may_have_committed()) {
            error.note = "the invite may or may not be stored: the result of its commit is unknown, and its code is "
                         "lost.\n`korvel-invite list` shows it if it is (for " +
                         text::terminal_safe(plan.domain) +
                         ", created now): revoke it by its id, then run this command again.\n";
        }
        return std::unexpected(std::move(error));
    }
    write_out(created_report(*code, record, now));
    return 0;
}

Outcome run_list(const admin::ProvisionRegistry& registry, std::int64_t now) {
    auto invites = registry.list_invites();
    if (!invites) return std::unexpected(top(invites.error()));
    write_list_report(*invites, now, [](std::string_view lines) { write_out(lines); });
    return 0;
}

Outcome run_show(const Show& plan, const admin::ProvisionRegistry& registry, std::int64_t now) {
    auto invite = registry.get_invite(plan.code);
    if (!invite) return std::unexpected(top(invite.error()));
    if (!*invite) {
        write_out("no such invite\n");
        return 1;
    }
    write_out(show_report(**invite, now));
    return 0;
}

Outcome run_revoke(const Revoke& plan, const admin::ProvisionRegistry& registry) {
    auto revoked = plan.by_id ? registry.revoke_invite_by_id(plan.value) : registry.revoke_invite(plan.value);
    if (!revoked) {
        TopError error = top(revoked.error());
        if (revoked.error().may_have_committed()) {
            error.note = std::string("the invite may or may not be revoked: the result of its commit is unknown.\n") +
                         (plan.by_id ? "`korvel-invite list`" : "`korvel-invite show` with the same code") +
                         " shows whether it is still there; running this revoke again is safe.\n";
        }
        return std::unexpected(std::move(error));
    }
    write_out(*revoked ? "revoked\n" : "no such invite\n");
    return *revoked ? 0 : 1;
}

}  // namespace

Outcome run_plan(const InvitePlan& plan, const admin::ProvisionRegistry& registry, std::int64_t now) {
    if (const auto* create = std::get_if<Create>(&plan)) return run_new(*create, registry, now);
    if (std::holds_alternative<List>(plan)) return run_list(registry, now);
    if (const auto* show = std::get_if<Show>(&plan)) return run_show(*show, registry, now);
    return run_revoke(std::get<Revoke>(plan), registry);
}

}  // namespace korvel_invite
