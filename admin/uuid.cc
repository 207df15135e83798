/*
 * Fills 16 bytes from the system random source, forces the version and variant bits, then writes
 * each byte as two lower-case hex digits, with hyphens before bytes 4, 6, 8 and 10, giving 36
 * characters.
 */
#include "admin/uuid.h"

#include "dns/crypto.h"

namespace korvel::admin {

std::expected<std::string, std::string> new_uuid_v4() {
    unsigned char bytes[16];
    if (auto random = crypto::os_random(bytes, sizeof bytes); !random) return std::unexpected(random.error());
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

}  // namespace korvel::admin
