// Small crypto plumbing shared by key custody: memory that wipes itself, the
// operating system's random source, and OpenSSL's error texts.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::crypto {

// Overwrites `n` bytes at `p` in a way the compiler may not elide.
void wipe(void* p, std::size_t n);

// An allocator whose every released block is wiped first.
template <class T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }

    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

// Bytes of private key material. Every buffer it ever held is wiped when it
// is released, on every path (growth, move-assignment, destruction). Move-only,
// so the material is never copied by accident.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t n) : bytes_(n) {}
    explicit SecretBytes(std::string_view v) : bytes_(v.begin(), v.end()) {}
    SecretBytes(SecretBytes&&) noexcept = default;
    SecretBytes& operator=(SecretBytes&&) noexcept = default;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    unsigned char* data() { return bytes_.data(); }
    const unsigned char* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    // Shrinks to `n` bytes (growing fills with zeros).
    void resize(std::size_t n) { bytes_.resize(n); }
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

private:
    std::vector<unsigned char, WipingAllocator<unsigned char>> bytes_;
};

// Fills `out` from the operating system's random source (getrandom), or gives
// the system's error text.
std::expected<void, std::string> os_random(unsigned char* out, std::size_t n);

// The description of the earliest queued OpenSSL error of this thread (the
// root cause), such as "error:1E08010C:DECODER routines::unsupported", or
// `fallback` when OpenSSL recorded none. Clears this thread's error queue.
std::string openssl_error(std::string_view fallback);

}  // namespace korvel::crypto
