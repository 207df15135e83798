// Keyspace: every key of the shared store, built in one place.
//
// The mail server reads and writes the same keys, so these layouts are binding
// byte for byte. A key starts with a fixed lower-case ASCII word; neighbouring
// segments are separated by exactly one 0x00 byte; a caller's text (tenant id
// or name, address, domain name, domain id, zone) is appended as its bytes,
// exactly as given: no escaping, trimming, case folding or check. Numbers are
// fixed-width unsigned big-endian. Only the *_prefix builders end in 0x00.
//
// Texts placed in keys must not contain a 0x00 byte (the separator is not
// escaped); the builders do not check. Normalising a domain name is the
// caller's business.
//
// Rows under a prefix come back in the byte order of what follows it: tenants
// by id, a tenant's accounts by address, index entries by domain name, audit
// rows by time and then sequence number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::store {

struct Keyspace {
    Keyspace() = delete;

    // ---- Provisioning ---------------------------------------------------
    // "prov" 00 "tenant" 00 <id>: a TenantRecord.
    static std::string prov_tenant(std::string_view tenant_id);
    // "prov" 00 "tenant" 00
    static std::string prov_tenant_prefix();
    // "prov" 00 "tenantname" 00 <name>: the tenant id as text.
    static std::string prov_tenant_name(std::string_view name);
    // "prov" 00 "acct" 00 <tenant id> 00 <address>: an AccountRecord.
    static std::string prov_account(std::string_view tenant_id, std::string_view address);
    // "prov" 00 "acct" 00 <tenant id> 00
    static std::string prov_account_prefix(std::string_view tenant_id);
    // "prov" 00 "addr" 00 <address>: an address-index entry.
    static std::string prov_addr(std::string_view address);

    // ---- Global domain index ------------------------------------------------
    // "domidx" 00 <domain>: the authoritative copy of a DomainRecord.
    static std::string domain_index(std::string_view domain);
    // "domidx" 00
    static std::string domain_index_prefix();
    // "domidbyid" 00 <domain id>: the by-id copy (only for a non-empty id).
    static std::string domain_by_id(std::string_view domain_id);

    // ---- Tenant-scoped (the zone of a domain is named like the domain) -------
    // "t" 00 <tenant id>: the head of every key below; nothing is stored at it.
    static std::string tenant_root(std::string_view tenant_id);
    // ... 00 "dom" 00 <domain>: the tenant's copy of a DomainRecord.
    static std::string domain(std::string_view tenant_id, std::string_view domain);
    // ... 00 "dns" 00 "zone" 00 <zone>: the zone's serial.
    static std::string dns_zone(std::string_view tenant_id, std::string_view zone);
    // ... 00 "dns" 00 "key" 00 <zone>: the zone's DNSSEC key record.
    static std::string dns_key(std::string_view tenant_id, std::string_view zone);
    // ... 00 "dns" 00 "dkim" 00 <domain>: the domain's DKIM key record.
    static std::string dkim_key(std::string_view tenant_id, std::string_view domain);
    // ... 00 "dns" 00 "rr" 00 <zone> 00: the zone's custom record rows.
    static std::string dns_rrset_prefix(std::string_view tenant_id, std::string_view zone);
    // ... 00 "dns" 00 "audit" 00 <zone> 00: the zone's audit trail.
    static std::string dns_audit_prefix(std::string_view tenant_id, std::string_view zone);
    // dns_audit_prefix, time (8 bytes big-endian), 00, sequence (4 bytes big-endian).
    static std::string dns_audit(std::string_view tenant_id, std::string_view zone, std::uint64_t time_ms,
                                 std::uint32_t seq);

    // ---- Signup invites -------------------------------------------------------
    // "prov" 00 "invite" 00 <32 raw bytes of the code hash>: an InviteRecord
    // (44 bytes). Invites sort by code hash, the order of their short ids.
    static std::string prov_invite(std::string_view code_hash);
    // "prov" 00 "invite" (11 bytes): unlike the other prefixes it does not end
    // in 0x00; whole-range reads run from it to it followed by 0xFF.
    static std::string prov_invite_prefix();

    // ---- Passwords and logins (the mail server keeps the values) ------------
    // "prov" 00 "cred" 00 <account id>: the password credential (a PHC string).
    static std::string prov_cred(std::string_view account_id);
    // "prov" 00 "authfail" 00 <address>: the failed-login counter of one address.
    static std::string prov_authfail(std::string_view address);
    // "prov" 00 "acctid" 00 <account id>: <tenant id> 00 <primary address>.
    static std::string prov_account_id(std::string_view account_id);
    // "prov" 00 "apppw" 00 <account id> 00: the account's application passwords.
    static std::string app_password_prefix(std::string_view account_id);
    // "prov" 00 "session" 00 <account id> 00: the account's sessions.
    static std::string prov_session_prefix(std::string_view account_id);

    // ---- Ranges -------------------------------------------------------------
    // The exclusive end of the keys that begin with `prefix`: trailing 0xFF
    // bytes dropped and the last remaining byte raised by one; an empty or
    // all-0xFF prefix gives the single byte 0xFF.
    static std::string prefix_end(std::string_view prefix);

    // ---- Cell map ------------------------------------------------------------
    // Unlike the keys above, these hold no 0x00 byte: an ASCII prefix ending in
    // "/" followed directly by the caller's bytes, or a fixed key.
    // "cells/" <cell id>: a CellRecord.
    static std::string cell_record(std::string_view cell_id);
    // "cells/"
    static std::string cell_record_prefix();
    // "cellmap-dom/" <domain>: a domain's Binding.
    static std::string cell_domain(std::string_view domain);
    // "cellpause/" <domain>: a domain's PauseRecord.
    static std::string domain_pause(std::string_view domain);
    // "cellpause/"
    static std::string domain_pause_prefix();
    // "cellmap-sync": when this cell last synchronised its copy of the map.
    static std::string cell_map_sync();

    // ---- Account counter and webhook delivery queue ---------------------------
    // "prov" 00 "acctid" 00: the account-id index, one key per account (this
    // prefix followed by the account id).
    static std::string prov_account_id_prefix();
    // "prov" 00 "stats" 00 "accounts": the account counter (8 bytes,
    // little-endian signed); no 00 after the last segment.
    static std::string prov_stats_accounts();
    // "wh" 00 "q" 00 <due time, ms, 8 bytes big-endian> 00 <delivery id>: one
    // queued webhook delivery; rows sort by due time, then delivery id.
    static std::string webhook_delivery(std::uint64_t due_ms, std::string_view delivery_id);

    // ---- Commit receipts (the tools' own; no other writer writes them) ---------
    // "receipt" 00 <time, ms, 8 bytes big-endian> <16 random bytes>, value
    // empty: set by one commit and by no other, so that after an unknown
    // result its presence tells whether that commit applied. Rows sort by
    // time, so the receipts older than a time are one range.
    static std::string receipt(std::uint64_t time_ms, std::string_view nonce);
    // "receipt" 00
    static std::string receipt_prefix();
    // receipt_prefix, time (8 bytes big-endian): where the receipts made at
    // `time_ms` or later begin.
    static std::string receipts_from(std::uint64_t time_ms);
};

}  // namespace korvel::store
