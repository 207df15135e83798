#include "text/options.h"

#include <unicode/uchar.h>

#include <algorithm>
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

// A dash as a command line may carry one: hyphen-minus, and whatever a word
// processor, a typesetter or a web page puts in its place. That is every
// dash punctuation character (the hyphens, the en and em dashes, their
// small, fullwidth and vertical forms...), and the minus sign.
bool is_dash(char32_t c) {
    return c == U'\u2212' || u_charType(static_cast<UChar32>(c)) == U_DASH_PUNCTUATION;
}

// A character that does not show: a format character (zero width space,
// joiners, word joiner, byte order mark, soft hyphen...). The zero width
// space is named on its own, as Unicode has not always filed it there.
bool is_invisible(char32_t c) {
    return c == U'\u200B' || u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR;
}

bool is_ascii_alnum(char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

// What an argument names, as asks_for_dry_run reads it: its characters
// before the first "=", without the invisible ones and without white space
// at the argument's ends (so at the name's end only when no "=" follows).
// Bytes that are not UTF-8 read as U+FFFD, which no rule takes for anything.
std::u32string name_of(std::string_view arg) {
    std::u32string name;
    bool valued = false;
    for (std::size_t pos = 0; pos < arg.size();) {
        const char32_t c = next_scalar_checked(arg, pos).value_or(U'\uFFFD');
        if (c == U'=') {
            valued = true;
            break;
        }
        if (!is_invisible(c)) name.push_back(c);
    }
    const auto begin = std::find_if_not(name.begin(), name.end(), is_unicode_space);
    auto end = name.end();
    if (!valued) {
        while (end != begin && is_unicode_space(*(end - 1))) --end;
    }
    return std::u32string(begin, end);
}

}  // namespace

bool asks_for_dry_run(std::string_view arg) {
    const std::u32string name = name_of(arg);
    const auto body = std::find_if_not(name.begin(), name.end(), is_dash);
    if (body == name.begin()) return false;

    // One dash and a group of one-letter options, one of them "n": "-nv".
    if (body == name.begin() + 1 && body != name.end() && std::all_of(body, name.end(), is_ascii_alnum) &&
        std::any_of(body, name.end(), [](char32_t c) { return c == U'n' || c == U'N'; })) {
        return true;
    }

    // "dryrun" or "n", once every dash and "_" is dropped and case ignored.
    std::string word;
    for (auto it = body; it != name.end(); ++it) {
        char32_t c = *it;
        if (c == U'_' || is_dash(c)) continue;
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
        if (c > U'z') return false;
        word.push_back(static_cast<char>(c));
    }
    return word == "dryrun" || word == "n";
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
