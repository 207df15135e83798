/*
 * Implements the crypto plumbing: wiping through OpenSSL's cleanse, filling buffers from
 * getrandom, and reading OpenSSL's error queue.
 */
#include "dns/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace korvel::crypto {

void wipe(void* p, std::size_t n) {
    if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

std::expected<void, std::string> os_random(unsigned char* out, std::size_t n) {
    std::size_t done = 0;
    // Loops over short reads and retries on EINTR until all n bytes are filled.
    while (done < n) {
        ssize_t got = getrandom(out + done, n - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        done += static_cast<std::size_t>(got);
    }
    return {};
}

std::string openssl_error(std::string_view fallback) {
    unsigned long first = ERR_get_error();
    // Empties the rest of the queue too, so later calls see no stale errors.
    ERR_clear_error();
    if (first == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(first, buf, sizeof buf);
    return buf;
}

}  // namespace korvel::crypto
