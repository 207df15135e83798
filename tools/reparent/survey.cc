#include "tools/reparent/survey.h"

#include <string>
#include <utility>

#include "store/keyspace.h"
#include "text/quote.h"
#include "tools/reparent/claim.h"
#include "tools/reparent/keys.h"

namespace korvel::reparent {

using store::Keyspace;

namespace {

constexpr std::size_t kListedAccounts = 20;
const std::string kIndent(12, ' ');

// Step 1: the record from the global index.
std::optional<int> find_domain(const Registries& registries, MoveContext& ctx, Console& console) {
    auto record = registries.domains.get_by_name(ctx.domain);
    if (!record) {
        console.err("cannot read the domain index: " + record.error().display() + "\n");
        return 1;
    }
    if (!*record) {
        console.err("no domain " + text::debug_quote(ctx.domain) + " is registered on this cell.\n");
        return 1;
    }
    ctx.record = std::move(**record);
    ctx.source_tenant = ctx.record.tenant;
    return std::nullopt;
}

// Step 2: the destination, as a tenant id, then as a tenant name whose id
// names a tenant record.
std::optional<int> find_destination(const MoveRequest& request, const Registries& registries, MoveContext& ctx,
                                    Console& console) {
    auto by_id = registries.provision.get_tenant(request.to_tenant);
    if (!by_id) {
        console.err("cannot read the tenant record: " + by_id.error().display() + "\n");
        return 1;
    }
    // A record whose id is not its key names a tenant that is not there.
    if (*by_id && (*by_id)->id == request.to_tenant) {
        ctx.dest_tenant = (*by_id)->id;
        return std::nullopt;
    }
    auto by_name = registries.provision.tenant_id_by_name(request.to_tenant);
    if (!by_name) {
        console.err("cannot resolve the tenant name: " + by_name.error().display() + "\n");
        return 1;
    }
    if (*by_name && !(*by_name)->empty()) {
        // A name row whose id names no tenant record leads nowhere.
        auto named = registries.provision.get_tenant(**by_name);
        if (!named) {
            console.err("cannot read the tenant record: " + named.error().display() + "\n");
            return 1;
        }
        if (*named && (*named)->id == **by_name) {
            ctx.dest_tenant = std::move(**by_name);
            return std::nullopt;
        }
    }
    console.err("no tenant " + text::debug_quote(request.to_tenant) +
                " exists (looked up as an id, then as a name).\n"
                "Create it first, or check the spelling — a domain filed under a\n"
                "tenant that does not exist is unreachable from every tenant-scoped\n"
                "surface.\n");
    return 1;
}

void print_nothing_to_do(const MoveContext& ctx, Console& console) {
    console.out(shown(ctx.domain) + " is already in tenant " + shown(ctx.dest_tenant) +
                ". Nothing to do.\n"
                "(If accounts still point at a dead domainId, that is a separate\n"
                "repair — run `korvel-domain-reparent audit` to see it.)\n");
}

// Step 4: the five reads; false when any failed.
bool survey(const Registries& registries, MoveContext& ctx) {
    fdb::Database& db = *registries.domains.db;
    auto custom = scan_prefix(db, ctx.source_rr_prefix);
    auto audit = scan_prefix(db, ctx.source_audit_prefix);
    auto serial = get_one(db, ctx.source_zone_key);
    auto dnssec = get_one(db, ctx.source_dnssec_key);
    auto dkim = get_one(db, ctx.source_dkim_key);
    if (!custom || !audit || !serial || !dnssec || !dkim) return false;
    ctx.custom_rows = std::move(*custom);
    ctx.audit_rows = std::move(*audit);
    ctx.zone_serial = std::move(*serial);
    ctx.source_dnssec_record = std::move(*dnssec);
    ctx.source_dkim_record = std::move(*dkim);
    return true;
}

void print_cannot_enumerate(const MoveContext& ctx, Console& console) {
    console.err("could not enumerate everything " + shown(ctx.domain) +
                " owns; refusing to move part of\n"
                "a zone. A partial move leaves a zone that still LOADS, so nothing looks\n"
                "wrong and the missing records are just absent from every answer.\n");
}

// Step 7, the reads: destination accounts to repoint, source accounts that
// stay behind.
std::optional<int> list_accounts(const Registries& registries, MoveContext& ctx, Console& console) {
    auto dest = accounts_naming(registries.provision, ctx.dest_tenant, ctx.domain);
    if (!dest) {
        console.err("cannot list accounts in " + shown(ctx.dest_tenant) + ": " + dest.error() + "\n");
        return 1;
    }
    auto source = accounts_naming(registries.provision, ctx.source_tenant, ctx.domain);
    if (!source) {
        console.err("cannot list accounts in " + shown(ctx.source_tenant) + ": " + source.error() + "\n");
        return 1;
    }
    ctx.to_repoint.clear();
    for (AccountMatch& match : *dest) {
        if (match.domain_id != ctx.record.domain_id) ctx.to_repoint.push_back(std::move(match));
    }
    ctx.also_using = std::move(*source);
    return std::nullopt;
}

// Step 5.
void print_plan(const MoveContext& ctx, Console& console) {
    std::string plan;
    plan += "domain    " + shown(ctx.domain) + "\n";
    plan += "  id      " + shown(ctx.record.domain_id) + "   (PRESERVED by this move)\n";
    plan += "  tenant  " + shown(ctx.source_tenant) + "  ->  " + shown(ctx.dest_tenant) + "\n";
    plan +=
        std::string("  dnsMode ") + (ctx.record.dns_mode == admin::DnsMode::Internal ? "internal" : "external") + "\n";
    plan += "carries:\n";
    plan += "  " + count7(ctx.custom_rows.size()) + " custom DNS record(s)\n";
    plan += "  " + count7(ctx.audit_rows.size()) + " audit trail row(s)\n";
    plan += "  " + count7(ctx.zone_serial ? 1 : 0) + " zone serial record\n";
    plan += "  " + count7(ctx.source_dnssec_record ? 1 : 0) + " DNSSEC key record (re-sealed)\n";
    plan += "  " + count7(ctx.source_dkim_record ? 1 : 0) + " DKIM key record (re-sealed)\n";
    console.out(plan);
}

// Step 6.
std::optional<int> refuse_keys_without_master_key(const MoveContext& ctx, Console& console) {
    if (ctx.master_key || (!ctx.source_dnssec_record && !ctx.source_dkim_record)) return std::nullopt;
    console.err("\nREFUSING: " + shown(ctx.domain) +
                " has key material and KORVEL_DNS_MASTER_KEY_FILE is not set.\n"
                "\n"
                "DNSSEC and DKIM private halves are sealed with the TENANT in their associated\n"
                "data, so they cannot be copied — a moved ciphertext never opens again, and a\n"
                "record that is present and undecryptable is never regenerated (it must not be:\n"
                "the parent's DS commits to the key we could no longer read). Leaving the keys\n"
                "behind is no better — the next zone load would mint a fresh pair under a DS\n"
                "that still names the old one.\n"
                "\n"
                "Set KORVEL_DNS_MASTER_KEY_FILE to the master key that sealed them and re-run.\n");
    return 1;
}

// At most 20 lines of a list, then how many more there are.
template <class Line>
std::string first_lines(const std::vector<AccountMatch>& list, Line line) {
    std::string text;
    for (std::size_t i = 0; i < list.size() && i < kListedAccounts; ++i) text += kIndent + line(list[i]) + "\n";
    if (list.size() > kListedAccounts) {
        text += kIndent + "… and " + std::to_string(list.size() - kListedAccounts) + " more\n";
    }
    return text;
}

// Step 7, the report.
void print_accounts(const MoveContext& ctx, Console& console) {
    std::string text = "accounts:\n";
    if (!ctx.to_repoint.empty()) {
        text += "  " + count7(ctx.to_repoint.size()) + " in " + shown(ctx.dest_tenant) + " will have domainId set to " +
                shown(ctx.record.domain_id) + " — their MAIL DOES NOT MOVE\n";
        text += first_lines(ctx.to_repoint, [](const AccountMatch& m) {
            return shown(m.address) + "  (was " + (m.domain_id.empty() ? "unset" : shown(m.domain_id)) + ")";
        });
    } else {
        text += "  " + count7(0) + " in " + shown(ctx.dest_tenant) + " need their domainId corrected\n";
    }
    if (!ctx.also_using.empty()) {
        text += "  " + count7(ctx.also_using.size()) + " in " + shown(ctx.source_tenant) + " ALSO use " +
                shown(ctx.domain) + " and are NOT touched:\n";
        text += first_lines(ctx.also_using, [](const AccountMatch& m) { return shown(m.address); });
        text +=
            "            After this move those accounts sit in a tenant that does not\n"
            "            own their domain. Pointing them at it would be a cross-tenant\n"
            "            reference, which account creation refuses outright — so they\n"
            "            are left alone. Move them with korvel-tenantmove, or delete\n"
            "            them, or move the domain to THEIR tenant instead.\n";
    }
    console.out(text);
}

bool has_leftovers(const MoveContext& ctx) {
    return !ctx.custom_rows.empty() || !ctx.audit_rows.empty() || ctx.zone_serial || ctx.source_dnssec_record ||
           ctx.source_dkim_record || (!ctx.skip_accounts && !ctx.to_repoint.empty());
}

// The registry already names the destination. When the claim says that
// this program's last move of the domain came here from another tenant, and
// that move left rows under its source or accounts to repoint, this run
// finishes it; otherwise there is nothing to do. Only the claim is trusted:
// it is the latest ownership change, and it says whether its flip committed.
std::optional<int> find_unfinished_move(const Registries& registries, MoveContext& ctx, Console& console) {
    auto claim =
        store::run(*registries.domains.db, [&](fdb::Transaction& tx) -> std::expected<std::optional<Claim>, TxRefusal> {
            auto read = read_claim(tx, ctx.domain);
            if (!read) return std::unexpected(read.error());
            return std::move(*read);
        });
    if (!claim) {
        console.err("cannot read the move claim of " + shown(ctx.domain) + ": " + failure_text(claim.error()) + "\n");
        return 1;
    }
    const std::optional<Claim>& last = *claim;
    if (!last || !last->flipped || last->dest != ctx.dest_tenant || last->source.empty() ||
        last->source == ctx.dest_tenant) {
        print_nothing_to_do(ctx, console);
        return 0;
    }
    ctx.source_tenant = last->source;
    ctx.resumed = true;
    ctx.build_keys();
    if (!survey(registries, ctx)) {
        print_cannot_enumerate(ctx, console);
        return 1;
    }
    if (auto end = list_accounts(registries, ctx, console)) return end;
    // An account can be pointed only at an id the record has.
    if (ctx.record.domain_id.empty()) ctx.to_repoint.clear();
    if (!has_leftovers(ctx)) {
        print_nothing_to_do(ctx, console);
        return 0;
    }
    console.out(shown(ctx.domain) + " is already in tenant " + shown(ctx.dest_tenant) + ", but its move from " +
                shown(ctx.source_tenant) + " did not finish; finishing it.\n");
    return std::nullopt;
}

}  // namespace

std::optional<int> prepare_move(const MoveRequest& request, const Registries& registries, MoveContext& ctx,
                                Console& console) {
    ctx.domain = request.domain;
    ctx.run = new_run_id();
    ctx.master_key = request.master_key;
    ctx.apply = request.apply;
    ctx.skip_accounts = request.skip_accounts;

    if (auto end = find_domain(registries, ctx, console)) return end;
    if (auto end = find_destination(request, registries, ctx, console)) return end;

    if (ctx.dest_tenant == ctx.source_tenant) {
        if (auto end = find_unfinished_move(registries, ctx, console)) return end;
        print_plan(ctx, console);
        if (auto end = refuse_keys_without_master_key(ctx, console)) return end;
        print_accounts(ctx, console);
    } else {
        if (ctx.record.domain_id.empty()) {
            console.err(shown(ctx.domain) +
                        " has no domainId. Run korvel-backfill-domainids first: a move\n"
                        "that minted one here would be indistinguishable from the re-key this\n"
                        "tool exists to repair.\n");
            return 1;
        }
        ctx.build_keys();
        // A move may not start from a tenant whose own arrival of the
        // domain has not finished.
        auto unfinished = check_claim(*registries.domains.db, ctx);
        if (!unfinished) {
            console.err("cannot read the move claim of " + shown(ctx.domain) + ": " + unfinished.error() + "\n");
            return 1;
        }
        if (*unfinished) {
            console.err(**unfinished);
            return 1;
        }
        if (!survey(registries, ctx)) {
            print_cannot_enumerate(ctx, console);
            return 1;
        }
        print_plan(ctx, console);
        if (auto end = refuse_keys_without_master_key(ctx, console)) return end;
        // The copy writes under the destination before the key phase runs:
        // a key that cannot open the source's records ends the move here.
        if (auto end = prove_master_key(ctx, console)) return end;
        if (auto end = list_accounts(registries, ctx, console)) return end;
        print_accounts(ctx, console);
    }

    // Step 8.
    if (!ctx.apply) {
        console.out("\nDRY RUN — nothing was changed.\nTo proceed: --apply --confirm " + shown(ctx.domain) + "\n");
        return 0;
    }
    console.out("\n");
    return std::nullopt;
}

}  // namespace korvel::reparent
