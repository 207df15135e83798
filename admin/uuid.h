// Random identifiers: version-4 UUIDs from the operating system's random
// source, in the 36-character lower-case hyphenated form
// (xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx, y one of 8, 9, a, b).
#pragma once

#include <expected>
#include <string>

namespace korvel::admin {

// A new random UUID, or the system's error text when the random source fails.
std::expected<std::string, std::string> new_uuid_v4();

}  // namespace korvel::admin
