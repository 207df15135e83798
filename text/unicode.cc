#include "text/unicode.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>

namespace korvel::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One step of UTF-8 decoding over possibly ill-formed bytes.
struct Decoded {
    char32_t scalar;   // the scalar value, or U+FFFD when !valid
    std::size_t size;  // bytes consumed: the sequence, or its maximal invalid subpart
    bool valid;
};

// Decodes at bytes[pos] by the well-formed byte sequences table:
// 00-7F; C2-DF 80-BF; E0 A0-BF 80-BF; E1-EC 80-BF 80-BF; ED 80-9F 80-BF;
// EE-EF 80-BF 80-BF; F0 90-BF 80-BF 80-BF; F1-F3 80-BF 80-BF 80-BF;
// F4 80-8F 80-BF 80-BF. A failure consumes the maximal subpart: the lead and
// the continuation bytes accepted so far (at least one byte).
Decoded decode(std::string_view bytes, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return {lead, 1, true};

    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    char32_t value;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return {kReplacement, 1, false};
    }

    std::size_t i = pos + 1;
    for (std::size_t k = 0; k < need; ++k, ++i) {
        if (i >= bytes.size()) return {kReplacement, i - pos, false};
        const unsigned char b = byte(i);
        const unsigned char min = k == 0 ? lo : 0x80;
        const unsigned char max = k == 0 ? hi : 0xBF;
        if (b < min || b > max) return {kReplacement, i - pos, false};
        value = (value << 6) | (b & 0x3F);
    }
    return {value, need + 1, true};
}

bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// The high bit of each byte of a word.
constexpr std::uint64_t kHighBits = 0x8080808080808080u;

// The bytes from `pos` on that are ASCII, read a word at a time: the offset
// of the first byte with its high bit set, or the text's length.
std::size_t skip_ascii(std::string_view bytes, std::size_t pos) {
    const std::size_t n = bytes.size();
    while (pos + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + pos, 8);
        const std::uint64_t high = word & kHighBits;
        if (high != 0) {
            if constexpr (std::endian::native == std::endian::little) {
                return pos + static_cast<std::size_t>(std::countr_zero(high)) / 8;
            } else {
                return pos + static_cast<std::size_t>(std::countl_zero(high)) / 8;
            }
        }
        pos += 8;
    }
    while (pos < n && static_cast<unsigned char>(bytes[pos]) < 0x80) ++pos;
    return pos;
}

bool is_ascii_space(unsigned char b) {
    return b == 0x20 || (b >= 0x09 && b <= 0x0D);
}

}  // namespace

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2000:
        case 0x2001:
        case 0x2002:
        case 0x2003:
        case 0x2004:
        case 0x2005:
        case 0x2006:
        case 0x2007:
        case 0x2008:
        case 0x2009:
        case 0x200A:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return false;
    }
}

bool is_invisible(char32_t c) {
    if (c < 0xA0) return false;  // the first is U+00AD SOFT HYPHEN
    const auto u = static_cast<UChar32>(c);
    return u_charType(u) == U_FORMAT_CHAR || u_hasBinaryProperty(u, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

std::string_view trim(std::string_view utf8) {
    // ASCII ends, the usual case, are looked at without decoding.
    std::size_t begin = 0;
    while (begin < utf8.size()) {
        const auto b = static_cast<unsigned char>(utf8[begin]);
        if (b < 0x80) {
            if (!is_ascii_space(b)) break;
            ++begin;
            continue;
        }
        std::size_t next = begin;
        if (!is_unicode_space(next_scalar(utf8, next))) break;
        begin = next;
    }
    std::size_t end = utf8.size();
    while (end > begin) {
        const auto b = static_cast<unsigned char>(utf8[end - 1]);
        if (b < 0x80) {
            if (!is_ascii_space(b)) break;
            --end;
            continue;
        }
        std::size_t start = end - 1;
        while (start > begin && is_continuation(static_cast<unsigned char>(utf8[start]))) --start;
        std::size_t at = start;
        if (!is_unicode_space(next_scalar(utf8, at))) break;
        end = start;
    }
    return utf8.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    for (;;) {
        // ASCII runs dominate real text: skip them a word at a time.
        pos = skip_ascii(bytes, pos);
        if (pos >= bytes.size()) return true;
        const Decoded d = decode(bytes, pos);
        if (!d.valid) return false;
        pos += d.size;
    }
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const Decoded d = decode(bytes, pos);
        if (d.valid) {
            out.append(bytes.substr(pos, d.size));
        } else {
            append_utf8(out, kReplacement);
        }
        pos += d.size;
    }
    return out;
}

std::size_t scalar_count(std::string_view utf8) {
    std::size_t n = 0;
    for (const char b : utf8) n += !is_continuation(static_cast<unsigned char>(b));
    return n;
}

std::size_t scalar_offset(std::string_view utf8, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if (is_continuation(static_cast<unsigned char>(utf8[i]))) continue;
        if (seen == n) return i;
        ++seen;
    }
    return utf8.size();
}

std::string lower_full(std::string_view utf8) {
    struct Closer {
        void operator()(UCaseMap* m) const { ucasemap_close(m); }
    };
    thread_local std::unique_ptr<UCaseMap, Closer> map = [] {
        UErrorCode err = U_ZERO_ERROR;
        std::unique_ptr<UCaseMap, Closer> m(ucasemap_open("", 0, &err));
        return U_SUCCESS(err) ? std::move(m) : nullptr;
    }();
    if (!map || utf8.empty()) return std::string(utf8);

    // Lower-casing grows a text by at most a few bytes per character; start
    // with a little room and retry once with the size ICU reports.
    std::string out(utf8.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode err = U_ZERO_ERROR;
        const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                               static_cast<int32_t>(utf8.size()), &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n), '\0');
            continue;
        }
        if (U_FAILURE(err)) break;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return std::string(utf8);
}

std::string lower_ascii(std::string_view bytes) {
    std::string out(bytes);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

namespace detail {

char32_t next_scalar_multibyte(std::string_view utf8, std::size_t& pos) {
    const Decoded d = decode(utf8, pos);
    pos += d.size;
    return d.scalar;
}

}  // namespace detail

std::optional<char32_t> next_scalar_checked(std::string_view bytes, std::size_t& pos) {
    const Decoded d = decode(bytes, pos);
    pos += d.size;
    if (!d.valid) return std::nullopt;
    return d.scalar;
}

void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;  // keep the output well-formed
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace korvel::text
