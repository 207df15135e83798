// Signup invites: codes, their hash and short id, the stored record, and the
// rule that turns a row of the invite range into a record.
//
// A code is 32 characters of a 31-character alphabet in four groups of eight
// joined by "-". It is shown once, when the invite is made, and never stored:
// the invite lives under Keyspace::prov_invite(code hash), where
//
//   code hash = SHA-256(kInviteHashLabel, 0x00, normalised code)
//
// and the normalised code keeps only the ASCII letters (lower-cased) and ASCII
// digits of what was typed, so case, dashes and blanks do not matter. The
// label is shared with whatever redeems invites (the mail server): with
// another label no stored invite could be found by its code again.
//
// The short id is the first three bytes of the hash in lower-case hex: the
// name by which an operator refers to an invite without its code.
//
// The InviteRecord JSON (compact, the nine keys always written in this order):
//   {"id":"1a2b3c","tenant_id":"t","domain":"d","quota_bytes":0,
//    "expires_at":null,"max_uses":1,"used":0,"note":"","created_at":0}
// The reader takes that object (keys in any order, unknown keys skipped, a
// key twice or a missing required key fails; a missing "id" reads as "", a
// missing or null "expires_at" as none) or an array of exactly nine values in
// that order; integers only as JSON integers within their field's range.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "admin/error.h"
#include "client/fdb.h"
#include "text/json.h"

namespace korvel::admin {

// The 18-byte label hashed in front of every invite code.
inline constexpr std::string_view kInviteHashLabel = "korvel-invite-code";
static_assert(kInviteHashLabel.size() == 18);

// A stored invite. Records are written whole and never changed in place.
struct InviteRecord {
    std::string id;  // the short id of the code hash under which it is stored
    std::string tenant_id;
    std::string domain;
    std::uint64_t quota_bytes = 0;
    std::optional<std::int64_t> expires_at;  // seconds since the Unix epoch; none: never expires
    std::uint32_t max_uses = 0;
    std::uint32_t used = 0;
    std::string note;
    std::int64_t created_at = 0;  // seconds since the Unix epoch

    bool operator==(const InviteRecord&) const = default;
    static const json::Format<InviteRecord>& json_format();

    // The record over several lines, one field a line in declaration order,
    // texts in debug quoting; no line feed after the closing brace.
    std::string debug() const;
};

namespace invite {

// The characters of a code, index 0 to 30: the lower-case letters without i,
// l and o, and the digits 2 to 9.
inline constexpr std::string_view kAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
static_assert(kAlphabet.size() == 31);

using CodeHash = std::array<unsigned char, 32>;

// A new code from 32 bytes of the operating system's random source. When the
// source fails the process ends at once with status 101: a code is never made
// from anything weaker.
std::string generate_code();

// The code that 32 random bytes make: byte b gives kAlphabet[b mod 31], in
// groups of eight joined by "-".
std::string code_from_bytes(const std::array<unsigned char, 32>& random);

// The hash of a code as typed (see the top of this file).
CodeHash code_hash(std::string_view typed);

// The hash's bytes as a key segment.
inline std::string_view hash_bytes(const CodeHash& hash) {
    return {reinterpret_cast<const char*>(hash.data()), hash.size()};
}

// The short id: bytes 0, 1 and 2 of the hash as six lower-case hex digits.
std::string invite_id(const CodeHash& hash);

// The short id of the hash at the end of a key: the first three of the key's
// last 32 bytes (of the whole key when it is shorter; fewer digits when fewer
// bytes remain; "" for the empty key).
std::string id_from_key(std::string_view key);

// A stored value read as a record (the JSON reader's rules); none when it
// does not read.
std::optional<InviteRecord> read_record(std::string_view value);

// One row of the invite range as a record: none when the value does not read;
// an empty stored id is replaced by id_from_key(key).
std::optional<InviteRecord> record_from_row(std::string_view key, std::string_view value);

// record_from_row's reading into `out`, which must hold a value-initialised
// record (InviteRecord{}), for a list filled in place: true with the record
// record_from_row gives; false when the value does not read, `out` then
// holding InviteRecord{} again.
bool read_row_into(std::string_view key, std::string_view value, InviteRecord& out);

// The ids of invite rows, read row after row without building the records
// (and, after the first rows, without allocating). Not copied or moved.
class RowId {
public:
    // The id record_from_row(key, value) would give (the stored one, or the
    // key's when that is empty); none when the value does not read. The view
    // stays valid while `value` lives and until the next read.
    std::optional<std::string_view> read(std::string_view key, std::string_view value);

private:
    json::TextViews texts_{"id"};
    std::string from_key_;
};

// The two steps of a revocation by short id (ProvisionRegistry::
// revoke_invite_by_id), each one transaction at a time:
//
// The key of the first invite in key order whose id (as stored, or its key's
// when the stored one is empty) is `id` byte for byte; none when no invite
// carries it. The range is read page by page (fdbscan::scan_pages).
std::expected<std::optional<std::string>, AdminError> find_by_id(fdb::Database& db, std::string_view id);

// Clears `key` in one transaction that reads it again and clears it only
// while it still holds an invite carrying `id`; true when it did
// (store/landing.h).
std::expected<bool, AdminError> clear_if_id(fdb::Database& db, std::string_view key, std::string_view id);

}  // namespace invite
}  // namespace korvel::admin
