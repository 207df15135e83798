#include "admin/masterkey.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <openssl/evp.h>
#include <sys/acl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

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

// The rule both a too open mode and an access ACL that lets other accounts
// in break.
constexpr std::string_view kWhoMayUseIt =
    "no one but the owner may write a master key file, and no one outside its group may read it";

std::string octal_mode(mode_t mode) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
    return octal;
}

// The cause for a key file whose mode is too open.
std::string too_open(mode_t mode) {
    return "mode " + octal_mode(mode) + " is too open: " + std::string(kWhoMayUseIt);
}

// "neither root nor the user running this program (uid 0)", after the owner
// of something that neither owns.
std::string neither_root_nor_the_user() {
    return "neither root nor the user running this program (uid " + std::to_string(::geteuid()) + ")";
}

// Root and the effective user: the accounts that may own a key file and
// every link and directory on the way to it.
bool trusted_owner(uid_t owner) {
    return owner == 0 || owner == ::geteuid();
}

// The cause for a key file that an account other than root and the one
// running this program owns: its owner can read the key, and can swap it
// between runs (or open it up with chmod) whatever its mode says now.
std::string foreign_owner(uid_t owner) {
    return "owned by uid " + std::to_string(owner) + ", " + neither_root_nor_the_user() +
           ": whoever owns a master key file can read it and swap the key";
}

// A descriptor, closed when it goes out of scope. Move-only.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

std::string system_error(int error) {
    return std::string(std::strerror(error));
}

// As many symbolic links as one path may pass through, as the kernel
// allows; past that the path is refused as the kernel refuses it (ELOOP).
constexpr int kMaxLinksFollowed = 40;

// The components of `path` in order. A path that ends in a slash names a
// directory: it gets a last "." component, so a file before it is refused
// (ENOTDIR) as the kernel refuses it.
std::vector<std::string> components_of(std::string_view path) {
    std::vector<std::string> names;
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (end > at) names.emplace_back(path.substr(at, end - at));
        at = end + 1;
    }
    if (!path.empty() && path.back() == '/') names.emplace_back(".");
    return names;
}

// The directories from `/` down to where a walk stands, each held open and
// checked, with the absolute path they are shown by.
class Trail {
public:
    int fd() const { return dirs_.back().get(); }
    // The path of the directory it stands in ("/", "/etc/korvel").
    std::string shown() const {
        if (names_.empty()) return "/";
        std::string out;
        for (const std::string& name : names_) out.append("/").append(name);
        return out;
    }
    // The path of `name` within that directory.
    std::string shown(std::string_view name) const {
        std::string out = names_.empty() ? std::string() : shown();
        return out.append("/").append(name);
    }
    void enter(Descriptor dir, std::string name) {
        dirs_.push_back(std::move(dir));
        if (!name.empty()) names_.push_back(std::move(name));
    }
    // "..": the directory above (at `/`, `/` itself).
    void leave() {
        if (names_.empty()) return;
        dirs_.pop_back();
        names_.pop_back();
    }
    // Back to `/`, for an absolute link target.
    void to_root() {
        dirs_.resize(1);
        names_.clear();
    }

private:
    std::vector<Descriptor> dirs_;
    std::vector<std::string> names_;
};

// The cause for a directory that others could use to replace the key, or
// nothing. Whoever owns a directory can rename or remove what is in it and
// put another file under the same name, and so can anyone who may write it,
// unless it is sticky (as /tmp), where only an entry's owner may.
std::optional<std::string> unsafe_directory(const struct stat& dir, const std::string& shown) {
    const std::string named = "directory " + text::terminal_safe(shown);
    if (!trusted_owner(dir.st_uid)) {
        return named + " is owned by uid " + std::to_string(dir.st_uid) + ", " + neither_root_nor_the_user() +
               ": its owner could replace the key; keep the key in directories that only root or this user own";
    }
    if ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (dir.st_mode & S_ISVTX) == 0) {
        return named + " (mode " + octal_mode(dir.st_mode) +
               ") can be written by other accounts, which could replace the key; take their write access away "
               "(chmod go-w) or keep the key in another directory";
    }
    return std::nullopt;
}

// The cause for a symbolic link another account owns: it can point the link
// at a key of its choosing whenever it likes.
std::string foreign_link(uid_t owner, const std::string& shown) {
    return "symbolic link " + text::terminal_safe(shown) + " is owned by uid " + std::to_string(owner) + ", " +
           neither_root_nor_the_user() +
           ": its owner could point it at another key; name the key file by a path without this link";
}

// The file a path names, reached one component at a time from `/` and not
// yet opened for reading: the directory it is in, its name there and what it
// was when it was reached.
struct Reached {
    Trail trail;
    std::string name;
    struct stat seen {};
    // The name is a link of /proc, to be followed by the open.
    bool through_proc_link = false;
};

// True when the directory `dir` is on /proc.
bool in_proc(int dir) {
    struct statfs fs {};
    return ::fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Resolves `path` as the kernel would, but step by step, and refuses what
// another account could use to hand this program a key of its choosing:
// every directory passed through (for a relative path, the working
// directory's own, from `/`) must be owned by root or the effective user and
// not writable by the group or others unless it is sticky, and every
// symbolic link followed (in the path or in a link's target) must be owned
// by root or the effective user. Each component is opened (O_PATH, not
// followed) relative to the directory descriptor checked before it, so
// nothing is looked up twice by name; nothing is opened for reading. A link
// of /proc is followed by the system rather than by its text. A
// component that cannot be reached gives the system's text for it, as an
// open of the whole path would ("No such file or directory").
std::expected<Reached, std::string> reach(const std::string& path) {
    if (path.empty()) return std::unexpected(system_error(ENOENT));
    std::vector<std::string> pending;  // still to resolve, the next one last
    auto push_front = [&pending](std::string_view more) {
        auto names = components_of(more);
        pending.insert(pending.end(), names.rbegin(), names.rend());
    };
    push_front(path);
    if (path.front() != '/') {
        std::string cwd(PATH_MAX, '\0');
        if (::getcwd(cwd.data(), cwd.size()) == nullptr) return std::unexpected(system_error(errno));
        cwd.resize(std::strlen(cwd.c_str()));
        push_front(cwd);
    }

    Reached at;
    Descriptor root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat seen {};
    if (root.get() < 0 || ::fstat(root.get(), &seen) != 0) return std::unexpected(system_error(errno));
    if (auto unsafe = unsafe_directory(seen, "/")) return std::unexpected(*unsafe);
    at.trail.enter(std::move(root), "");

    int links = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.back());
        pending.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            at.trail.leave();
            continue;
        }
        Descriptor next(::openat(at.trail.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        bool proc_link = false;
        if (next.get() < 0 || ::fstat(next.get(), &seen) != 0) return std::unexpected(system_error(errno));
        if (S_ISLNK(seen.st_mode)) {
            if (++links > kMaxLinksFollowed) return std::unexpected(system_error(ELOOP));
            if (!trusted_owner(seen.st_uid)) return std::unexpected(foreign_link(seen.st_uid, at.trail.shown(name)));
            if (in_proc(at.trail.fd())) {
                // A link of /proc (/proc/self/fd/3, /dev/stdin's end) leads
                // straight to an open file or directory, which its text
                // only describes ("pipe:[8]", "/memfd:key (deleted)"): the
                // system follows it, and nothing is passed through on the
                // way.
                next = Descriptor(::openat(at.trail.fd(), name.c_str(), O_PATH | O_CLOEXEC));
                if (next.get() < 0 || ::fstat(next.get(), &seen) != 0) return std::unexpected(system_error(errno));
                proc_link = true;
            } else {
                std::string target(PATH_MAX, '\0');
                const ssize_t length = ::readlinkat(next.get(), "", target.data(), target.size());
                if (length < 0) return std::unexpected(system_error(errno));
                if (static_cast<std::size_t>(length) == target.size())
                    return std::unexpected(system_error(ENAMETOOLONG));
                target.resize(static_cast<std::size_t>(length));
                if (target.empty()) return std::unexpected(system_error(ENOENT));
                if (target.front() == '/') at.trail.to_root();
                push_front(target);
                continue;
            }
        }
        if (pending.empty()) {
            // The last component: the key file itself (a directory or
            // anything else that is not a regular file is refused now,
            // without opening it).
            if (!S_ISREG(seen.st_mode)) return std::unexpected(not_a_regular_file(seen.st_mode));
            at.name = std::move(name);
            at.seen = seen;
            at.through_proc_link = proc_link;
            return at;
        }
        if (!S_ISDIR(seen.st_mode)) return std::unexpected(system_error(ENOTDIR));
        if (auto unsafe = unsafe_directory(seen, at.trail.shown(name))) return std::unexpected(*unsafe);
        at.trail.enter(std::move(next), std::move(name));
    }
    // The path ended on a directory ("/", "keys/..", "keys/").
    return std::unexpected(not_a_regular_file(S_IFDIR));
}

// The cause for an access ACL that names users or groups of its own (beyond
// the owner, the file's group and others that the mode shows), or nothing.
// A file system without ACLs has none to name anyone.
std::expected<void, std::string> no_named_entries(int fd) {
    struct AclFree {
        void operator()(void* p) const { ::acl_free(p); }
    };
    std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree> acl(::acl_get_fd(fd));
    if (!acl) {
        if (errno == ENOTSUP) return {};
        return std::unexpected(system_error(errno));
    }
    std::string named;
    acl_entry_t entry = nullptr;
    for (int got = ::acl_get_entry(acl.get(), ACL_FIRST_ENTRY, &entry); got != 0;
         got = ::acl_get_entry(acl.get(), ACL_NEXT_ENTRY, &entry)) {
        if (got < 0) return std::unexpected(system_error(errno));
        acl_tag_t tag = ACL_UNDEFINED_TAG;
        if (::acl_get_tag_type(entry, &tag) != 0) return std::unexpected(system_error(errno));
        if (tag != ACL_USER && tag != ACL_GROUP) continue;
        std::unique_ptr<void, AclFree> qualifier(::acl_get_qualifier(entry));
        if (!qualifier) return std::unexpected(system_error(errno));
        const unsigned id =
            tag == ACL_USER ? *static_cast<const uid_t*>(qualifier.get()) : *static_cast<const gid_t*>(qualifier.get());
        named += (named.empty() ? "" : ", ") + std::string(tag == ACL_USER ? "user " : "group ") + std::to_string(id);
    }
    if (named.empty()) return {};
    return std::unexpected("its access ACL lets other accounts in (" + named + "): " + std::string(kWhoMayUseIt) +
                           "; remove those entries (setfacl -b)");
}

// Reads a whole regular file into wiping memory, or gives the cause.
//
// The path is first walked (reach): no directory on the way and no link
// followed may be in another account's hands. Only a regular file is read:
// a FIFO, socket, device or directory is refused before it is opened, so
// nothing is ever waited on. The file is then opened from the directory the
// walk checked, and must be the very file the walk found (device and inode),
// else it was replaced meanwhile. What was opened is checked before a byte is
// read: a file that another account than root or the effective user owns is
// refused, so is a file whose mode lets the group or others write it, or
// others read it, and one whose access ACL lets named users or groups in.
// Owner, mode and ACL are those of the descriptor that is then read.
std::expected<crypto::SecretBytes, std::string> read_file(const std::string& path) {
    auto reached = reach(path);
    if (!reached) return std::unexpected(reached.error());
    constexpr std::string_view kReplaced =
        "was replaced while it was being opened; check who else can change it, then run again";
    const int fd =
        ::openat(reached->trail.fd(), reached->name.c_str(),
                 O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (reached->through_proc_link ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        // A link now where the walk found a file.
        if (errno == ELOOP) return std::unexpected(std::string(kReplaced));
        return std::unexpected(system_error(errno));
    }
    const Descriptor closer(fd);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return std::unexpected(system_error(errno));
    if (opened.st_dev != reached->seen.st_dev || opened.st_ino != reached->seen.st_ino)
        return std::unexpected(std::string(kReplaced));
    if (!S_ISREG(opened.st_mode)) return std::unexpected(not_a_regular_file(opened.st_mode));
    // The owner before the mode: an owner can change the mode at will.
    if (!trusted_owner(opened.st_uid)) return std::unexpected(foreign_owner(opened.st_uid));
    if ((opened.st_mode & kTooOpen) != 0) return std::unexpected(too_open(opened.st_mode));
    if (auto acl = no_named_entries(fd); !acl) return std::unexpected(acl.error());

    crypto::SecretBytes content(256);
    std::size_t used = 0;
    for (;;) {
        if (used == kMaxKeyFileBytes) return std::unexpected(std::string("file is too large to hold a master key"));
        if (used == content.size()) content.resize(std::min(content.size() * 2, kMaxKeyFileBytes));
        ssize_t got = ::read(fd, content.data() + used, content.size() - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error(errno));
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
