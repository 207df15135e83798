/*
 * Finds and validates the cluster file a database is opened from. resolve_cluster_file picks the
 * path. check_cluster_file opens that path without blocking, refuses anything that is not a
 * regular file, reads at most kMaxClusterFileBytes and passes the text to coordinators.
 * coordinators strips comments and white space, checks the description:ID key before the single
 * '@', and splits the addresses after it. valid_address checks each address as bracketed IPv6,
 * dotted IPv4 or a host name, each with a port. is_loopback_address takes addresses that
 * coordinators has already accepted, so it parses only as far as it needs to find the host.
 */
#include "engine/cluster_file.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>
#include <vector>

#include "engine/errors.h"

namespace korvel::engine {

namespace {

// Upper bound on the bytes read from a cluster file; check_cluster_file allocates this much up
// front and parses only what it read, so a longer file is parsed from its first 60000 bytes.
constexpr size_t kMaxClusterFileBytes = 60000;

bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Requires at least one character, so an empty description, ID or host is rejected even though
// std::all_of alone is true on an empty range.
bool all_of(std::string_view s, bool (*pred)(char)) {
    return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

// Comments and white space removed.
std::string strip(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool comment = false;
    for (char c : text) {
        if (comment) {
            if (c == '\n') comment = false;
            continue;
        }
        // A '#' switches to comment mode until the next newline; that newline is then dropped like
        // any other white space, so "a # x\nb" yields "ab".
        if (c == '#') {
            comment = true;
        } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            out.push_back(c);
        }
    }
    return out;
}

bool valid_port(std::string_view s) {
    // Allowing at most five digits keeps from_chars inside int, so its result needs no overflow
    // check; "99999" parses and then fails the 65535 bound.
    if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    int port = 0;
    std::from_chars(s.data(), s.data() + s.size(), port);
    return port <= 65535;
}

bool valid_hostname(std::string_view s) {
    return all_of(s, [](char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

// One coordinator address: "ip:port", "[ipv6]:port" or "host:port", each
// optionally followed by ":tls".
bool valid_address(std::string_view a) {
    if (a.ends_with(":tls")) a.remove_suffix(4);
    std::string_view host;
    std::string_view port;
    if (a.starts_with('[')) {
        size_t close = a.find(']');
        // The ']' must be followed by ':' and at least one more character; "[::1:4500" has no ']'
        // at all and fails here.
        if (close == std::string_view::npos || close + 1 >= a.size() || a[close + 1] != ':') return false;
        host = a.substr(1, close - 1);
        port = a.substr(close + 2);
        in6_addr addr6;
        if (!valid_port(port)) return false;
        return inet_pton(AF_INET6, std::string(host).c_str(), &addr6) == 1;
    }
    // The port follows the last colon; an unbracketed host that still contains colons then fails
    // both the IPv4 check and the host-name check.
    size_t colon = a.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
    if (!valid_port(port) || host.empty()) return false;
    bool numeric = std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    if (numeric) {
        in_addr addr4;
        return inet_pton(AF_INET, std::string(host).c_str(), &addr4) == 1;
    }
    return valid_hostname(host);
}

}  // namespace

std::string resolve_cluster_file(const char* explicit_path) {
    // An empty explicit path counts as absent and falls through to the variable.
    if (explicit_path != nullptr && *explicit_path != '\0') return explicit_path;
    // A set variable is returned even when it is empty; ./fdb.cluster is then never consulted.
    if (const char* env = getenv("FDB_CLUSTER_FILE"); env != nullptr) return env;
    struct stat st;
    // Relative, so it is looked up in the current working directory.
    if (stat("fdb.cluster", &st) == 0) return "fdb.cluster";
    return "/etc/foundationdb/fdb.cluster";
}

std::optional<std::vector<std::string>> coordinators(std::string_view text) {
    std::string s = strip(text);
    size_t at = s.find('@');
    // Exactly one '@' is allowed: a missing or a second '@' rejects the whole string.
    if (at == std::string::npos || s.find('@', at + 1) != std::string::npos) return std::nullopt;
    std::string_view key(s.data(), at);
    std::string_view addrs(s.data() + at + 1, s.size() - at - 1);
    size_t colon = key.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // The description may hold letters, digits and '_'; the ID after the first ':' may hold only
    // letters and digits, so "test:x:y" fails here on its second ':'.
    if (!all_of(key.substr(0, colon), [](char c) { return is_alnum(c) || c == '_'; })) return std::nullopt;
    if (!all_of(key.substr(colon + 1), is_alnum)) return std::nullopt;

    std::vector<std::string> found;
    std::set<std::string_view> seen;
    while (true) {
        size_t comma = addrs.find(',');
        std::string_view a = addrs.substr(0, comma);
        // Duplicates are compared as written after stripping; seen holds views into s, which lives
        // until the function returns. A trailing comma leaves an empty last address, which
        // valid_address rejects.
        if (!valid_address(a) || !seen.insert(a).second) return std::nullopt;
        found.emplace_back(a);
        if (comma == std::string_view::npos) break;
        addrs.remove_prefix(comma + 1);
    }
    return found;
}

bool is_loopback_address(std::string_view address) {
    if (address.ends_with(":tls")) address.remove_suffix(4);
    if (address.starts_with('[')) {
        const size_t close = address.find(']');
        if (close == std::string_view::npos) return false;
        in6_addr addr6;
        return inet_pton(AF_INET6, std::string(address.substr(1, close - 1)).c_str(), &addr6) == 1 &&
               IN6_IS_ADDR_LOOPBACK(&addr6);
    }
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    in_addr addr4;
    // Only the dotted form is an address here; anything else is a host name.
    return inet_pton(AF_INET, std::string(address.substr(0, colon)).c_str(), &addr4) == 1 &&
           (ntohl(addr4.s_addr) >> 24) == 127;
}

std::expected<std::vector<std::string>, int> check_cluster_file(const std::string& path) {
    // Never waits: a FIFO or a device would hold a blocking open or read for
    // as long as nobody writes to it, so anything but a regular file is
    // refused before a byte is read.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A missing file or a path component that is not a directory maps to no_cluster_file_found;
    // any other open failure maps to file_not_readable.
    if (fd < 0) {
        return std::unexpected(errno == ENOENT || errno == ENOTDIR ? err::no_cluster_file_found
                                                                   : err::file_not_readable);
    }
    struct stat st;
    // fstat checks the opened object itself, so a symbolic link to a regular file passes. A
    // failure here skips the read loop, but fd is still closed below.
    bool failed = fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
    std::string text(kMaxClusterFileBytes, '\0');
    size_t n = 0;
    while (!failed && n < text.size()) {
        const ssize_t got = read(fd, text.data() + n, text.size() - n);
        if (got == 0) break;
        if (got < 0) {
            // EINTR retries the read; any other error ends the loop and marks the file unreadable.
            failed = errno != EINTR;
            continue;
        }
        n += static_cast<size_t>(got);
    }
    close(fd);
    if (failed) return std::unexpected(err::file_not_readable);
    // Trims the zero-filled buffer to the bytes actually read before parsing.
    text.resize(n);
    auto found = coordinators(text);
    if (!found) return std::unexpected(err::connection_string_invalid);
    return std::move(*found);
}

}  // namespace korvel::engine
