/*
 * Builds the credential cache from the environment. limits_from_env turns two variables into a
 * lifetime, a byte size and an entry cap. from_env constructs a cache only when limits exist and
 * every random draw succeeded. The constructor fills the key, and one seed per map, from
 * getrandom, recording any failure in keyed_; the destructor wipes the key.
 */
#include "admin/credcache.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "text/options.h"
#include "text/unicode.h"

namespace korvel::admin {

namespace {

constexpr std::uint64_t kDefaultLifetimeSecs = 300;
constexpr std::uint64_t kDefaultSizeBytes = 4 * 1048576;
constexpr std::uint64_t kBytesPerEntry = 128;
constexpr std::uint64_t kMinEntries = 1024;

// The variable as an unsigned number: trimmed, an optional "+", then ASCII
// digits that fit 64 bits. None for anything else.
std::optional<std::uint64_t> env_number(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr || !text::is_valid_utf8(raw)) return std::nullopt;
    return text::parse_whole_number(text::trim(raw));
}

// Fills `out` from the operating system's random source; false when the
// source fails.
bool random_fill(void* out, std::size_t size) {
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
        // getrandom may return fewer bytes than asked, so the loop advances past them and asks
        // again. EINTR is retried; any other error fails.
        ssize_t n = getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<CredCacheLimits> CredCache::limits_from_env() {
    std::uint64_t secs = env_number("KORVEL_CRED_CACHE_SECS").value_or(kDefaultLifetimeSecs);
    if (secs == 0) return std::nullopt;
    CredCacheLimits limits;
    limits.lifetime = std::chrono::seconds(secs);
    std::uint64_t mb = env_number("KORVEL_CRED_CACHE_MB").value_or(0);
    if (mb == 0) {
        limits.size_bytes = kDefaultSizeBytes;
    } else if (mb > UINT64_MAX / 1048576) {
        limits.size_bytes = UINT64_MAX;
    } else {
        limits.size_bytes = mb * 1048576;
    }
    // The default 4 MiB gives 4194304 / 128 = 32768 entries.
    limits.max_entries = std::max(limits.size_bytes / kBytesPerEntry, kMinEntries);
    return limits;
}

std::shared_ptr<CredCache> CredCache::from_env() {
    auto limits = limits_from_env();
    if (!limits) return nullptr;
    auto cache = std::make_shared<CredCache>(*limits);
    if (!cache->keyed_) return nullptr;
    return cache;
}

CredCache::CredCache(const CredCacheLimits& limits) : max_entries_(limits.max_entries), lifetime_(limits.lifetime) {
    keyed_ = random_fill(key_.data(), key_.size());
    for (Map& map : maps_) {
        SeededHash hash;
        // random_fill comes before && keyed_, so every seed is still drawn after an earlier
        // failure, and one failure anywhere leaves keyed_ false.
        keyed_ = random_fill(&hash.seed, sizeof hash.seed) && keyed_;
        // Zero buckets, so the map allocates nothing until it is first used.
        map = Map(0, hash);
    }
}

CredCache::~CredCache() {
    // explicit_bzero keeps the wipe from being dropped as a dead store.
    explicit_bzero(key_.data(), key_.size());
}

std::size_t SeededHash::operator()(std::string_view s) const {
    std::size_t h = std::hash<std::string_view>{}(s);
    return h ^ (seed + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

}  // namespace korvel::admin
