/*
 * Implements the directory's domain-ownership check as a linear scan of its domain list, so each
 * call costs one comparison per listed domain.
 */
#include "ldap/directory.h"

#include <algorithm>

#include "text/unicode.h"

namespace korvel::ldap {

bool Directory::owns(std::string_view address) const {
    const std::size_t at = address.rfind('@');
    if (at == std::string_view::npos) return false;
    const std::string domain = text::lower_ascii(address.substr(at + 1));
    return std::find(domains.begin(), domains.end(), domain) != domains.end();
}

}  // namespace korvel::ldap
