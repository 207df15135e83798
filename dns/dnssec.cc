/*
 * Turns DNSSEC record data into canonical wire bytes and reads a P-256 signer key. rdata_wire
 * visits the record variant with RdataWriter, whose per-kind operators push fields into a Writer
 * in wire order. Writer keeps appending after a field fails but remembers only the first failure,
 * which finish turns into the SignError. Names go through name_wire, NSEC3 type lists through
 * type_bitmaps and rtype_code. The base64 pair shares one alphabet, the reader through a 256-entry
 * table built at compile time, and from_pkcs8 parses the DER with OpenSSL and keeps only the
 * public point.
 */
#include "dns/dnssec.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <memory>

#include "dns/crypto.h"

namespace korvel::dnssec {
namespace {

// Wire limits: one label's length, a whole name including its length bytes and closing zero, and
// any field counted by a single length byte.
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 255;
constexpr std::size_t kMaxLengthByte = 255;

// put16 and put32 build on this, high byte first, so every number lands big-endian: put32 of
// 0x0102 appends 00 00 01 02.
void put8(std::string& out, std::uint8_t v) {
    out.push_back(static_cast<char>(v));
}

void put16(std::string& out, std::uint16_t v) {
    put8(out, static_cast<std::uint8_t>(v >> 8));
    put8(out, static_cast<std::uint8_t>(v));
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}

// Writes the record data of one kind; `mnemonic` names the kind in errors.
class Writer {
public:
    // The pointer is kept, not copied, so it must outlive the Writer; every caller here passes a
    // string literal.
    explicit Writer(const char* mnemonic) : mnemonic_(mnemonic) {}

    void u8(std::uint8_t v) { put8(out_, v); }
    void u16(std::uint16_t v) { put16(out_, v); }
    void u32(std::uint32_t v) { put32(out_, v); }
    void bytes(std::string_view b) { out_.append(b); }

    template <std::size_t N>
    void bytes(const std::array<std::uint8_t, N>& b) {
        out_.append(reinterpret_cast<const char*>(b.data()), N);
    }

    void name(std::string_view n) {
        auto wire = name_wire(n);
        // A refused name appends nothing and records the kind's error; later fields are still
        // appended, but finish discards them.
        if (!wire) return fail();
        out_.append(*wire);
    }

    // A one-byte length and the bytes; over 255 bytes does not fit.
    void counted(std::string_view b) {
        // An oversize field records the error and writes nothing, not even a length byte, so the
        // length byte can never wrap.
        if (b.size() > kMaxLengthByte) return fail();
        u8(static_cast<std::uint8_t>(b.size()));
        bytes(b);
    }

    // A field that does not fit: the error names the record's kind.
    void fail() { fail_with(mnemonic_); }
    // The first failure, in wire order, is the one reported.
    void fail_with(std::string mnemonic) {
        if (!error_) error_ = SignError::canonicalise(std::move(mnemonic));
    }

    std::expected<std::string, SignError> finish() {
        // Any recorded failure wins over whatever bytes were written.
        if (error_) return std::unexpected(std::move(*error_));
        return std::move(out_);
    }

private:
    const char* mnemonic_;
    std::string out_;
    std::optional<SignError> error_;
};

// RFC 4034 section 4.1.2 type bit maps.
void type_bitmaps(Writer& w, const std::vector<std::string>& types) {
    // The window number is the high byte of the type code and the bit position its low byte;
    // std::map keeps windows ascending as the wire form needs, and a repeated type just sets the
    // same bit again.
    std::map<std::uint8_t, std::array<std::uint8_t, 32>> windows;
    for (const auto& t : types) {
        auto code = rtype_code(t);
        // An unknown mnemonic is reported by its own text and stops the bitmaps; if an earlier
        // field already failed, that earlier error is the one kept.
        if (!code) return w.fail_with(t);
        auto& bits = windows[static_cast<std::uint8_t>(*code >> 8)];
        // Type 46 (RRSIG): window 0, byte 46 >> 3 = 5, bit 0x80 >> 6 = 0x02; type 257 (CAA):
        // window 1, byte 0, bit 0x80 >> 1 = 0x40.
        bits[(*code & 0xFF) >> 3] |= static_cast<std::uint8_t>(0x80 >> (*code & 7));
    }
    for (const auto& [window, bits] : windows) {
        // Trailing zero bytes are cut; each window in the map has at least one bit set, so len
        // ends between 1 and 32, and types 1 and 46 alone give window 0 a length of 6.
        std::size_t len = bits.size();
        while (len > 0 && bits[len - 1] == 0) --len;
        w.u8(window);
        w.u8(static_cast<std::uint8_t>(len));
        w.bytes(std::string_view(reinterpret_cast<const char*>(bits.data()), len));
    }
}

struct RdataWriter {
    std::expected<std::string, SignError> operator()(const rdata::A& d) { return fixed("A", d.address); }
    std::expected<std::string, SignError> operator()(const rdata::AAAA& d) { return fixed("AAAA", d.address); }

    std::expected<std::string, SignError> operator()(const rdata::MX& d) {
        Writer w("MX");
        w.u16(d.preference);
        w.name(d.exchange);
        return w.finish();
    }

    std::expected<std::string, SignError> operator()(const rdata::TXT& d) {
        Writer w("TXT");
        std::string_view rest = d.text;
        // A do-while, so empty text still yields one zero-length string (a single 00 byte); 600
        // bytes become pieces of 255, 255 and 90.
        do {
            auto piece = rest.substr(0, kMaxLengthByte);
            w.counted(piece);
            rest.remove_prefix(piece.size());
        } while (!rest.empty());
        return w.finish();
    }

    std::expected<std::string, SignError> operator()(const rdata::NS& d) { return target("NS", d.target); }
    std::expected<std::string, SignError> operator()(const rdata::CNAME& d) { return target("CNAME", d.target); }

    std::expected<std::string, SignError> operator()(const rdata::SOA& d) {
        Writer w("SOA");
        w.name(d.mname);
        w.name(d.rname);
        // The five counters follow the two names in this order, four bytes each.
        for (auto v : {d.serial, d.refresh, d.retry, d.expire, d.minimum}) w.u32(v);
        return w.finish();
    }

    std::expected<std::string, SignError> operator()(const rdata::SRV& d) {
        Writer w("SRV");
        w.u16(d.priority);
        w.u16(d.weight);
        w.u16(d.port);
        w.name(d.target);
        return w.finish();
    }

    std::expected<std::string, SignError> operator()(const rdata::TLSA& d) {
        Writer w("TLSA");
        w.u8(d.usage);
        w.u8(d.selector);
        w.u8(d.matching_type);
        w.bytes(d.data);
        return w.finish();
    }

    std::expected<std::string, SignError> operator()(const rdata::DNSKEY& d) {
        Writer w("DNSKEY");
        w.u16(d.flags);
        w.u8(d.protocol);
        w.u8(d.algorithm);
        w.bytes(d.public_key);
        return w.finish();
    }

    std::expected<std::string, SignError> operator()(const rdata::RRSIG& d) {
        // The covered type is checked before any field is written, so an unknown mnemonic is
        // reported as held, such as NSEC or mx, even when the signer name is also bad.
        auto covered = rtype_code(d.type_covered);
        if (!covered) return std::unexpected(SignError::canonicalise(d.type_covered));
        Writer w("RRSIG");
        w.u16(*covered);
        w.u8(d.algorithm);
        w.u8(d.labels);
        w.u32(d.original_ttl);
        w.u32(d.expiration);
        w.u32(d.inception);
        w.u16(d.key_tag);
        w.name(d.signer);
        w.bytes(d.signature);
        return w.finish();
    }

    std::expected<std::string, SignError> operator()(const rdata::CAA& d) {
        Writer w("CAA");
        w.u8(d.flags);
        w.counted(d.tag);
        // The value is the rest of the data and takes no length byte; only the tag is counted.
        w.bytes(d.value);
        return w.finish();
    }

    std::expected<std::string, SignError> operator()(const rdata::DS& d) {
        Writer w("DS");
        w.u16(d.key_tag);
        w.u8(d.algorithm);
        w.u8(d.digest_type);
        w.bytes(d.digest);
        return w.finish();
    }

    std::expected<std::string, SignError> operator()(const rdata::NSEC3& d) {
        Writer w("NSEC3");
        w.u8(d.hash_algorithm);
        w.u8(d.flags);
        w.u16(d.iterations);
        w.counted(d.salt);
        w.counted(d.next_hashed);
        // The bitmaps come last, after both counted fields, so an over-long salt or hash is the
        // error reported even when a type is unknown.
        type_bitmaps(w, d.types);
        return w.finish();
    }

    std::expected<std::string, SignError> operator()(const rdata::NSEC3PARAM& d) {
        Writer w("NSEC3PARAM");
        w.u8(d.hash_algorithm);
        w.u8(d.flags);
        w.u16(d.iterations);
        w.counted(d.salt);
        return w.finish();
    }

private:
    template <std::size_t N>
    static std::expected<std::string, SignError> fixed(const char* mnemonic, const std::array<std::uint8_t, N>& a) {
        Writer w(mnemonic);
        w.bytes(a);
        return w.finish();
    }

    static std::expected<std::string, SignError> target(const char* mnemonic, const std::string& name) {
        Writer w(mnemonic);
        w.name(name);
        return w.finish();
    }
};

constexpr char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for an alphabet byte, kSkip for a skipped byte, kBad otherwise.
constexpr std::int8_t kSkip = -1;
constexpr std::int8_t kBad = -2;

// Every byte starts as kBad, then the 64 alphabet bytes get their index and the six skipped bytes
// kSkip; being constexpr, the table is built at compile time.
constexpr std::array<std::int8_t, 256> make_b64_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = kBad;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64Alphabet[i])] = static_cast<std::int8_t>(i);
    for (unsigned char c : {'\t', '\n', '\f', '\r', ' ', '='}) t[c] = kSkip;
    return t;
}

constexpr auto kB64Table = make_b64_table();

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct P8Free {
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

}  // namespace

std::string SignError::display() const {
    switch (kind_) {
        case Kind::Signing:
            return "signing failed: " + text_;
        case Kind::Canonicalise:
            return "cannot canonicalise " + text_ + " records for signing";
        case Kind::Wildcard:
            return "wildcard owner " + text_ + " is not supported";
    }
    return text_;
}

std::optional<std::string> name_wire(std::string_view name) {
    // Only one trailing dot is removed: "a." becomes "a" and "." the root, but ".." leaves "."
    // which then fails on its empty label.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    std::string out;
    if (!name.empty()) {
        // Each dot becomes a length byte, plus one leading length byte and the closing zero, so a
        // name that is accepted needs exactly size + 2 bytes.
        out.reserve(name.size() + 2);
        for (;;) {
            auto dot = name.find('.');
            auto label = name.substr(0, dot);
            // Empty labels come from leading, doubled or extra trailing dots; all are refused
            // instead of writing a zero byte that would end the name early.
            if (label.empty() || label.size() > kMaxLabel) return std::nullopt;
            put8(out, static_cast<std::uint8_t>(label.size()));
            out.append(label);
            if (dot == std::string_view::npos) break;
            name.remove_prefix(dot + 1);
        }
    }
    out.push_back('\0');
    // Checked after the closing zero: three 63-byte labels and one of 61 give 64*3 + 62 + 1 = 255
    // and pass, one byte more fails.
    if (out.size() > kMaxName) return std::nullopt;
    return out;
}

std::expected<std::string, SignError> rdata_wire(const Rdata& data) {
    // std::visit picks the RdataWriter operator for the variant's kind; each operator builds its
    // own Writer, so no state carries between records.
    return std::visit(RdataWriter{}, data);
}

std::optional<std::uint16_t> rtype_code(std::string_view mnemonic) {
    struct Entry {
        std::string_view mnemonic;
        std::uint16_t code;
    };
    static constexpr Entry kTypes[] = {
        {"A", 1},       {"NS", 2},     {"CNAME", 5},       {"SOA", 6},   {"MX", 15},
        {"TXT", 16},    {"AAAA", 28},  {"SRV", 33},        {"DS", 43},   {"RRSIG", 46},
        {"DNSKEY", 48}, {"NSEC3", 50}, {"NSEC3PARAM", 51}, {"TLSA", 52}, {"CAA", 257},
    };
    // Linear scan with exact, case-sensitive comparison: "mx" or " A" are unknown.
    for (const auto& e : kTypes)
        if (e.mnemonic == mnemonic) return e.code;
    return std::nullopt;
}

std::uint16_t key_tag(std::string_view rdata) {
    std::uint32_t acc = 0;
    for (std::size_t i = 0; i < rdata.size(); ++i) {
        std::uint32_t b = static_cast<unsigned char>(rdata[i]);
        // Even-indexed bytes count as high bytes, odd ones as low bytes: "\x01\x02" sums to
        // 0x0102, "\x01" alone to 0x0100.
        acc += (i % 2 == 0) ? (b << 8) : b;
    }
    // Folds the carry above 16 bits back in once before keeping the low 16 bits.
    acc += acc >> 16;
    return static_cast<std::uint16_t>(acc & 0xFFFF);
}

std::string b64(std::string_view bytes) {
    std::string out;
    // Four characters per started group of three bytes: 64 bytes give 22 groups, 88 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        // Six bits at a time from the top of the 24-bit group.
        for (int s = 18; s >= 0; s -= 6) out.push_back(kB64Alphabet[(v >> s) & 63]);
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // A last one or two bytes are padded with zero bits: "f" (0x66) gives Z and g then "==",
        // and "fo" gives "Zm8=".
        std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
        out.push_back(kB64Alphabet[(v >> 18) & 63]);
        out.push_back(kB64Alphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kB64Alphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::optional<std::string> b64_decode(std::string_view text) {
    std::string out;
    // Output never exceeds three bytes per four counted characters; the extra three cover a
    // partial tail.
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : text) {
        std::int8_t v = kB64Table[c];
        if (v == kSkip) continue;
        if (v == kBad) return std::nullopt;
        // acc is unsigned, so bits shifted out the top simply vanish; no more than its low 20 bits
        // are ever read.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            // A byte is emitted as soon as eight bits are pending; at most four bits stay behind
            // and are dropped at the end, so "Y" alone decodes to nothing and "YWI" (18 bits) to
            // "ab".
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

std::expected<RingSigner, SignError> RingSigner::from_pkcs8(std::string_view der) {
    // Prefers OpenSSL's earliest queued error text, falling back to the given message when its
    // queue is empty.
    auto fail = [](std::string_view fallback) {
        return std::unexpected(SignError::signing(crypto::openssl_error(fallback)));
    };
    auto p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    if (!p8) return fail("not a PKCS#8 document");
    if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
        return std::unexpected(SignError::signing("trailing data after the PKCS#8 document"));
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKCS82PKEY(p8.get()));
    if (!pkey) return fail("unreadable PKCS#8 private key");

    char group[64] = {};
    // A parsed key of any other algorithm or curve lands here.
    if (!EVP_PKEY_is_a(pkey.get(), "EC") ||
        !EVP_PKEY_get_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) ||
        std::string_view(group) != "prime256v1") {
        // Called only to empty this thread's OpenSSL error queue; its text is discarded so no
        // stale error reaches a later call.
        crypto::openssl_error("");
        return std::unexpected(SignError::signing("not an ECDSA P-256 key"));
    }

    unsigned char point[133];
    std::size_t len = 0;
    // len receives the length of the encoded public point written into the local buffer.
    if (!EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &len))
        return fail("no public key");
    // Only the uncompressed form is accepted: 0x04, then X and Y of 32 bytes each.
    if (len != 65 || point[0] != 0x04)
        return std::unexpected(SignError::signing("unexpected public key shape (" + std::to_string(len) + " bytes)"));

    RingSigner signer;
    // Drops the 0x04 prefix; the OpenSSL objects are freed by their unique_ptrs on every return
    // path.
    std::copy(point + 1, point + 65, signer.public_key_.begin());
    return signer;
}

}  // namespace korvel::dnssec
