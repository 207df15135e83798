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
