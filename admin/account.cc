#include "admin/account.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "admin/argon_pool.h"
#include "admin/group.h"
#include "admin/provision.h"
#include "ldap/directory.h"
#include "store/keyspace.h"
#include "store/landing.h"
#include "store/runner.h"
#include "text/unicode.h"

namespace korvel::admin {

using store::Keyspace;

namespace account {

void wipe(std::string& secret) {
    OPENSSL_cleanse(secret.data(), secret.capacity());
    secret.clear();
}

Secret::Secret(std::string_view bytes) {
    reserve(bytes.size());
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
    size_ = bytes.size();
}

Secret::~Secret() {
    if (data_ != nullptr) OPENSSL_cleanse(data_, capacity_);
    delete[] data_;
}

void Secret::reserve(std::size_t capacity) {
    if (capacity <= capacity_ && data_ != nullptr) return;
    capacity = std::max<std::size_t>(capacity, 64);
    char* grown = new char[capacity];
    if (size_ > 0) std::memcpy(grown, data_, size_);
    if (data_ != nullptr) OPENSSL_cleanse(data_, capacity_);
    delete[] data_;
    data_ = grown;
    capacity_ = capacity;
}

void Secret::push_back(char c) {
    if (size_ == capacity_) reserve(capacity_ * 2);
    data_[size_++] = c;
}

void Secret::clear() {
    if (data_ != nullptr) OPENSSL_cleanse(data_, capacity_);
    size_ = 0;
}

void Secret::pop_back() {
    if (size_ > 0) data_[--size_] = 0;
}

std::expected<std::string, AdminError> hash_secret(std::string_view secret) {
    // The pool's copy stays at one heap address; it is wiped and freed with
    // the job, on the worker.
    auto copy = std::make_unique<Secret>(secret);
    return argon_pool::run([copy = std::move(copy)]() -> std::expected<std::string, AdminError> {
        unsigned char salt[kArgon2SaltBytes];
        for (std::size_t got = 0; got < sizeof salt;) {
            const ssize_t n = getrandom(salt + got, sizeof salt - got, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(
                    AdminError::Invalid{std::string("hash: random source: ") + std::strerror(errno)});
            }
            got += static_cast<std::size_t>(n);
        }
        char encoded[kPhcLength + 1];
        const std::string_view pwd = copy->view();
        const int rc = argon2id_hash_encoded(kArgon2Passes, kArgon2MemoryKiB, kArgon2Lanes, pwd.data(), pwd.size(),
                                             salt, sizeof salt, kArgon2HashBytes, encoded, sizeof encoded);
        OPENSSL_cleanse(salt, sizeof salt);
        if (rc != ARGON2_OK)
            return std::unexpected(AdminError::Invalid{std::string("hash: ") + argon2_error_message(rc)});
        return std::string(encoded);
    });
}

json::Status AccountKeys::read(std::string_view value) {
    return AccountRecord::json_format().decode_texts(value, texts_);
}

}  // namespace account

namespace {

// The account-id index value split into tenant id and primary address.
std::optional<std::pair<std::string, std::string>> split_account_id(std::string_view value) {
    std::string text = text::lossy_utf8(value);
    const std::size_t cut = text.find('\0');
    if (cut == std::string::npos) return std::nullopt;
    return std::pair(text.substr(0, cut), text.substr(cut + 1));
}

std::string lower_address(std::string_view address) {
    if (text::is_valid_utf8(address)) return text::lower_full(address);
    return text::lower_full(text::lossy_utf8(address));
}

}  // namespace

std::expected<std::optional<AccountRecord>, AdminError> ProvisionRegistry::account_by_id(std::string_view id) const {
    auto index = store::read_key(*db, Keyspace::prov_account_id(id));
    if (!index) return std::unexpected(AdminError::from(index.error()));
    if (!*index) return std::nullopt;
    auto where = split_account_id(**index);
    if (!where) return std::nullopt;
    auto stored = store::read_key(*db, Keyspace::prov_account(where->first, where->second));
    if (!stored) return std::unexpected(AdminError::from(stored.error()));
    if (!*stored) return std::nullopt;
    auto record = json::decode<AccountRecord>(**stored);
    if (!record) return std::nullopt;
    return std::move(*record);
}

std::expected<std::optional<AddressEntry>, AdminError> ProvisionRegistry::resolve_address(
    std::string_view address) const {
    auto stored = store::read_key(*db, Keyspace::prov_addr(lower_address(address)));
    if (!stored) return std::unexpected(AdminError::from(stored.error()));
    if (!*stored) return std::nullopt;
    return AddressEntry::decode(**stored);
}

std::expected<std::optional<AccountRecord>, AdminError> ProvisionRegistry::account_by_address(
    std::string_view address) const {
    auto entry = resolve_address(address);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (!*entry || (*entry)->account() == nullptr) return std::nullopt;
    return *(*entry)->account();
}

bool ProvisionRegistry::ldap_owns(std::string_view address) const {
    if (!ldap) return false;
    return ldap->owns(lower_address(address));
}

std::expected<bool, AdminError> ProvisionRegistry::set_password(std::string_view id, std::string_view password) const {
    auto first = account_by_id(id);
    if (!first) return std::unexpected(std::move(first.error()));
    if (*first && ldap_owns((*first)->address))
        return std::unexpected(AdminError::Invalid{std::string(account::kDirectoryOwned)});
    if (password.size() < account::kMinPasswordBytes) {
        return std::unexpected(
            AdminError::Invalid{"password too short (min " + std::to_string(account::kMinPasswordBytes) + " chars)"});
    }
    auto again = account_by_id(id);
    if (!again) return std::unexpected(std::move(again.error()));
    if (!*again) return false;
    // Hashed once, with no transaction open; retries of the write reuse it.
    auto phc = account::hash_secret(password);
    if (!phc) return std::unexpected(std::move(phc.error()));
    return store_credential(id, *phc);
}

std::expected<bool, AdminError> ProvisionRegistry::store_credential(std::string_view id, std::string_view phc) const {
    const std::string index_key = Keyspace::prov_account_id(id);
    const std::string cred_key = Keyspace::prov_cred(id);
    // The clears of the rows the mail server keeps ride on the credential.
    store::Landing<bool> landing;
    using Decided = std::expected<store::Decision<bool>, TxFailure>;
    auto stored = landing.write_key(*db, cred_key, [&](fdb::Reads tx, const store::Held&) -> Decided {
        const auto unchanged = store::Decision<bool>::keep(false);
        // The account may have gone since it was looked up: read it again
        // here, so that its removal and this write cannot both commit.
        auto index = tx.get(index_key);
        if (!index) return std::unexpected(index.error());
        if (!*index) return unchanged;
        auto where = split_account_id(**index);
        if (!where) return unchanged;
        auto row = tx.get(Keyspace::prov_account(where->first, where->second));
        if (!row) return std::unexpected(row.error());
        if (!*row) return unchanged;
        auto record = json::decode<AccountRecord>(**row);
        if (!record) return unchanged;

        store::Riders cleared;
        cleared.clear(Keyspace::prov_authfail(record->address));
        for (const std::string& alias : record->aliases) cleared.clear(Keyspace::prov_authfail(alias));
        const std::string apppw = Keyspace::app_password_prefix(record->id);
        cleared.clear_range(apppw, Keyspace::prefix_end(apppw));
        const std::string sessions = Keyspace::prov_session_prefix(record->id);
        cleared.clear_range(sessions, Keyspace::prefix_end(sessions));
        return store::Decision<bool>::put(true, std::string(phc), std::move(cleared));
    });
    if (!stored) return std::unexpected(AdminError::from(stored.error()));
    return *stored;
}

}  // namespace korvel::admin
