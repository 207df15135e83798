#include "text/options.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "text/quote.h"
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

namespace {

// The dashes an argument may begin with: hyphen-minus, and the en dash, em
// dash and minus sign that a pasted or typeset command line carries instead.
constexpr std::string_view kDashes[] = {"-", "\u2013", "\u2014", "\u2212"};

// `arg` without its leading dashes; nullopt when it has none.
std::optional<std::string_view> after_dashes(std::string_view arg) {
    const std::size_t size = arg.size();
    while (true) {
        const auto dash = std::find_if(std::begin(kDashes), std::end(kDashes),
                                       [arg](std::string_view d) { return arg.starts_with(d); });
        if (dash == std::end(kDashes)) break;
        arg.remove_prefix(dash->size());
    }
    if (arg.size() == size) return std::nullopt;
    return arg;
}

}  // namespace

bool asks_for_dry_run(std::string_view arg) {
    if (arg == "-n") return true;
    const auto rest = after_dashes(arg);
    if (!rest) return false;
    const std::string_view name = rest->substr(0, rest->find('='));
    constexpr std::string_view kWanted = "dryrun";
    std::size_t matched = 0;
    for (char c : name) {
        if (c == '-' || c == '_') continue;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (matched == kWanted.size() || c != kWanted[matched]) return false;
        ++matched;
    }
    return matched == kWanted.size();
}

std::optional<std::string> dry_run_asked(const Options& args) {
    const auto& all = args.args();
    auto asked = std::find_if(all.begin(), all.end(), [](const std::string& a) { return asks_for_dry_run(a); });
    if (asked == all.end()) return std::nullopt;
    return *asked;
}

std::optional<std::string> dry_run_refusal(const Options& args, std::string_view program, std::string_view subcommand) {
    const auto asked = dry_run_asked(args);
    if (!asked) return std::nullopt;
    return std::string(program) + " " + std::string(subcommand) + " has no dry run: " + terminal_safe(*asked) +
           " is refused and nothing was written.\n";
}

}  // namespace korvel::text
