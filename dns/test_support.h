// Helpers for the key custody tests (header only; not part of the library).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvel::test_support {

// Bytes from a hex string ("0a1B..."); throws on bad input (tests only).
inline std::string unhex(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex");
    };
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex");
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return out;
}

inline std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

// A P-256 key made with `openssl genpkey -algorithm EC -pkeyopt
// ec_paramgen_curve:P-256 | openssl pkcs8 -topk8 -nocrypt -outform DER`, its
// public point taken from `openssl pkey -pubout -outform DER`.
inline constexpr const char* kP256Pkcs8 =
    "308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b0201010420569c78f30f9894d8848b92bc5584909743"
    "06e942b03d922097ddda17bd12b784a14403420004e9e69141d5fee948c1adf9b11d119921f04224fe24ba6e2d4a115f8a60c6497c"
    "8914f480ac0f10ecde8eb5087d7f7cee1e289c4c09e1e21e269fdefd27afdfa8";
inline constexpr const char* kP256Public =
    "e9e69141d5fee948c1adf9b11d119921f04224fe24ba6e2d4a115f8a60c6497c8914f480ac0f10ecde8eb5087d7f7cee1e289c4c09"
    "e1e21e269fdefd27afdfa8";
// The same key as a bare SEC1 ECPrivateKey (`openssl ec -outform DER`).
inline constexpr const char* kP256Sec1 =
    "30770201010420569c78f30f9894d8848b92bc558490974306e942b03d922097ddda17bd12b784a00a06082a8648ce3d030107a144"
    "03420004e9e69141d5fee948c1adf9b11d119921f04224fe24ba6e2d4a115f8a60c6497c8914f480ac0f10ecde8eb5087d7f7cee1e"
    "289c4c09e1e21e269fdefd27afdfa8";

// dns.dnssec.key_id (dnspython 2.3.0) of that public key as a DNSKEY with
// protocol 3 and algorithm 13: flags 257 and 256.
inline constexpr std::uint16_t kP256KskTag = 10264;
inline constexpr std::uint16_t kP256ZskTag = 10263;

// A fresh private key of OpenSSL's quick generator ("EC" with a curve name,
// or "RSA" with bits), as an unencrypted PKCS#8 DER document.
template <class... Args>
std::string fresh_pkcs8(const char* type, Args... args) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, type, args...),
                                                             &EVP_PKEY_free);
    if (!pkey) throw std::runtime_error("keygen failed");
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(EVP_PKEY2PKCS8(pkey.get()),
                                                                                 &PKCS8_PRIV_KEY_INFO_free);
    unsigned char* der = nullptr;
    int len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
    if (len <= 0) throw std::runtime_error("pkcs8 encoding failed");
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

inline std::string fresh_p256_pkcs8() {
    return fresh_pkcs8("EC", "P-256");
}

}  // namespace korvel::test_support
