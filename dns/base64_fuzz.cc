// libFuzzer entry for base64: the writer's text of any bytes reads back as
// those bytes, and the lenient reader, given any bytes, decodes exactly the
// alphabet characters among them (six bits each, a last partial byte dropped)
// or refuses when a byte outside the alphabet and the skipped set occurs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dns/dnssec.h"

namespace {

namespace dnssec = korvel::dnssec;

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kSkipped = "\t\n\f\r =";

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // The writer: padded groups of four alphabet characters that read back.
    const std::string text = dnssec::b64(bytes);
    check(text.size() == (size + 2) / 3 * 4);
    const std::size_t pad = size % 3 == 0 ? 0 : 3 - size % 3;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i + pad >= text.size()) {
            check(text[i] == '=');
        } else {
            check(kAlphabet.find(text[i]) != std::string_view::npos);
        }
    }
    const auto back = dnssec::b64_decode(text);
    check(back.has_value() && *back == bytes);

    // The lenient reader against a plain bit-by-bit model of it.
    std::string model;
    bool refused = false;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : bytes) {
        if (kSkipped.find(c) != std::string_view::npos) continue;
        const std::size_t v = kAlphabet.find(c);
        if (v == std::string_view::npos) {
            refused = true;
            break;
        }
        acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            model.push_back(static_cast<char>(acc >> bits & 0xFF));
        }
    }
    const auto decoded = dnssec::b64_decode(bytes);
    check(decoded.has_value() == !refused);
    if (decoded) {
        check(*decoded == model);
        // What was read writes back as text that reads as the same bytes.
        const auto again = dnssec::b64_decode(dnssec::b64(*decoded));
        check(again.has_value() && *again == *decoded);
    }
    return 0;
}
