// DNSSEC zone-key records: a zone's keys under one tenant.
//
// Stored at Keyspace::dns_key(tenant, zone) as compact JSON, shared byte for
// byte with the mail server (which creates the keys and signs with them):
//
//   {"v":1,"keys":[{"role":..,"algorithm":..,"created":..,"public":..,
//                   "sealed_pkcs8":..,"state":..,"state_since":..}],"ds_published":[..]}
//
// `public` is the base64 of the 64-byte P-256 public point (X | Y);
// `sealed_pkcs8` the base64 of the sealed PKCS#8 DER private key, sealed under
// dnskeys::aad_for(tenant, zone, role). Only version 1 is accepted.
//
// Records are read strictly: a record that does not read is an error
// (KeyError::Unreadable), never "absent". Nothing here writes to the database.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/keyerror.h"
#include "admin/masterkey.h"
#include "client/fdb.h"
#include "text/json.h"

namespace korvel::admin {

struct StoredKey {
    std::string role;  // "ksk" marks a key-signing key; anything else signs the zone
    std::uint8_t algorithm = 0;
    std::uint64_t created = 0;
    std::string public_key;  // JSON "public"
    std::string sealed_pkcs8;
    std::string state;              // empty counts as "active"
    std::uint64_t state_since = 0;  // 0 stands for `created`

    bool operator==(const StoredKey&) const = default;
    static const json::Format<StoredKey>& json_format();
};

struct KeyRecord {
    std::uint32_t v = 0;
    std::vector<StoredKey> keys;
    std::vector<std::uint16_t> ds_published;  // key tags; carried through unchanged

    bool operator==(const KeyRecord&) const = default;
    static const json::Format<KeyRecord>& json_format();
};

// The reported status of one stored key.
struct KeyStatus {
    std::string role;
    std::string state;  // "active" when stored empty
    std::uint64_t created = 0;
    std::uint64_t state_since = 0;  // `created` when stored 0
    std::uint16_t key_tag = 0;      // of its DNSKEY data: flags 257 for "ksk", else 256; protocol 3
    std::uint8_t algorithm = 0;
    std::string public_key;  // as stored

    bool operator==(const KeyStatus&) const = default;
};

namespace dnskeys {

// The record, or KeyError::Unreadable with the JSON reader's message or
// "unknown record version {}".
std::expected<KeyRecord, KeyError> decode_record(std::string_view bytes);

// The record as compact JSON, every field written.
std::string encode_record(const KeyRecord& record);

// The status of each key of (tenant, zone), in stored order; none when the
// zone has no key record. One read-only transaction. KeyError::Unreadable
// also for "public key is not base64".
std::expected<std::optional<std::vector<KeyStatus>>, KeyError> key_status(fdb::Database& db, std::string_view tenant,
                                                                          std::string_view zone);

// The source tenant's record for `zone` with every private key opened under
// the source's slot, checked against its stored public key, and sealed again
// under the destination's slot; every other field is kept. None when the
// source has no record. Reads in one transaction and writes nothing: the
// caller stores the bytes. The whole record is re-sealed or nothing is
// returned. Errors: KeyError::Unreadable ("sealed key is not base64", the
// SignError display form, "{role} public key does not match its private
// document; refusing to move it"), KeyError::Decrypt, KeyError::Storage.
std::expected<std::optional<std::string>, KeyError> reseal_for_tenant(fdb::Database& db, const MasterKey& master,
                                                                      std::string_view from_tenant,
                                                                      std::string_view to_tenant,
                                                                      std::string_view zone);

// The same for a stored record the caller has read itself: `stored` (the
// source tenant's record for `zone`) re-sealed for `to_tenant`. Touches no
// database. Errors as above, and KeyError::Unreadable when `stored` does not
// decode.
std::expected<std::string, KeyError> reseal_record(const MasterKey& master, std::string_view stored,
                                                   std::string_view from_tenant, std::string_view to_tenant,
                                                   std::string_view zone);

}  // namespace dnskeys
}  // namespace korvel::admin
