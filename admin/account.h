// Account passwords: the credential a password becomes; and the fields of a
// stored account that whole-range checks compare, read without building the
// record.
//
// A credential is the PHC string of an Argon2id hash (version 19, 19456 KiB,
// 2 passes, 1 lane, 32-byte hash, 16-byte random salt):
//   $argon2id$v=19$m=19456,t=2,p=1$<salt: 22 base64 chars>$<hash: 43 base64 chars>
// 97 characters, base64 without padding. It is stored under
// Keyspace::prov_cred of the account id, where the mail server checks logins
// against it. The lookups and the change itself are ProvisionRegistry
// operations (admin/provision.h), implemented beside these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "admin/error.h"
#include "text/json.h"

namespace korvel::admin::account {

inline constexpr std::uint32_t kArgon2MemoryKiB = 19456;
inline constexpr std::uint32_t kArgon2Passes = 2;
inline constexpr std::uint32_t kArgon2Lanes = 1;
inline constexpr std::size_t kArgon2SaltBytes = 16;
inline constexpr std::size_t kArgon2HashBytes = 32;
inline constexpr std::string_view kPhcPrefix = "$argon2id$v=19$m=19456,t=2,p=1$";
inline constexpr std::size_t kPhcLength = 97;

// Shortest password set_password takes, in bytes.
inline constexpr std::size_t kMinPasswordBytes = 8;

// The refusal of set_password for an account whose password an external
// directory holds.
inline constexpr std::string_view kDirectoryOwned =
    "this account authenticates against an external directory, so its password                      is set "
    "there; create an application password for a device that needs one";

// The secret's credential, hashed on a worker of the argon2 pool (the caller
// blocks meanwhile). The pool's copy of the secret is wiped afterwards; the
// caller's own is left alone. A failure of the hash (or of the random source)
// is AdminError::Invalid "hash: ...".
std::expected<std::string, AdminError> hash_secret(std::string_view secret);

// Overwrites the string's bytes with zeros (in a way the compiler keeps) and
// empties it. For buffers that held a password.
void wipe(std::string& secret);

// Bytes of a password, held in one heap buffer that is wiped when it grows and
// when the Secret goes: no copy of the bytes is left behind in freed memory.
// Not copyable or movable, so the bytes never travel.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string_view bytes);
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret();

    void push_back(char c);
    // Drops the last byte (wiped).
    void pop_back();
    // Wipes every byte; the buffer is kept.
    void clear();
    std::string_view view() const { return {data_, size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    void reserve(std::size_t capacity);

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The texts of a stored AccountRecord by which it is placed (its tenant,
// address, domain and domain id), read as views (json::TextViews) for walks
// that only compare them: reading row after row into one AccountKeys
// allocates nothing. Not copied or moved.
class AccountKeys {
public:
    // Reads a stored account with exactly the outcome of
    // json::decode<AccountRecord>: the same failure, or these texts as that
    // record would hold them. The views refer to `value` (or to this object)
    // and stay valid while `value` lives and until the next read.
    json::Status read(std::string_view value);

    std::string_view tenant_id() const { return texts_[0]; }
    std::string_view address() const { return texts_[1]; }
    std::string_view domain() const { return texts_[2]; }
    std::string_view domain_id() const { return texts_[3]; }

private:
    json::TextViews texts_{"tenantId", "address", "domain", "domainId"};
};

}  // namespace korvel::admin::account
