// Test support: a master key file written as an operator must keep one.
#pragma once

#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

namespace korvel::testing {

// Writes `content` to `path` (replacing what was there) and gives the file
// mode `mode`, whatever the umask: 0600 unless said otherwise, since a master
// key file that its group or others may write, or others may read, is
// refused. Gives `path`.
inline std::string write_key_file(const std::string& path, std::string_view content, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    if (::chmod(path.c_str(), mode) != 0) ADD_FAILURE() << "cannot set the mode of " << path;
    return path;
}

// The account a test gives a key file to when it must belong to another:
// nobody (and its group nogroup).
inline constexpr uid_t kNobody = 65534;

// Gives the file at `path` to `owner` (user and group of that number). Only
// root may: a test of a foreign key file skips when it does not run as root.
inline void give_key_file_to(const std::string& path, uid_t owner) {
    if (::chown(path.c_str(), owner, static_cast<gid_t>(owner)) != 0)
        ADD_FAILURE() << "cannot give " << path << " to uid " << owner;
}

// Replaces the access ACL of `path` by `acl`, in the text form setfacl
// takes (for example "u::rw,u:65534:r,g::-,m::r,o::-"). Uses libacl, which
// the key custody library links.
inline void set_access_acl(const std::string& path, const std::string& acl) {
    acl_t parsed = ::acl_from_text(acl.c_str());
    if (parsed == nullptr) {
        ADD_FAILURE() << "not an ACL: " << acl;
        return;
    }
    if (::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, parsed) != 0)
        ADD_FAILURE() << "cannot set the ACL " << acl << " on " << path << ": " << std::strerror(errno);
    ::acl_free(parsed);
}

}  // namespace korvel::testing
