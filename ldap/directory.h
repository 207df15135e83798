// Directory: an external (LDAP) directory that holds the passwords of the
// accounts of some domains. A registry that carries one leaves the passwords
// of those accounts to the directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel::ldap {

class Directory {
public:
    // The domain names whose accounts the directory owns, compared exactly as
    // stored (no case folding, no trimming).
    std::vector<std::string> domains;

    // True when the text after the address's last "@", with ASCII letters
    // lower-cased, equals one of `domains` byte for byte. False without "@".
    bool owns(std::string_view address) const;
};

}  // namespace korvel::ldap
