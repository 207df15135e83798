#include "text/options.h"

#include <algorithm>
#include <limits>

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

bool Options::only(std::initializer_list<std::string_view> flags) const {
    return std::all_of(args_.begin(), args_.end(),
                       [&](const std::string& a) { return std::find(flags.begin(), flags.end(), a) != flags.end(); });
}

std::optional<std::uint64_t> parse_whole_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

std::optional<std::string> dry_run_refusal(const Options& args, std::string_view program, std::string_view subcommand) {
    const auto& all = args.args();
    auto asked =
        std::find_if(all.begin(), all.end(), [](const std::string& a) { return a == "--dry-run" || a == "-n"; });
    if (asked == all.end()) return std::nullopt;
    return std::string(program) + " " + std::string(subcommand) + " has no dry run: " + *asked +
           " is refused and nothing was written.\n";
}

}  // namespace korvel::text
