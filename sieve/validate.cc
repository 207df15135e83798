/*
 * Validates and splits strings taken from scripts. Flag lists are split on Unicode whitespace,
 * deduplicated in order of first appearance and, for setting, checked against what an IMAP atom
 * can carry. Mailbox names, include script names and redirect addresses pass character scans that
 * decode whole scalars with `text::next_scalar`, so messages name complete characters. Zone
 * offsets become signed seconds.
 */
#include "sieve/validate.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "text/quote.h"
#include "text/unicode.h"

namespace korvel::sieve {

namespace {

// "0x" and the character's code in lower-case hexadecimal, at least two digits.
std::string hex_code(char32_t c) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string digits;
    // Digits are prepended from the lowest nibble up. The do-while emits at least one digit, even
    // for zero.
    do {
        digits.insert(digits.begin(), kHex[c & 0xF]);
        c >>= 4;
    } while (c != 0);
    // For example, 0x7 becomes "07" and then "0x07", while 0x7F gives "0x7f".
    if (digits.size() < 2) digits.insert(digits.begin(), '0');
    return "0x" + digits;
}

bool is_control(char32_t c) {
    return c < 0x20 || c == 0x7F;
}

// The first character of `text` for which `bad` holds, if any.
template <class Pred>
std::optional<char32_t> first_where(std::string_view text, Pred bad) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // next_scalar moves `pos` past the decoded character, which ends the loop at the end of
        // the text.
        const char32_t c = text::next_scalar(text, pos);
        if (bad(c)) return c;
    }
    return std::nullopt;
}

bool imap_cannot_carry(char32_t c) {
    // This rejects C0 controls, DEL and the C1 range 0x80–0x9F, plus the seven punctuation
    // characters below.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case '"':
        case '%':
        case '(':
        case ')':
        case '*':
        case '{':
        case '}':
            return true;
        default:
            return false;
    }
}

}  // namespace

// Up to this many distinct words are deduplicated by comparison rather than
// hashing.
constexpr std::size_t kLinearDedupe = 16;

namespace {

std::string_view text_of(const std::string& s) {
    return s;
}
// A string list's tokens: the strings are its Str payloads, the rest are
// brackets and commas.
std::optional<std::string_view> text_of(const Tok& t) {
    if (!t.is(Tok::Kind::Str)) return std::nullopt;
    return t.text;
}

// split_flag_keys over the texts of `list`.
template <class List>
std::vector<std::string> split_words(const List& list) {
    std::vector<std::string> words;
    std::unordered_set<std::string> seen;  // the words, once there are kLinearDedupe of them
    // Words keep the order of their first appearance, and only the membership check changes with
    // size.
    const auto add = [&](std::string_view w) {
        if (words.size() < kLinearDedupe) {
            // The usual few words: comparing with the ones kept beats hashing.
            if (std::find(words.begin(), words.end(), w) != words.end()) return;
            words.emplace_back(w);
            // On the 16th distinct word, all kept words move into the set. From then on only the
            // set answers membership.
            if (words.size() == kLinearDedupe) seen.insert(words.begin(), words.end());
        } else if (seen.emplace(w).second) {
            words.emplace_back(w);
        }
    };
    for (const auto& item : list) {
        const std::optional<std::string_view> each = text_of(item);
        if (!each) continue;
        const std::string_view text = *each;
        std::size_t pos = 0, word_start = 0;
        while (pos < text.size()) {
            // `at` marks where this scalar starts, before next_scalar advances `pos`.
            const std::size_t at = pos;
            if (text::is_unicode_space(text::next_scalar(text, pos))) {
                // When spaces are adjacent, `at` equals `word_start`, so no empty word is added.
                // "a  b" yields "a" and "b".
                if (at > word_start) add(text.substr(word_start, at - word_start));
                word_start = pos;
            }
        }
        if (text.size() > word_start) add(text.substr(word_start));
    }
    return words;
}

Result<std::vector<std::string>> checked_flags(std::vector<std::string> words) {
    for (const std::string& w : words) {
        if (auto bad = first_where(w, imap_cannot_carry)) {
            return std::unexpected("flag " + text::debug_quote(w) + " contains " + text::debug_quote_char(*bad) +
                                   ", which IMAP cannot carry in an atom");
        }
        // This runs after the character check, so only the exact one-byte word is refused here.
        if (w == "\\") return std::unexpected("a lone backslash is not a flag");
    }
    // The count is checked after deduplication, so repeats do not count against kMaxFlags.
    if (words.size() > kMaxFlags) {
        return std::unexpected("too many flags: " + std::to_string(words.size()) + " (max " +
                               std::to_string(kMaxFlags) + ")");
    }
    return words;
}

}  // namespace

std::vector<std::string> split_flag_keys(const std::vector<std::string>& list) {
    return split_words(list);
}

std::vector<std::string> split_flag_keys(std::span<const Tok> list) {
    return split_words(list);
}

Result<std::vector<std::string>> split_flag_list(const std::vector<std::string>& list) {
    return checked_flags(split_words(list));
}

Result<std::vector<std::string>> split_flag_list(std::span<const Tok> list) {
    return checked_flags(split_words(list));
}

Result<void> validate_mailbox(std::string_view text) {
    if (text.empty()) return std::unexpected("fileinto needs a non-empty mailbox");
    if (auto bad = first_where(text, is_control)) {
        return std::unexpected("mailbox name contains a control character (" + hex_code(*bad) + ")");
    }
    return {};
}

Result<void> validate_script_name(std::string_view text) {
    if (text.empty()) return std::unexpected("include needs a non-empty script name");
    if (text.size() > 128) return std::unexpected("include script name too long");
    if (auto bad = first_where(text, [](char32_t c) { return is_control(c) || c == '/' || c == '\\'; })) {
        return std::unexpected("include script name contains " + text::debug_quote_char(*bad) +
                               ", which cannot appear in a script name");
    }
    return {};
}

Result<void> validate_redirect_address(std::string_view text) {
    if (text.empty()) return std::unexpected("redirect needs a non-empty address");
    if (text.size() > 320) return std::unexpected("redirect address too long");
    // The bound <= 0x20 rejects the space as well as the controls.
    if (auto bad = first_where(text, [](char32_t c) { return c <= 0x20 || c == 0x7F; })) {
        return std::unexpected("redirect address contains a control character or space (" + hex_code(*bad) + ")");
    }
    const auto special = [](char32_t c) {
        return c == '<' || c == '>' || c == ',' || c == ';' || c == '"' || c == '\\';
    };
    if (auto bad = first_where(text, special)) {
        return std::unexpected("redirect address contains " + text::debug_quote_char(*bad));
    }
    // Splitting at the last @ lets the local part contain @: "a@b@c" passes with "a@b" before it.
    // Both sides must be non-empty.
    const std::size_t at = text.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) {
        return std::unexpected("redirect address is not local@domain");
    }
    return {};
}

Result<std::int64_t> parse_zone_offset(std::string_view text) {
    // Surrounding whitespace is trimmed before checking, and messages quote the trimmed text.
    const std::string_view t = text::trim(text);
    if (t.empty() || (t[0] != '+' && t[0] != '-')) {
        return std::unexpected(text::debug_quote(t) +
                               " has no sign; a time zone offset is +hhmm or -hhmm (RFC 5260 §4)");
    }
    // The offset must be exactly a sign and four digits.
    bool digits = t.size() == 5;
    for (std::size_t i = 1; digits && i < 5; ++i) digits = t[i] >= '0' && t[i] <= '9';
    if (!digits) {
        return std::unexpected(text::debug_quote(t) +
                               " is not a time zone offset; expected +hhmm or -hhmm (RFC 5260 §4)");
    }
    const int hh = (t[1] - '0') * 10 + (t[2] - '0');
    const int mm = (t[3] - '0') * 10 + (t[4] - '0');
    if (hh > 23 || mm > 59) {
        return std::unexpected(text::debug_quote(t) + " is not a valid time zone offset");
    }
    // For example, "-0530" gives -(5 × 3600 + 30 × 60) = -19800.
    const std::int64_t seconds = hh * 3600 + mm * 60;
    return t[0] == '-' ? -seconds : seconds;
}

}  // namespace korvel::sieve
