// The master key and the sealing of private key halves.
//
// A private key document is stored only sealed: ChaCha20-Poly1305 (RFC 8439)
// under the master key, with a fresh random nonce per seal and the key's slot
// (kind, tenant, zone or domain, role or selector) as associated data, so a
// blob copied into another slot does not open. The mail server seals and
// opens the same blobs; the layout and the associated data are binding:
//
//   sealed blob      = nonce (12 bytes) | ciphertext (plaintext length) | tag (16 bytes)
//   associated data  = label 0x00 tenant 0x00 place 0x00 slot
//
// where the label is kDnssecSealLabel (place = zone, slot = role) or
// kDkimSealLabel (place = domain, slot = selector), and the other fields are
// raw bytes used exactly as given.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "admin/keyerror.h"
#include "dns/crypto.h"

namespace korvel::admin {

// The two fixed domain-separation labels of the associated data. Shared with
// the mail server: a blob sealed under one label opens under no other.
inline constexpr std::string_view kDnssecSealLabel = "dnssec-zonekey";  // 14 bytes
inline constexpr std::string_view kDkimSealLabel = "dkim-signingkey";   // 15 bytes
static_assert(kDnssecSealLabel.size() == 14 && kDkimSealLabel.size() == 15);

inline constexpr std::size_t kSealNonceBytes = 12;
inline constexpr std::size_t kSealTagBytes = 16;
inline constexpr std::size_t kSealOverhead = kSealNonceBytes + kSealTagBytes;

// A 32-byte ChaCha20-Poly1305 key. Built only by from_hex or from_file and
// never changed; read-only, so it may be shared between threads. The key
// bytes are wiped when it is destroyed. Move-only.
//
// Loading a key (from_hex, from_file, whether it succeeds or not) marks the
// process non-dumpable for the rest of its run (prctl PR_SET_DUMPABLE 0), so
// an abort or a crash never writes key material to a core file.
class MasterKey {
public:
    static constexpr std::size_t kBytes = 32;

    // Trims white space at both ends, then decodes exactly 64 hex digits (any
    // case). Errors, all KeyError::Unavailable:
    //   "not hex: Odd number of digits"
    //   "not hex: Invalid character {} at position {}"  (character in single
    //       quotes, zero-based byte position in the trimmed text)
    //   "need 32 bytes (64 hex chars), got {}"          (decoded byte count)
    static std::expected<MasterKey, KeyError> from_hex(std::string_view text);

    // Reads the whole file as UTF-8 text and hands it to from_hex. Every
    // failure is KeyError::Unavailable "{path}: {reason}", the path as a
    // one-line field of a report shows it (text::terminal_safe): a file that
    // cannot be read, is not UTF-8 or holds no key (the reason is then
    // from_hex's text, "{path}: not hex: ...").
    // Only a regular file is read: a FIFO, socket, device or directory is
    // refused ("{path}: is a FIFO, not a regular file") without waiting on it
    // and before a byte is read. So is a file that an account other than
    // root and the effective user owns ("{path}: owned by uid 65534, neither
    // root nor the user running this program (uid 0): ..."), a file that
    // its group or others may write, or others may read ("{path}: mode 0644
    // is too open: ..."), and one whose access ACL names users or groups
    // ("{path}: its access ACL lets other accounts in (user 65534): ..."):
    // the owner, mode and ACL of what was opened, before a byte is read.
    // Before that, the path is followed one component at a time from `/`
    // (from the working directory's own path when it is relative), and
    // refused when another account could replace the file through it: a
    // symbolic link followed that neither root nor the effective user owns
    // ("{path}: symbolic link /srv/key is owned by uid 65534, ..."), or a
    // directory passed through that neither owns ("{path}: directory
    // /srv/keys is owned by uid 65534, ...") or that its group or others may
    // write and that is not sticky ("{path}: directory /srv/keys (mode 0777)
    // can be written by other accounts, ..."); the link or directory is shown
    // as the path is. A link of /proc (/proc/self/fd/3) leads straight to
    // what is open, as the system follows it. The file is opened from the
    // directory so checked and must be the one found there, else "{path}: was
    // replaced while it was being opened; ...". A component that cannot be
    // reached gives the system's text, as an open would ("{path}: No such
    // file or directory").
    static std::expected<MasterKey, KeyError> from_file(const std::string& path);

    MasterKey(MasterKey&& other) noexcept;
    MasterKey& operator=(MasterKey&& other) noexcept;
    MasterKey(const MasterKey&) = delete;
    MasterKey& operator=(const MasterKey&) = delete;
    ~MasterKey();

    // Seals `plaintext` under `aad`: a blob 28 bytes longer than the
    // plaintext. KeyError::Storage when the random source or the cipher fails.
    std::expected<std::string, KeyError> seal(std::string_view aad, std::string_view plaintext) const;

    // Opens a blob sealed under `aad`. KeyError::Decrypt with "too short"
    // (under 12 bytes) or "AEAD open failed (wrong master key, or a ciphertext
    // moved between slots)". The plaintext wipes itself when released.
    std::expected<crypto::SecretBytes, KeyError> open(std::string_view aad, std::string_view blob) const;

private:
    MasterKey() = default;

    std::array<unsigned char, kBytes> key_{};
};

// Marks this process non-dumpable for the rest of its run (prctl
// PR_SET_DUMPABLE 0): the kernel writes no core file for it, and no other
// process of the same user may attach to it or read its memory. A program
// calls it before the first byte of a secret (a master key, a password) is
// in its memory. The error is the system's text.
std::expected<void, std::string> keep_out_of_core_dumps();

namespace dnskeys {
// Associated data of a sealed DNSSEC key: kDnssecSealLabel 00 tenant 00 zone 00 role.
std::string aad_for(std::string_view tenant, std::string_view zone, std::string_view role);
}  // namespace dnskeys

namespace dkimkeys {
// Associated data of a sealed DKIM key: kDkimSealLabel 00 tenant 00 domain 00 selector.
std::string aad_for(std::string_view tenant, std::string_view domain, std::string_view selector);
}  // namespace dkimkeys

}  // namespace korvel::admin
