// libFuzzer entry for the master key's text (what a key file holds): any bytes
// in, a key or one of the three refusals out, never a crash. The key is loaded
// exactly when the text, white space trimmed, is 64 hex digits, and it is the
// key those digits spell whatever their case; each refusal names the first
// fault and is valid UTF-8 whatever the input. The same bytes in a key file
// load the same key, or are refused as not UTF-8, or with the same refusal
// after the file's path.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "admin/masterkey.h"
#include "text/unicode.h"

namespace {

namespace admin = korvel::admin;
namespace text = korvel::text;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A key file in memory, rewritten for every input.
struct KeyFile {
    int fd = memfd_create("master-key", MFD_CLOEXEC);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    // Only its owner may read or write it, as a master key file must be.
    bool owner_only = fd >= 0 && fchmod(fd, 0600) == 0;

    void hold(std::string_view bytes) const {
        check(owner_only && ftruncate(fd, 0) == 0);
        check(pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
    }
};

// What seals under `sealer` opens under `opener`, in the same slot only.
void same_key(const admin::MasterKey& sealer, const admin::MasterKey& opener, std::string_view plaintext) {
    const std::string aad = admin::dnskeys::aad_for("t", "z", "ksk");
    const auto blob = sealer.seal(aad, plaintext);
    check(blob.has_value() && blob->size() == plaintext.size() + admin::kSealOverhead);
    const auto opened = opener.open(aad, *blob);
    check(opened.has_value() && opened->view() == plaintext);
    check(!opener.open(admin::dnskeys::aad_for("t", "z", "zsk"), *blob).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    const auto key = admin::MasterKey::from_hex(raw);

    static const KeyFile file;
    file.hold(raw);
    const auto loaded = admin::MasterKey::from_file(file.path);
    if (!text::is_valid_utf8(raw)) {
        check(!loaded && loaded.error().text() == file.path + ": stream did not contain valid UTF-8");
    } else if (!key) {
        check(!loaded && loaded.error().kind() == key.error().kind() &&
              loaded.error().text() == file.path + ": " + key.error().text());
    } else {
        check(loaded.has_value());
        same_key(*key, *loaded, raw);
    }

    // The text as the loader sees it: invalid UTF-8 replaced, white space trimmed.
    const std::string lossy = text::lossy_utf8(raw);
    const std::string_view digits = text::trim(lossy);
    std::size_t first_bad = 0;
    while (first_bad < digits.size() && is_hex(digits[first_bad])) ++first_bad;

    if (digits.size() % 2 != 0) {
        check(!key && key.error().text() == "not hex: Odd number of digits");
    } else if (first_bad < digits.size()) {
        check(!key && key.error().text().starts_with("not hex: Invalid character ") &&
              ends_with(key.error().text(), " at position " + std::to_string(first_bad)));
    } else if (digits.size() != 2 * admin::MasterKey::kBytes) {
        check(!key &&
              key.error().text() == "need 32 bytes (64 hex chars), got " + std::to_string(digits.size() / 2));
    } else {
        check(key.has_value());
    }
    if (!key) {
        check(key.error().kind() == admin::KeyError::Kind::Unavailable);
        check(text::is_valid_utf8(key.error().text()));
        return 0;
    }

    // The same digits in lower case give the same key.
    std::string lower(digits);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto canonical = admin::MasterKey::from_hex(lower);
    check(canonical.has_value());
    same_key(*key, *canonical, raw);
    return 0;
}
