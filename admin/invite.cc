#include "admin/invite.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

#include "admin/fdbscan.h"
#include "admin/provision.h"
#include "dns/crypto.h"
#include "store/keyspace.h"
#include "store/landing.h"
#include "store/runner.h"
#include "text/quote.h"
#include "text/unicode.h"

namespace korvel::admin {

using store::Keyspace;

const json::Format<InviteRecord>& InviteRecord::json_format() {
    using R = InviteRecord;
    static const json::Format<R> format("InviteRecord", {
                                                            json::field<&R::id>("id"),
                                                            json::field<&R::tenant_id>("tenant_id").required(),
                                                            json::field<&R::domain>("domain").required(),
                                                            json::field<&R::quota_bytes>("quota_bytes").required(),
                                                            json::field<&R::expires_at>("expires_at"),
                                                            json::field<&R::max_uses>("max_uses").required(),
                                                            json::field<&R::used>("used").required(),
                                                            json::field<&R::note>("note").required(),
                                                            json::field<&R::created_at>("created_at").required(),
                                                        });
    return format;
}

std::string InviteRecord::debug() const {
    std::string out = "InviteRecord {\n";
    auto line = [&](std::string_view name, const std::string& value) {
        out += "    ";
        out += name;
        out += ": ";
        out += value;
        out += ",\n";
    };
    line("id", text::debug_quote(id));
    line("tenant_id", text::debug_quote(tenant_id));
    line("domain", text::debug_quote(domain));
    line("quota_bytes", std::to_string(quota_bytes));
    if (expires_at) {
        line("expires_at", "Some(\n        " + std::to_string(*expires_at) + ",\n    )");
    } else {
        line("expires_at", "None");
    }
    line("max_uses", std::to_string(max_uses));
    line("used", std::to_string(used));
    line("note", text::debug_quote(note));
    line("created_at", std::to_string(created_at));
    out += "}";
    return out;
}

namespace invite {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, unsigned char b) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
}

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string code_from_bytes(const std::array<unsigned char, 32>& random) {
    std::string code;
    code.reserve(35);
    for (std::size_t i = 0; i < random.size(); ++i) {
        if (i != 0 && i % 8 == 0) code += '-';
        code += kAlphabet[random[i] % kAlphabet.size()];
    }
    return code;
}

std::string generate_code() {
    std::array<unsigned char, 32> random{};
    if (auto drawn = crypto::os_random(random.data(), random.size()); !drawn) {
        // No code rather than a guessable one; nothing has been written yet.
        std::fflush(stdout);
        std::fprintf(stderr, "cannot make an invite code: the operating system's random source failed: %s\n",
                     drawn.error().c_str());
        std::fflush(stderr);
        fdb::Database::close_all();
        std::_Exit(101);
    }
    std::string code = code_from_bytes(random);
    crypto::wipe(random.data(), random.size());
    return code;
}

CodeHash code_hash(std::string_view typed) {
    // Bytes of a non-ASCII character are all 0x80 or above, so keeping ASCII
    // letters and digits byte by byte drops such characters whole.
    std::string material(kInviteHashLabel);
    material += '\0';
    for (char c : typed) {
        if (!is_ascii_alnum(c)) continue;
        material += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    CodeHash hash{};
    unsigned int size = 0;
    if (EVP_Digest(material.data(), material.size(), hash.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != hash.size()) {
        // SHA-256 over memory cannot fail short of a broken OpenSSL.
        std::fprintf(stderr, "SHA-256 is unavailable\n");
        std::abort();
    }
    crypto::wipe(material.data(), material.size());
    return hash;
}

std::string invite_id(const CodeHash& hash) {
    std::string id;
    for (std::size_t i = 0; i < 3; ++i) append_hex(id, hash[i]);
    return id;
}

std::string id_from_key(std::string_view key) {
    const std::string_view window = key.size() > 32 ? key.substr(key.size() - 32) : key;
    std::string id;
    for (std::size_t i = 0; i < window.size() && i < 3; ++i) append_hex(id, static_cast<unsigned char>(window[i]));
    return id;
}

std::optional<InviteRecord> read_record(std::string_view value) {
    auto record = json::decode<InviteRecord>(value);
    if (!record) return std::nullopt;
    return std::move(*record);
}

std::optional<InviteRecord> record_from_row(std::string_view key, std::string_view value) {
    auto record = read_record(value);
    if (!record) return std::nullopt;
    if (record->id.empty()) record->id = id_from_key(key);
    return record;
}

bool read_row_into(std::string_view key, std::string_view value, InviteRecord& out) {
    if (!InviteRecord::json_format().decode_into(value, out)) return false;
    if (out.id.empty()) out.id = id_from_key(key);
    return true;
}

std::optional<std::string_view> RowId::read(std::string_view key, std::string_view value) {
    if (!InviteRecord::json_format().decode_texts(value, texts_)) return std::nullopt;
    if (!texts_[0].empty()) return texts_[0];
    from_key_ = id_from_key(key);
    return from_key_;
}

}  // namespace invite

// ---- Store operations ---------------------------------------------------------

namespace {

using Failure = store::TxError<store::NoBodyError>;

// [prefix, prefix 0xFF): every invite key.
std::string invite_range_end() {
    return Keyspace::prov_invite_prefix() + '\xff';
}

// Clears the invite at `key` when `is_target` (given its bytes) says it is the
// one to revoke, in one run; true when it was found and removed.
std::expected<bool, AdminError> remove_invite(fdb::Database& db, std::string_view key,
                                              const std::function<bool(std::string_view)>& is_target) {
    store::Landing<bool> landing;
    auto removed = landing.write_key(
        db, key, [&](fdb::Reads, const store::Held& value) -> std::expected<store::Decision<bool>, Failure> {
            // An absent key is left alone: clearing it again would change
            // nothing and still be a write to commit.
            if (!value || !is_target(*value)) return store::Decision<bool>::keep(false);
            return store::Decision<bool>::put(true, std::nullopt);
        });
    if (!removed) return std::unexpected(AdminError::from(removed.error()));
    return *removed;
}

}  // namespace

std::expected<std::string, AdminError> ProvisionRegistry::create_invite(const InviteRecord& record) const {
    std::string code = invite::generate_code();
    const invite::CodeHash hash = invite::code_hash(code);
    const std::string key = Keyspace::prov_invite(invite::hash_bytes(hash));
    InviteRecord stored = record;
    stored.id = invite::invite_id(hash);
    auto encoded = json::encode_checked(stored);
    if (!encoded) return std::unexpected(AdminError::Invalid{encoded.error().message()});

    auto written = store::write_key<store::NoBodyError>(*db, key, std::string_view(*encoded));
    if (!written) return std::unexpected(AdminError::from(written.error()));
    return code;
}

std::expected<std::optional<InviteRecord>, AdminError> ProvisionRegistry::get_invite(std::string_view code) const {
    auto value = store::read_key(*db, Keyspace::prov_invite(invite::hash_bytes(invite::code_hash(code))));
    if (!value) return std::unexpected(AdminError::from(value.error()));
    if (!*value) return std::nullopt;
    return invite::read_record(**value);
}

std::expected<std::vector<InviteRecord>, AdminError> ProvisionRegistry::list_invites() const {
    std::vector<InviteRecord> invites;
    auto scanned = fdbscan::scan_pages(*db, Keyspace::prov_invite_prefix(), invite_range_end(),
                                       [&](fdb::KeyValue&& row) {
                                           // Grown four times over when full: fewer moves of the
                                           // records, and less memory touched, than doubling.
                                           if (invites.size() == invites.capacity()) {
                                               invites.reserve(std::max<std::size_t>(1024, 4 * invites.capacity()));
                                           }
                                           // Decoded where it stays.
                                           if (!invite::read_row_into(row.key, row.value, invites.emplace_back())) {
                                               invites.pop_back();
                                           }
                                           return true;
                                       });
    if (!scanned) return std::unexpected(AdminError::from(scanned.error()));
    return invites;
}

std::expected<bool, AdminError> ProvisionRegistry::revoke_invite(std::string_view code) const {
    const std::string key = Keyspace::prov_invite(invite::hash_bytes(invite::code_hash(code)));
    return remove_invite(*db, key, [](std::string_view) { return true; });
}

std::expected<bool, AdminError> ProvisionRegistry::revoke_invite_by_id(std::string_view id) const {
    const std::string target = text::lower_ascii(text::trim(id));
    auto found = invite::find_by_id(*db, target);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return false;
    return invite::clear_if_id(*db, **found, target);
}

namespace invite {

std::expected<std::optional<std::string>, AdminError> find_by_id(fdb::Database& db, std::string_view id) {
    std::optional<std::string> found;
    RowId row_id;
    auto scanned = fdbscan::scan_pages(db, Keyspace::prov_invite_prefix(), invite_range_end(),
                                       [&](fdb::KeyValue&& row) {
                                           const auto carried = row_id.read(row.key, row.value);
                                           if (!carried || *carried != id) return true;
                                           found = std::move(row.key);
                                           return false;
                                       });
    if (!scanned) return std::unexpected(AdminError::from(scanned.error()));
    return found;
}

std::expected<bool, AdminError> clear_if_id(fdb::Database& db, std::string_view key, std::string_view id) {
    return remove_invite(db, key, [&](std::string_view value) {
        auto record = record_from_row(key, value);
        return record && record->id == id;
    });
}

}  // namespace invite

}  // namespace korvel::admin
