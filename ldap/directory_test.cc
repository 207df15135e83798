#include "ldap/directory.h"

#include <gtest/gtest.h>

namespace korvel::ldap {
namespace {

TEST(Directory, OwnsTheDomainAfterTheLastAt) {
    struct Case {
        std::vector<std::string> domains;
        std::string address;
        bool owns;
    };
    const Case cases[] = {
        {{"corp.example"}, "ann@corp.example", true},
        {{"corp.example"}, "ann@other.example", false},
        // Only the text after the last "@" counts.
        {{"corp.example"}, "ann@other.example@corp.example", true},
        {{"other.example"}, "ann@other.example@corp.example", false},
        // The address's domain is ASCII-lower-cased; the list is taken as stored.
        {{"corp.example"}, "ann@CORP.Example", true},
        {{"CORP.EXAMPLE"}, "ann@CORP.EXAMPLE", false},
        {{"\xc3\x84.example"}, "ann@\xc3\x84.example", true},
        // No "@" never matches; an address ending in "@" matches an empty name only.
        {{""}, "ann", false},
        {{"corp.example"}, "ann@", false},
        {{"x", ""}, "ann@", true},
        {{}, "ann@corp.example", false},
        // Exact comparison: no trimming, no suffix match.
        {{"corp.example"}, "ann@corp.example ", false},
        {{"corp.example"}, "ann@sub.corp.example", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Directory{c.domains}.owns(c.address), c.owns) << c.address;
    }
}

}  // namespace
}  // namespace korvel::ldap
