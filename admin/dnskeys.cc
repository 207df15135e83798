/*
 * Reads a zone's DNSSEC key record, reports each key's status and re-seals its private keys for
 * another tenant, all without writing. The two json::Format tables define both the JSON that is
 * accepted and the field order used when encoding, and decode_record adds the version check on
 * top. key_status and reseal_for_tenant both fetch the stored bytes through read_stored_key.
 * key_status rebuilds each key's DNSKEY data to compute its tag. reseal_record passes each key
 * through reseal_key, which opens it under the source slot's associated data, proves it matches
 * the stored public key and seals it under the destination's.
 */
#include "admin/dnskeys.h"

#include "dns/dnssec.h"
#include "store/keyspace.h"

namespace korvel::admin {
namespace {

// Role matching is exact and case-sensitive: only the string "ksk" selects the key-signing flags,
// so "KSK" or " ksk" get the zone-signing flags.
constexpr std::string_view kKeySigningRole = "ksk";
// 257 differs from 256 only in its lowest bit, the secure-entry-point flag.
constexpr std::uint16_t kKskFlags = 257;
constexpr std::uint16_t kZskFlags = 256;
// The DNSKEY protocol field, the same for every key built here.
constexpr std::uint8_t kDnskeyProtocol = 3;

// Opens one key under the source slot, checks it against its public key and
// seals it for the destination slot.
std::expected<std::string, KeyError> reseal_key(const MasterKey& master, const StoredKey& key,
                                                const std::string& from_aad, const std::string& to_aad) {
    // Each step maps its failure to a KeyError and returns at once. Errors from master.open, such
    // as a wrong master key or a ciphertext sealed under other associated data, are passed through
    // as they are.
    auto blob = dnssec::b64_decode(key.sealed_pkcs8);
    if (!blob) return std::unexpected(KeyError::unreadable("sealed key is not base64"));
    auto pkcs8 = master.open(from_aad, *blob);
    if (!pkcs8) return std::unexpected(pkcs8.error());
    auto signer = dnssec::RingSigner::from_pkcs8(pkcs8->view());
    if (!signer) return std::unexpected(KeyError::unreadable(signer.error().display()));
    // The stored public text must exactly equal the base64 of the public key derived from the
    // private document, so even a blank inside otherwise valid base64 is refused. This stops a
    // record whose two halves disagree from being moved.
    if (dnssec::b64(signer->public_key_bytes()) != key.public_key)
        return std::unexpected(
            KeyError::unreadable(key.role + " public key does not match its private document; refusing to move it"));
    // Seals the PKCS#8 bytes just opened. Sealing the same plaintext again does not reproduce the
    // old bytes, so even a same-tenant re-seal changes the record.
    auto sealed = master.seal(to_aad, pkcs8->view());
    if (!sealed) return std::unexpected(sealed.error());
    return dnssec::b64(*sealed);
}

}  // namespace

const json::Format<StoredKey>& StoredKey::json_format() {
    // Field order here is the order encode writes. Required fields must be present on read, while
    // state and state_since fall back to empty and 0. Keys the table does not list are ignored on
    // read and so are lost on re-encoding. The static table is built once, on first call.
    static const json::Format<StoredKey> format("StoredKey",
                                                {
                                                    json::field<&StoredKey::role>("role").required(),
                                                    json::field<&StoredKey::algorithm>("algorithm").required(),
                                                    json::field<&StoredKey::created>("created").required(),
                                                    json::field<&StoredKey::public_key>("public").required(),
                                                    json::field<&StoredKey::sealed_pkcs8>("sealed_pkcs8").required(),
                                                    json::field<&StoredKey::state>("state"),
                                                    json::field<&StoredKey::state_since>("state_since"),
                                                });
    return format;
}

const json::Format<KeyRecord>& KeyRecord::json_format() {
    // ds_published may be absent on read, giving an empty list, but encoding always writes it.
    static const json::Format<KeyRecord> format("KeyRecord", {
                                                                 json::field<&KeyRecord::v>("v").required(),
                                                                 json::field<&KeyRecord::keys>("keys").required(),
                                                                 json::field<&KeyRecord::ds_published>("ds_published"),
                                                             });
    return format;
}

namespace dnskeys {

std::expected<KeyRecord, KeyError> decode_record(std::string_view bytes) {
    auto record = json::decode<KeyRecord>(bytes);
    // A parse failure keeps the JSON reader's message text. A missing v fails here as a missing
    // field rather than at the version check.
    if (!record) return std::unexpected(KeyError::unreadable(record.error().message()));
    // Only version 1 passes; 0 and 2 are both refused with their number in the message.
    if (record->v != 1)
        return std::unexpected(KeyError::unreadable("unknown record version " + std::to_string(record->v)));
    return std::move(*record);
}

std::string encode_record(const KeyRecord& record) {
    return json::encode(record);
}

namespace {
// The record of (tenant, zone), read in one transaction; none when absent.
std::expected<std::optional<KeyRecord>, KeyError> read_record(fdb::Database& db, std::string_view tenant,
                                                              std::string_view zone) {
    // A storage failure passes through and a missing key is reported as none. Stored bytes that
    // fail to decode, including an empty value, are an error rather than absent.
    auto stored = read_stored_key(db, store::Keyspace::dns_key(tenant, zone));
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::nullopt;
    auto record = decode_record(**stored);
    if (!record) return std::unexpected(record.error());
    return std::move(*record);
}
}  // namespace

std::expected<std::optional<std::vector<KeyStatus>>, KeyError> key_status(fdb::Database& db, std::string_view tenant,
                                                                          std::string_view zone) {
    auto record = read_record(db, tenant, zone);
    if (!record) return std::unexpected(record.error());
    if (!*record) return std::nullopt;

    std::vector<KeyStatus> status;
    // Any failure below returns at once and discards the statuses already built, so the caller
    // gets every key or an error.
    status.reserve((*record)->keys.size());
    for (const StoredKey& key : (*record)->keys) {
        // The public text is decoded to bytes so the DNSKEY data can be rebuilt. White space
        // inside the text is tolerated here, unlike the exact comparison in reseal_key.
        auto public_key = dnssec::b64_decode(key.public_key);
        if (!public_key) return std::unexpected(KeyError::unreadable("public key is not base64"));
        dnssec::rdata::DNSKEY dnskey{.flags = key.role == kKeySigningRole ? kKskFlags : kZskFlags,
                                     .protocol = kDnskeyProtocol,
                                     .algorithm = key.algorithm,
                                     .public_key = std::move(*public_key)};
        // The tag is computed over the wire form of the rebuilt DNSKEY data, so flags, protocol,
        // algorithm and public key all feed into it.
        auto wire = dnssec::rdata_wire(dnskey);
        if (!wire) return std::unexpected(KeyError::unreadable(wire.error().display()));
        status.push_back(KeyStatus{
            .role = key.role,
            .state = key.state.empty() ? std::string("active") : key.state,
            .created = key.created,
            .state_since = key.state_since == 0 ? key.created : key.state_since,
            .key_tag = dnssec::key_tag(*wire),
            .algorithm = key.algorithm,
            .public_key = key.public_key,
        });
    }
    return status;
}

std::expected<std::optional<std::string>, KeyError> reseal_for_tenant(fdb::Database& db, const MasterKey& master,
                                                                      std::string_view from_tenant,
                                                                      std::string_view to_tenant,
                                                                      std::string_view zone) {
    auto stored = read_stored_key(db, store::Keyspace::dns_key(from_tenant, zone));
    if (!stored) return std::unexpected(stored.error());
    // An absent source record is none rather than an error, so the caller can tell "nothing to
    // move" from a failure.
    if (!*stored) return std::nullopt;
    return reseal_record(master, **stored, from_tenant, to_tenant, zone);
}

std::expected<std::string, KeyError> reseal_record(const MasterKey& master, std::string_view stored,
                                                   std::string_view from_tenant, std::string_view to_tenant,
                                                   std::string_view zone) {
    auto record = decode_record(stored);
    if (!record) return std::unexpected(record.error());
    // Keys are re-sealed in place on the decoded copy, each under associated data built from
    // tenant, zone and its own role, so a key whose role changed after sealing no longer opens.
    // The first failure returns and the half-updated copy is dropped. ds_published and the other
    // fields are re-encoded as read.
    for (StoredKey& key : record->keys) {
        auto sealed = reseal_key(master, key, aad_for(from_tenant, zone, key.role), aad_for(to_tenant, zone, key.role));
        if (!sealed) return std::unexpected(sealed.error());
        key.sealed_pkcs8 = std::move(*sealed);
    }
    return encode_record(*record);
}

}  // namespace dnskeys
}  // namespace korvel::admin
