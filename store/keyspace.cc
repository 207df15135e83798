#include "store/keyspace.h"

#include <initializer_list>

namespace korvel::store {

namespace {

// The segments joined by single 0x00 bytes; a prefix also ends in 0x00.
// `extra` bytes are reserved for what the caller appends.
std::string build(std::initializer_list<std::string_view> segments, bool is_prefix, std::size_t extra = 0) {
    std::size_t size = segments.size() - (is_prefix ? 0 : 1) + extra;
    for (std::string_view s : segments) size += s.size();
    std::string key;
    key.reserve(size);
    bool first = true;
    for (std::string_view s : segments) {
        if (!first) key += '\0';
        first = false;
        key.append(s);
    }
    if (is_prefix) key += '\0';
    return key;
}

std::string join(std::initializer_list<std::string_view> segments) { return build(segments, false); }
std::string prefix(std::initializer_list<std::string_view> segments) { return build(segments, true); }

void append_be(std::string& key, std::uint64_t n, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) key += static_cast<char>((n >> (8 * i)) & 0xFF);
}

}  // namespace

std::string Keyspace::prov_tenant(std::string_view tenant_id) { return join({"prov", "tenant", tenant_id}); }
std::string Keyspace::prov_tenant_prefix() { return prefix({"prov", "tenant"}); }
std::string Keyspace::prov_tenant_name(std::string_view name) { return join({"prov", "tenantname", name}); }
std::string Keyspace::prov_account(std::string_view tenant_id, std::string_view address) {
    return join({"prov", "acct", tenant_id, address});
}
std::string Keyspace::prov_account_prefix(std::string_view tenant_id) { return prefix({"prov", "acct", tenant_id}); }
std::string Keyspace::prov_addr(std::string_view address) { return join({"prov", "addr", address}); }

std::string Keyspace::domain_index(std::string_view domain) { return join({"domidx", domain}); }
std::string Keyspace::domain_index_prefix() { return prefix({"domidx"}); }
std::string Keyspace::domain_by_id(std::string_view domain_id) { return join({"domidbyid", domain_id}); }

std::string Keyspace::tenant_root(std::string_view tenant_id) { return join({"t", tenant_id}); }
std::string Keyspace::domain(std::string_view tenant_id, std::string_view domain) {
    return join({"t", tenant_id, "dom", domain});
}
std::string Keyspace::dns_zone(std::string_view tenant_id, std::string_view zone) {
    return join({"t", tenant_id, "dns", "zone", zone});
}
std::string Keyspace::dns_key(std::string_view tenant_id, std::string_view zone) {
    return join({"t", tenant_id, "dns", "key", zone});
}
std::string Keyspace::dkim_key(std::string_view tenant_id, std::string_view domain) {
    return join({"t", tenant_id, "dns", "dkim", domain});
}
std::string Keyspace::dns_rrset_prefix(std::string_view tenant_id, std::string_view zone) {
    return prefix({"t", tenant_id, "dns", "rr", zone});
}
std::string Keyspace::dns_audit_prefix(std::string_view tenant_id, std::string_view zone) {
    return prefix({"t", tenant_id, "dns", "audit", zone});
}
std::string Keyspace::dns_audit(std::string_view tenant_id, std::string_view zone, std::uint64_t time_ms,
                                std::uint32_t seq) {
    std::string key = build({"t", tenant_id, "dns", "audit", zone}, true, 13);
    append_be(key, time_ms, 8);
    key += '\0';
    append_be(key, seq, 4);
    return key;
}

std::string Keyspace::prov_invite(std::string_view code_hash) { return join({"prov", "invite", code_hash}); }
std::string Keyspace::prov_invite_prefix() { return join({"prov", "invite"}); }

std::string Keyspace::prov_cred(std::string_view account_id) { return join({"prov", "cred", account_id}); }
std::string Keyspace::prov_authfail(std::string_view address) { return join({"prov", "authfail", address}); }
std::string Keyspace::prov_account_id(std::string_view account_id) { return join({"prov", "acctid", account_id}); }
std::string Keyspace::app_password_prefix(std::string_view account_id) {
    return prefix({"prov", "apppw", account_id});
}
std::string Keyspace::prov_session_prefix(std::string_view account_id) {
    return prefix({"prov", "session", account_id});
}

std::string Keyspace::prefix_end(std::string_view prefix) {
    std::string end(prefix);
    while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
    if (end.empty()) return std::string(1, '\xff');
    end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
    return end;
}

std::string Keyspace::cell_record(std::string_view cell_id) {
    return std::string("cells/").append(cell_id);
}
std::string Keyspace::cell_record_prefix() {
    return "cells/";
}
std::string Keyspace::cell_domain(std::string_view domain) {
    return std::string("cellmap-dom/").append(domain);
}
std::string Keyspace::domain_pause(std::string_view domain) {
    return std::string("cellpause/").append(domain);
}
std::string Keyspace::domain_pause_prefix() {
    return "cellpause/";
}
std::string Keyspace::cell_map_sync() {
    return "cellmap-sync";
}

std::string Keyspace::prov_account_id_prefix() { return prefix({"prov", "acctid"}); }
std::string Keyspace::prov_stats_accounts() { return join({"prov", "stats", "accounts"}); }
std::string Keyspace::webhook_delivery(std::uint64_t due_ms, std::string_view delivery_id) {
    std::string key = build({"wh", "q"}, true, 9 + delivery_id.size());
    append_be(key, due_ms, 8);
    key += '\0';
    key.append(delivery_id);
    return key;
}

std::string Keyspace::receipt(std::uint64_t time_ms, std::string_view nonce) {
    return receipts_from(time_ms).append(nonce);
}
std::string Keyspace::receipt_prefix() { return prefix({"receipt"}); }
std::string Keyspace::receipts_from(std::uint64_t time_ms) {
    std::string key = receipt_prefix();
    append_be(key, time_ms, 8);
    return key;
}

}  // namespace korvel::store
