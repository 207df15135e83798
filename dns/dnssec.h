// DNS wire forms for DNSSEC: names, record data, type numbers, DNSKEY key
// tags, the suite's base64 text, and the P-256 signer key read from PKCS#8.
//
// Every function here is pure and thread-safe; failures are values.
//
// Names are dot-separated labels ("example.com"); a trailing dot is allowed
// and the empty text (or a lone dot) is the root. Bytes are copied as they
// are: no case folding, escaping or compression. A name that cannot be
// written as valid wire data (an empty label, a label over 63 bytes, or a
// wire form over 255 bytes) is refused rather than written malformed.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvel::dnssec {

// The wire module's error: one kind and one text.
class SignError {
public:
    enum class Kind { Signing, Canonicalise, Wildcard };

    static SignError signing(std::string text) { return {Kind::Signing, std::move(text)}; }
    static SignError canonicalise(std::string mnemonic) { return {Kind::Canonicalise, std::move(mnemonic)}; }
    static SignError wildcard(std::string owner) { return {Kind::Wildcard, std::move(owner)}; }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }

    // "signing failed: {}", "cannot canonicalise {} records for signing" or
    // "wildcard owner {} is not supported".
    std::string display() const;

    bool operator==(const SignError&) const = default;

private:
    SignError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

// The data of one record, per kind, fields in wire order. Byte fields hold
// raw bytes; names are texts as described above.
namespace rdata {
struct A {
    std::array<std::uint8_t, 4> address{};
};
struct AAAA {
    std::array<std::uint8_t, 16> address{};
};
struct MX {
    std::uint16_t preference = 0;
    std::string exchange;
};
struct TXT {
    std::string text;
};
struct NS {
    std::string target;
};
struct CNAME {
    std::string target;
};
struct SOA {
    std::string mname, rname;
    std::uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, minimum = 0;
};
struct SRV {
    std::uint16_t priority = 0, weight = 0, port = 0;
    std::string target;
};
struct TLSA {
    std::uint8_t usage = 0, selector = 0, matching_type = 0;
    std::string data;
};
struct DNSKEY {
    std::uint16_t flags = 0;
    std::uint8_t protocol = 0, algorithm = 0;
    std::string public_key;
};
struct RRSIG {
    std::string type_covered;  // a mnemonic, as rtype_code knows them
    std::uint8_t algorithm = 0, labels = 0;
    std::uint32_t original_ttl = 0, expiration = 0, inception = 0;
    std::uint16_t key_tag = 0;
    std::string signer;
    std::string signature;
};
struct CAA {
    std::uint8_t flags = 0;
    std::string tag, value;
};
struct DS {
    std::uint16_t key_tag = 0;
    std::uint8_t algorithm = 0, digest_type = 0;
    std::string digest;
};
struct NSEC3 {
    std::uint8_t hash_algorithm = 0, flags = 0;
    std::uint16_t iterations = 0;
    std::string salt, next_hashed;
    std::vector<std::string> types;  // mnemonics
};
struct NSEC3PARAM {
    std::uint8_t hash_algorithm = 0, flags = 0;
    std::uint16_t iterations = 0;
    std::string salt;
};
}  // namespace rdata

using Rdata =
    std::variant<rdata::A, rdata::AAAA, rdata::MX, rdata::TXT, rdata::NS, rdata::CNAME, rdata::SOA, rdata::SRV,
                 rdata::TLSA, rdata::DNSKEY, rdata::RRSIG, rdata::CAA, rdata::DS, rdata::NSEC3, rdata::NSEC3PARAM>;

// The wire form of a name: length-prefixed labels and a closing 0x00. None
// when the name has an empty label, a label over 63 bytes, or a wire form
// over 255 bytes.
std::optional<std::string> name_wire(std::string_view name);

// The canonical wire form of record data (numbers big-endian). Fails with
// SignError::Canonicalise carrying:
//  - the mnemonic as held, for an RRSIG type covered or an NSEC3 type that
//    rtype_code does not know;
//  - the record's own mnemonic ("CAA", "MX", ...) when a field does not fit
//    its wire form: a CAA tag, NSEC3/NSEC3PARAM salt or NSEC3 next hashed
//    owner name over 255 bytes, or a name that name_wire refuses.
// Nothing is returned on failure.
std::expected<std::string, SignError> rdata_wire(const Rdata& data);

// The type number of an upper-case mnemonic among the fifteen kinds above
// (A 1, NS 2, CNAME 5, SOA 6, MX 15, TXT 16, AAAA 28, SRV 33, DS 43,
// RRSIG 46, DNSKEY 48, NSEC3 50, NSEC3PARAM 51, TLSA 52, CAA 257).
std::optional<std::uint16_t> rtype_code(std::string_view mnemonic);

// The key tag of DNSKEY record data (RFC 4034 Appendix B; no special case
// for algorithm 1). Empty data gives 0.
std::uint16_t key_tag(std::string_view dnskey_rdata);

// Standard base64 (RFC 4648 section 4) with "=" padding, no line breaks.
std::string b64(std::string_view bytes);

// Lenient base64: TAB, LF, FF, CR, space and "=" are skipped wherever they
// stand; the standard alphabet is decoded; leftover bits that do not make a
// whole byte are dropped. None when any other byte occurs.
std::optional<std::string> b64_decode(std::string_view text);

// An ECDSA P-256 / SHA-256 key pair, read from a PKCS#8 DER document. Only
// its public key is kept: X and Y of the public point, 32 bytes each, without
// the 0x04 of the uncompressed form. The private half is released (and wiped
// by OpenSSL) before from_pkcs8 returns.
class RingSigner {
public:
    // SignError::Signing with OpenSSL's rejection text for a document that is
    // not exactly one PKCS#8 P-256 private key, or "unexpected public key
    // shape ({} bytes)".
    static std::expected<RingSigner, SignError> from_pkcs8(std::string_view der);

    const std::array<std::uint8_t, 64>& public_key() const { return public_key_; }
    std::string_view public_key_bytes() const {
        return {reinterpret_cast<const char*>(public_key_.data()), public_key_.size()};
    }

private:
    RingSigner() = default;
    std::array<std::uint8_t, 64> public_key_{};
};

}  // namespace korvel::dnssec
