#include "text/options.h"

#include <algorithm>

#include "text/unicode.h"

namespace korvel::text {

std::optional<std::string> Options::value(std::string_view name) const {
    auto it = std::find(args_.begin(), args_.end(), name);
    if (it == args_.end() || it + 1 == args_.end()) return std::nullopt;
    return *(it + 1);
}

bool Options::flag(std::string_view name) const {
    return std::find(args_.begin(), args_.end(), name) != args_.end();
}

std::optional<std::string> Options::first() const {
    if (args_.empty()) return std::nullopt;
    return args_.front();
}

bool Options::all_utf8() const {
    return std::all_of(args_.begin(), args_.end(), [](const std::string& a) { return is_valid_utf8(a); });
}

}  // namespace korvel::text
