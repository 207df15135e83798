#include "admin/masterkey.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "text/quote.h"
#include "text/unicode.h"

namespace korvel::admin {
namespace {

constexpr std::string_view kOpenFailed = "AEAD open failed (wrong master key, or a ciphertext moved between slots)";

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The character that starts at byte `pos`, as a quoted character literal.
// Only that character is looked at (at most 4 bytes), and the copy is wiped:
// the rest of the text is key material.
std::string quoted_char_at(std::string_view text, std::size_t pos) {
    std::string one = text::lossy_utf8(text.substr(pos, 4));
    std::size_t at = 0;
    std::string quoted = text::debug_quote_char(text::next_scalar(one, at));
    crypto::wipe(one.data(), one.size());
    return quoted;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* bytes_of(std::string_view v) {
    return reinterpret_cast<const unsigned char*>(v.data());
}

// A key file is 64 digits and some white space; a regular file this large is
// not one.
constexpr std::size_t kMaxKeyFileBytes = 1 << 20;

// What a path names when it is not a regular file, as a cause after it.
std::string not_a_regular_file(mode_t mode) {
    const char* kind = S_ISDIR(mode)    ? "a directory"
                       : S_ISFIFO(mode) ? "a FIFO"
                       : S_ISSOCK(mode) ? "a socket"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                                        : nullptr;
    return kind == nullptr ? std::string("not a regular file") : std::string("is ") + kind + ", not a regular file";
}

// The permission bits a master key file must not have: anyone who can
// write it can swap the key before a run (and what is sealed then is sealed
// under a key they know), and a key others can read is no secret. Its owner
// writes it; its owner and its group may read it.
constexpr mode_t kTooOpen = S_IWGRP | S_IWOTH | S_IROTH;

// The cause for a key file whose mode is too open.
std::string too_open(mode_t mode) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
    return std::string("mode ") + octal +
           " is too open: no one but the owner may write a master key file, and no one outside its group may read "
           "it";
}

// The cause for a key file that an account other than root and the one
// running this program owns: its owner can read the key, and can swap it
// between runs (or open it up with chmod) whatever its mode says now.
std::string foreign_owner(uid_t owner) {
    return "owned by uid " + std::to_string(owner) + ", neither root nor the user running this program (uid " +
           std::to_string(::geteuid()) + "): whoever owns a master key file can read it and swap the key";
}

// Reads a whole regular file into wiping memory, or gives the cause.
//
// Only a regular file is read. The open does not block (a FIFO with no
// writer would otherwise hold the program for ever before it printed
// anything), and what was opened is checked before a byte is read: a FIFO,
// socket, device or directory is refused, so is a file that another account
// than root or the effective user owns, and so is a file whose mode lets the
// group or others write it, or others read it. Owner and mode are those of
// the descriptor that is then read, so the file cannot be swapped between
// the check and the read.
std::expected<crypto::SecretBytes, std::string> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int open_errno = errno;
        // A socket cannot be opened at all; say what it is rather than ENXIO.
        struct stat named {};
        if (::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
            return std::unexpected(not_a_regular_file(named.st_mode));
        }
        return std::unexpected(std::string(std::strerror(open_errno)));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (!S_ISREG(opened.st_mode)) return std::unexpected(not_a_regular_file(opened.st_mode));
    // The owner before the mode: an owner can change the mode at will.
    if (opened.st_uid != 0 && opened.st_uid != ::geteuid()) return std::unexpected(foreign_owner(opened.st_uid));
    if ((opened.st_mode & kTooOpen) != 0) return std::unexpected(too_open(opened.st_mode));

    crypto::SecretBytes content(256);
    std::size_t used = 0;
    for (;;) {
        if (used == kMaxKeyFileBytes) return std::unexpected(std::string("file is too large to hold a master key"));
        if (used == content.size()) content.resize(std::min(content.size() * 2, kMaxKeyFileBytes));
        ssize_t got = ::read(fd, content.data() + used, content.size() - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    content.resize(used);
    return content;
}

// Key material must never reach a core file: a process that loads a master
// key (and with it can open every private key half) is marked non-dumpable
// for the rest of its run.
std::expected<void, KeyError> keep_key_out_of_core_dumps() {
    if (auto kept = keep_out_of_core_dumps(); !kept) {
        return std::unexpected(KeyError::unavailable("cannot keep key material out of core dumps: " + kept.error()));
    }
    return {};
}

}  // namespace

std::expected<void, std::string> keep_out_of_core_dumps() {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

std::expected<MasterKey, KeyError> MasterKey::from_hex(std::string_view raw) {
    if (auto kept = keep_key_out_of_core_dumps(); !kept) return std::unexpected(kept.error());
    // Text that is not UTF-8 is only possible through this entry point; its
    // first invalid byte is then reported like any other non-hex character.
    crypto::SecretBytes clean;
    std::string_view text = raw;
    if (!text::is_valid_utf8(raw)) {
        std::string lossy = text::lossy_utf8(raw);
        clean = crypto::SecretBytes(lossy);
        crypto::wipe(lossy.data(), lossy.size());
        text = clean.view();
    }
    text = text::trim(text);

    if (text.size() % 2 != 0) return std::unexpected(KeyError::unavailable("not hex: Odd number of digits"));
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hex_value(static_cast<unsigned char>(text[i])) < 0)
            return std::unexpected(KeyError::unavailable("not hex: Invalid character " + quoted_char_at(text, i) +
                                                         " at position " + std::to_string(i)));
    }
    if (text.size() != 2 * kBytes)
        return std::unexpected(
            KeyError::unavailable("need 32 bytes (64 hex chars), got " + std::to_string(text.size() / 2)));

    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (cipher == nullptr)
        return std::unexpected(KeyError::unavailable(crypto::openssl_error("ChaCha20-Poly1305 is not available")));
    EVP_CIPHER_free(cipher);

    MasterKey key;
    for (std::size_t i = 0; i < kBytes; ++i)
        key.key_[i] = static_cast<unsigned char>(hex_value(static_cast<unsigned char>(text[2 * i])) << 4 |
                                                 hex_value(static_cast<unsigned char>(text[2 * i + 1])));
    return key;
}

std::expected<MasterKey, KeyError> MasterKey::from_file(const std::string& path) {
    // Before the first byte of the file is in memory.
    if (auto kept = keep_key_out_of_core_dumps(); !kept) return std::unexpected(kept.error());
    // Every failure names the file: "{path}: {cause}".
    auto failed = [&path](std::string_view cause) {
        return std::unexpected(KeyError::unavailable(text::terminal_safe(path) + ": " + std::string(cause)));
    };
    auto content = read_file(path);
    if (!content) return failed(content.error());
    if (!text::is_valid_utf8(content->view())) return failed("stream did not contain valid UTF-8");
    auto key = from_hex(content->view());
    if (!key) return failed(key.error().text());
    return key;
}

MasterKey::MasterKey(MasterKey&& other) noexcept : key_(other.key_) {
    crypto::wipe(other.key_.data(), other.key_.size());
}

MasterKey& MasterKey::operator=(MasterKey&& other) noexcept {
    if (this != &other) {
        key_ = other.key_;
        crypto::wipe(other.key_.data(), other.key_.size());
    }
    return *this;
}

MasterKey::~MasterKey() {
    crypto::wipe(key_.data(), key_.size());
}

std::expected<std::string, KeyError> MasterKey::seal(std::string_view aad, std::string_view plaintext) const {
    std::string blob(kSealNonceBytes + plaintext.size() + kSealTagBytes, '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    if (auto random = crypto::os_random(out, kSealNonceBytes); !random)
        return std::unexpected(KeyError::storage(random.error()));

    auto failed = [] { return std::unexpected(KeyError::storage(crypto::openssl_error("encryption failed"))); };
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), EVP_chacha20_poly1305(), key_.data(), out, nullptr) != 1)
        return failed();
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes_of(aad), static_cast<int>(aad.size())) != 1)
        return failed();
    if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), out + kSealNonceBytes, &n, bytes_of(plaintext),
                                                static_cast<int>(plaintext.size())) != 1)
        return failed();
    if (EVP_EncryptFinal_ex(ctx.get(), out + kSealNonceBytes + plaintext.size(), &n) != 1) return failed();
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kSealTagBytes,
                            out + kSealNonceBytes + plaintext.size()) != 1)
        return failed();
    return blob;
}

std::expected<crypto::SecretBytes, KeyError> MasterKey::open(std::string_view aad, std::string_view blob) const {
    if (blob.size() < kSealNonceBytes) return std::unexpected(KeyError::decrypt("too short"));
    auto failed = [] {
        crypto::openssl_error("");
        return std::unexpected(KeyError::decrypt(std::string(kOpenFailed)));
    };
    if (blob.size() < kSealOverhead) return failed();

    const unsigned char* nonce = bytes_of(blob);
    std::string_view ciphertext = blob.substr(kSealNonceBytes, blob.size() - kSealOverhead);
    std::string tag(blob.substr(blob.size() - kSealTagBytes));
    crypto::SecretBytes plain(ciphertext.size());

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), EVP_chacha20_poly1305(), key_.data(), nonce, nullptr) != 1)
        return failed();
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes_of(aad), static_cast<int>(aad.size())) != 1)
        return failed();
    if (!ciphertext.empty() &&
        EVP_DecryptUpdate(ctx.get(), plain.data(), &n, bytes_of(ciphertext), static_cast<int>(ciphertext.size())) != 1)
        return failed();
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kSealTagBytes, tag.data()) != 1) return failed();
    // On a bad tag the plaintext is dropped here, and wiped with it.
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + ciphertext.size(), &n) != 1) return failed();
    return plain;
}

namespace {
std::string slot_aad(std::string_view label, std::string_view a, std::string_view b, std::string_view c) {
    std::string out;
    out.reserve(label.size() + a.size() + b.size() + c.size() + 3);
    out.append(label).push_back('\0');
    out.append(a).push_back('\0');
    out.append(b).push_back('\0');
    out.append(c);
    return out;
}
}  // namespace

std::string dnskeys::aad_for(std::string_view tenant, std::string_view zone, std::string_view role) {
    return slot_aad(kDnssecSealLabel, tenant, zone, role);
}

std::string dkimkeys::aad_for(std::string_view tenant, std::string_view domain, std::string_view selector) {
    return slot_aad(kDkimSealLabel, tenant, domain, selector);
}

}  // namespace korvel::admin
