// CredCache: the credential cache a provisioning registry may carry.
//
// Its size and entry lifetime come from the environment:
//   KORVEL_CRED_CACHE_SECS  entry lifetime in seconds (default 300; 0 turns the
//                           cache off, and the size is then not read)
//   KORVEL_CRED_CACHE_MB    size in MiB (default 4; 0 also means the default)
// A value is read after trimming Unicode white space as an optional "+" and
// ASCII digits fitting 64 bits; anything else (unset, not UTF-8, empty, "-",
// other characters, overflow) gives the default. The size in bytes saturates
// at 2^64-1; the cache holds at most size / 128 entries, but at least 1024.
//
// The cache is shared by reference counting; its maps are guarded by its own
// mutex and allocate nothing until used. Its key and the seeds of its maps are
// drawn from the operating system's random source; when that source fails,
// from_env gives no cache rather than one keyed with guessable bytes. The key
// is wiped when the cache goes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvel::admin {

// Limits of a credential cache, as the environment sets them.
struct CredCacheLimits {
    std::chrono::seconds lifetime{0};
    std::uint64_t size_bytes = 0;
    std::uint64_t max_entries = 0;

    bool operator==(const CredCacheLimits&) const = default;
};

// A string hash whose seed is drawn when a cache is built.
struct SeededHash {
    std::uint64_t seed = 0;
    std::size_t operator()(std::string_view s) const;
};

class CredCache {
public:
    // The limits the environment asks for; none when the cache is switched off.
    static std::optional<CredCacheLimits> limits_from_env();

    // A new cache with the environment's limits, a fresh random key and empty
    // maps; null when the cache is switched off or the random source fails.
    // Does not fail.
    static std::shared_ptr<CredCache> from_env();

    explicit CredCache(const CredCacheLimits& limits);
    CredCache(const CredCache&) = delete;
    CredCache& operator=(const CredCache&) = delete;
    ~CredCache();

    std::uint64_t max_entries() const { return max_entries_; }
    std::chrono::seconds lifetime() const { return lifetime_; }

private:
    using Map = std::unordered_map<std::string, std::string, SeededHash>;

    bool keyed_ = false;  // the key and both seeds came from the random source
    std::array<unsigned char, 32> key_{};
    std::uint64_t max_entries_;
    std::mutex mu_;
    // The two maps, each hashed with its own seed; guarded by mu_. What they
    // hold is up to the code that caches credentials.
    Map maps_[2];
    std::chrono::seconds lifetime_;
};

}  // namespace korvel::admin
