// DKIM key records: a domain's DKIM signing keys under one tenant.
//
// Stored at Keyspace::dkim_key(tenant, domain) as compact JSON, shared byte
// for byte with the mail server and the rotation engine:
//
//   version 2 (the only one written)
//     {"v":2,"keys":[{"selector":..,"algorithm":..,"created":..,"state":..,
//                     "state_since":..,"public_spki":..,"sealed_pkcs8_pem":..}]}
//   version 1 (read only): one key inline, no state
//     {"v":1,"selector":..,"algorithm":..,"created":..,"public_spki":..,"sealed_pkcs8_pem":..}
//
// `public_spki` is the base64 of the DER SubjectPublicKeyInfo; `sealed_pkcs8_pem`
// the base64 of the sealed PKCS#8 PEM text of the private key, sealed under
// dkimkeys::aad_for(tenant, domain, selector). Times are Unix seconds.
//
// Key records are read strictly: a record that does not read is an error
// (KeyError::Unreadable), never "absent", and nothing is written over it.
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

struct StoredDkimKey {
    std::string selector;   // the first key of a domain is "zd1"
    std::string algorithm;  // "rsa-sha256" for every key minted here
    std::uint64_t created = 0;
    std::string state;              // "active" (or empty: counts as active), "published", "retiring", ...
    std::uint64_t state_since = 0;  // 0 stands for `created`
    std::string public_spki;
    std::string sealed_pkcs8_pem;

    bool operator==(const StoredDkimKey&) const = default;
    static const json::Format<StoredDkimKey>& json_format();
};

// The stored record as read: version 2 keys, or the version 1 inline key.
struct DkimRecord {
    std::uint32_t v = 0;
    std::vector<StoredDkimKey> keys;
    std::optional<std::string> selector;
    std::optional<std::string> algorithm;
    std::optional<std::uint64_t> created;
    std::optional<std::string> public_spki;
    std::optional<std::string> sealed_pkcs8_pem;

    static const json::Format<DkimRecord>& json_format();
};

// What one key publishes in DNS: its selector and the TXT value
// "v=DKIM1; k=rsa; p={public_spki}".
struct DkimPublic {
    std::string selector;
    std::string txt;

    bool operator==(const DkimPublic&) const = default;
};

namespace dkimkeys {

// The selector of a domain's first key.
inline constexpr std::string_view kFirstSelector = "zd1";

// The wall clock in whole seconds since the Unix epoch (0 before the epoch).
std::uint64_t now_secs();

// The record's keys in stored order. A version-1 record gives its one key
// (algorithm "rsa-sha256" and created 0 when absent, state "active",
// state_since = created). KeyError::Unreadable with the JSON reader's message,
// "v1 record is missing its key", "v2 record holds no keys" or
// "unknown dkim record version {}".
std::expected<std::vector<StoredDkimKey>, KeyError> decode_keys(std::string_view bytes);

// The keys as a version-2 record (compact JSON, keys in the given order). An
// empty list gives {"v":2}, which decode_keys refuses. Writing cannot fail.
std::string encode_keys(const std::vector<StoredDkimKey>& keys);

// A fresh RSA-2048 key (exponent 65537) for (tenant, domain, selector),
// created and in `state` since `now`: its SPKI DER in `public_spki`, its
// PKCS#8 PEM (64-character lines, LF) sealed under
// dkimkeys::aad_for(tenant, domain, selector) in `sealed_pkcs8_pem`. The
// clear PEM and the private key are wiped before this returns.
// KeyError::Storage on a failure of key generation, encoding or sealing.
std::expected<StoredDkimKey, KeyError> mint_key(const MasterKey& master, std::string_view tenant,
                                                std::string_view domain, std::string_view selector, std::uint64_t now,
                                                std::string_view state);

// The bytes of a version-2 record holding one new key "zd1", active since
// now (wall clock seconds). KeyError::Storage as mint_key.
std::expected<std::string, KeyError> generate_record(const MasterKey& master, std::string_view tenant,
                                                     std::string_view domain);

// The one key whose state is "active" or empty (case-sensitive), or
// KeyError::Unreadable "dkim record has no active key" /
// "dkim record has two active keys". Points into `keys`.
std::expected<const StoredDkimKey*, KeyError> active_of(const std::vector<StoredDkimKey>& keys);

// The key's selector and TXT value; `public_spki` is used verbatim.
DkimPublic public_of(const StoredDkimKey& key);

// ---- Database operations (each transaction through the runner) -------------

// The stored record bytes of (tenant, domain), or none when nothing is
// stored (an empty value is returned as present). One read-only transaction.
// KeyError::Storage with the client's error text.
std::expected<std::optional<std::string>, KeyError> read_raw(fdb::Database& db, std::string_view tenant,
                                                             std::string_view domain);

// The published form of the tenant's active DKIM key for the domain. A
// stored record is only read: one that does not decode, or has no or two
// active keys, is reported (KeyError::Unreadable) and left untouched. With no
// record, a first key is minted before any transaction and stored in a
// second one, unless another writer stored a record meanwhile: that record
// wins, unchanged, and the minted key is dropped. After a commit of unknown
// result, an empty key ends the call with that result (KeyError::Storage).
std::expected<DkimPublic, KeyError> ensure(fdb::Database& db, const MasterKey& master, std::string_view tenant,
                                           std::string_view domain);

// The source tenant's record with every private half opened under the
// source's slot and sealed again under the destination's, as a version-2
// record; every other field is kept. None when the source has no record.
// Writes nothing. The whole record is re-sealed or nothing is returned.
// Errors: KeyError::Unreadable (record, "sealed pem is not base64"),
// KeyError::Decrypt, KeyError::Storage.
std::expected<std::optional<std::string>, KeyError> reseal_for_tenant(fdb::Database& db, const MasterKey& master,
                                                                      std::string_view from_tenant,
                                                                      std::string_view to_tenant,
                                                                      std::string_view domain);

// The private half of `key`, opened under its slot of (tenant, domain).
// KeyError::Unreadable "sealed pem is not base64", or KeyError::Decrypt from
// MasterKey::open. The clear text wipes itself when released.
std::expected<crypto::SecretBytes, KeyError> open_private(const MasterKey& master, std::string_view tenant,
                                                          std::string_view domain, const StoredDkimKey& key);

// Proves that `master` is the key that sealed `keys`: every private half
// opens under its own slot of (tenant, domain); what opens is wiped at once.
// The first key that does not open gives open_private's error, its text
// prefixed with "selector {selector}: ".
std::expected<void, KeyError> prove_master_key(const MasterKey& master, std::string_view tenant,
                                               std::string_view domain, const std::vector<StoredDkimKey>& keys);

// The same for a stored record the caller has read itself: `stored` (the
// source tenant's record for `domain`) re-sealed for `to_tenant`. Touches no
// database. Errors as above.
std::expected<std::string, KeyError> reseal_record(const MasterKey& master, std::string_view stored,
                                                   std::string_view from_tenant, std::string_view to_tenant,
                                                   std::string_view domain);

}  // namespace dkimkeys
}  // namespace korvel::admin
