#include "text/options.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uspoof.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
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

// Unicode's data the dry-run reading stands on, loaded once: ICU's spoof
// checker (the confusables of UTS #39), the skeletons of the dash
// punctuation characters and of the minus sign, and what each ASCII
// character reads as, so that a plain ASCII argument needs no call into ICU.
class Confusables {
public:
    static const Confusables& get() {
        static const Confusables instance;
        return instance;
    }

    Confusables(const Confusables&) = delete;
    Confusables& operator=(const Confusables&) = delete;

    // Whether `c` is a dash: its skeleton is one of a dash's.
    bool is_dash(char32_t c) const {
        if (c < 0x80) return ascii_dash_[c];
        return std::binary_search(dash_skeletons_.begin(), dash_skeletons_.end(), skeleton(c));
    }

    // What a letter or any other character but a dash reads as: the
    // skeleton of its case folding, case folded ("M" and "m" read "rn",
    // Armenian "ո" reads "n").
    std::u32string letters(char32_t c) const {
        if (c < 0x80) return ascii_letters_[c];
        return letters_of(c);
    }

    // A quotation mark: one of Unicode's, or a character whose skeleton
    // holds nothing else (the grave accent reads as an apostrophe).
    bool is_quote(char32_t c) const {
        if (c < 0x80) return ascii_quote_[c];
        return quote_of(c);
    }

    // NFKC: a compatibility form as what it stands for.
    static std::u32string nfkc(const std::u32string& text) { return normalized(text, false); }

    // NFKC with case folding.
    static std::u32string casefold(const std::u32string& text) { return normalized(text, true); }

private:
    Confusables();
    ~Confusables() {
        if (checker_ != nullptr) uspoof_close(checker_);
    }

    static bool has_quotation_mark(char32_t c) {
        return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_QUOTATION_MARK);
    }

    static std::u32string normalized(const std::u32string& text, bool fold_case);

    // The UTS #39 skeleton of a text; the text itself when ICU's data is
    // missing.
    std::u32string skeleton(const std::u32string& text) const;
    std::u32string skeleton(char32_t c) const { return skeleton(std::u32string(1, c)); }

    bool quote_of(char32_t c) const {
        if (has_quotation_mark(c)) return true;
        const std::u32string sk = skeleton(c);
        return !sk.empty() && std::all_of(sk.begin(), sk.end(), has_quotation_mark);
    }

    std::u32string letters_of(char32_t c) const { return casefold(skeleton(casefold(std::u32string(1, c)))); }

    USpoofChecker* checker_ = nullptr;
    std::vector<std::u32string> dash_skeletons_;  // sorted
    std::array<bool, 0x80> ascii_dash_{};
    std::array<bool, 0x80> ascii_quote_{};
    std::array<std::u32string, 0x80> ascii_letters_;
};

std::u16string to_utf16(std::u32string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (const char32_t c : text) {
        if (c >= 0x10000) {
            out.push_back(static_cast<char16_t>(U16_LEAD(c)));
            out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::u32string to_utf32(std::u16string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        UChar32 c;
        U16_NEXT(text.data(), i, text.size(), c);
        out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

bool is_ascii(std::u32string_view text) {
    return std::all_of(text.begin(), text.end(), [](char32_t c) { return c < 0x80; });
}

// A text through an ICU function that writes UTF-16 into a buffer, asked
// again with the length it reports when the first buffer is too small.
// `fallback` when ICU fails.
template <typename Call>
std::u32string through_icu(const std::u16string& text, std::u32string fallback, Call call) {
    std::u16string out(text.size() + 8, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode err = U_ZERO_ERROR;
        const int32_t n = call(reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()),
                               reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n), u'\0');
            continue;
        }
        if (U_FAILURE(err)) break;
        out.resize(static_cast<std::size_t>(n));
        return to_utf32(out);
    }
    return fallback;
}

std::u32string Confusables::normalized(const std::u32string& text, bool fold_case) {
    // ASCII is its own NFKC; case folding lower-cases its letters.
    if (is_ascii(text)) {
        std::u32string out = text;
        if (fold_case) {
            for (char32_t& c : out) {
                if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
            }
        }
        return out;
    }
    UErrorCode err = U_ZERO_ERROR;
    // ICU's own instances, shared and never closed.
    const UNormalizer2* form = fold_case ? unorm2_getNFKCCasefoldInstance(&err) : unorm2_getNFKCInstance(&err);
    if (U_FAILURE(err)) return text;
    return through_icu(to_utf16(text), text, [&](const UChar* src, int32_t len, UChar* dest, int32_t cap, UErrorCode* e) {
        return unorm2_normalize(form, src, len, dest, cap, e);
    });
}

std::u32string Confusables::skeleton(const std::u32string& text) const {
    if (checker_ == nullptr) return text;
    return through_icu(to_utf16(text), text, [&](const UChar* src, int32_t len, UChar* dest, int32_t cap, UErrorCode* e) {
        return uspoof_getSkeleton(checker_, 0, src, len, dest, cap, e);
    });
}

Confusables::Confusables() {
    UErrorCode err = U_ZERO_ERROR;
    checker_ = uspoof_open(&err);
    if (U_FAILURE(err)) {
        if (checker_ != nullptr) uspoof_close(checker_);
        checker_ = nullptr;
    }
    // Every dash punctuation character, as ICU's tables file them, and the
    // minus sign.
    std::vector<char32_t> dashes = {U'\u2212'};
    u_enumCharTypes(
        [](const void* context, UChar32 start, UChar32 limit, UCharCategory type) -> UBool {
            if (type == U_DASH_PUNCTUATION) {
                auto* out = static_cast<std::vector<char32_t>*>(const_cast<void*>(context));
                for (UChar32 c = start; c < limit; ++c) out->push_back(static_cast<char32_t>(c));
            }
            return true;
        },
        &dashes);
    for (const char32_t d : dashes) dash_skeletons_.push_back(skeleton(d));
    std::sort(dash_skeletons_.begin(), dash_skeletons_.end());
    dash_skeletons_.erase(std::unique(dash_skeletons_.begin(), dash_skeletons_.end()), dash_skeletons_.end());
    for (char32_t c = 0; c < 0x80; ++c) {
        const std::u32string sk = skeleton(c);
        ascii_dash_[c] = std::binary_search(dash_skeletons_.begin(), dash_skeletons_.end(), sk);
        ascii_quote_[c] = quote_of(c);
        ascii_letters_[c] = letters_of(c);
    }
}

bool is_ascii_alnum(char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

// Punctuation that ends a sentence or a clause, stripped from an argument's
// end as a document leaves it behind a pasted option.
bool is_trailing_punctuation(char32_t c) {
    return c == U'.' || c == U',' || c == U';' || c == U':';
}

bool opens(char32_t c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_START_PUNCTUATION || type == U_INITIAL_PUNCTUATION || Confusables::get().is_quote(c);
}

bool closes(char32_t c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_END_PUNCTUATION || type == U_FINAL_PUNCTUATION || is_trailing_punctuation(c) ||
           Confusables::get().is_quote(c);
}

// What an argument names, as asks_for_dry_run reads it: its characters
// before the first "=", without the ones that do not show, as NFKC reads
// them (and before an "=" that reading brings, as from U+FF1D), without white
// space, quotation marks and brackets around it and sentence punctuation
// behind it. Bytes that are not UTF-8 read as U+FFFD, which no rule takes
// for anything.
std::u32string name_of(std::string_view arg) {
    std::u32string name;
    for (std::size_t pos = 0; pos < arg.size();) {
        const char32_t c = next_scalar_checked(arg, pos).value_or(U'\uFFFD');
        if (c == U'=') break;
        if (!is_invisible(c)) name.push_back(c);
    }
    name = Confusables::nfkc(name);
    name.erase(std::find(name.begin(), name.end(), U'='), name.end());

    auto begin = name.begin();
    auto end = name.end();
    for (bool stripped = true; stripped && begin != end;) {
        stripped = false;
        if (is_unicode_space(*begin) || opens(*begin)) {
            ++begin;
            stripped = true;
        }
        if (begin != end && (is_unicode_space(*(end - 1)) || closes(*(end - 1)))) {
            --end;
            stripped = true;
        }
    }
    return std::u32string(begin, end);
}

// A word as the reading compares it: each character but a dash, "_" and
// (when `spaces` is false) white space, read by letters().
std::u32string read_word(std::u32string_view text, bool spaces) {
    const Confusables& data = Confusables::get();
    std::u32string out;
    for (const char32_t c : text) {
        if (c == U'_' || (!spaces && is_unicode_space(c)) || data.is_dash(c)) continue;
        out += data.letters(c);
    }
    return out;
}

// The words a long form may read: "dryrun" and its abbreviations from "dry"
// on, and the words other tools take for a dry run (apt's --simulate,
// --no-act, --just-print and --recon, make's too, ansible's --check,
// puppet's --noop, PowerShell's -WhatIf). No program of the suite has an
// option of one of these names (options_test.cc checks every one of them),
// so each is a request wherever it is given.
struct LongWords {
    std::u32string dry_run = read_word(U"dryrun", false);
    std::size_t shortest = read_word(U"dry", false).size();
    std::vector<std::u32string> others;

    LongWords() {
        for (const std::u32string_view w : {U"simulate", U"noact", U"justprint", U"recon", U"check", U"noop", U"whatif"})
            others.push_back(read_word(w, false));
    }

    bool ask(const std::u32string& word) const {
        if (word.size() >= shortest && dry_run.starts_with(word)) return true;
        return std::find(others.begin(), others.end(), word) != others.end();
    }
};

}  // namespace

bool asks_for_dry_run(std::string_view arg) {
    const std::u32string name = name_of(arg);
    const Confusables& data = Confusables::get();
    const auto body = std::find_if_not(name.begin(), name.end(), [&](char32_t c) { return data.is_dash(c); });
    if (body == name.begin()) return false;
    const std::u32string_view rest = std::u32string_view(name).substr(static_cast<std::size_t>(body - name.begin()));

    // A long form, white space inside it dropped: "--dry run", "--dry",
    // "--simulate".
    static const LongWords words;
    if (words.ask(read_word(rest, false))) return true;

    // "n", white space kept in place: "- n" or "- new hires" is a value.
    if (read_word(rest, true) == U"n") return true;

    // One dash and a group of one-letter options, one of them "n": "-nv".
    if (body == name.begin() + 1 && !rest.empty()) {
        bool holds_n = false;
        for (const char32_t c : rest) {
            const std::u32string letters = data.letters(c);
            if (!is_ascii_alnum(c) && !(letters.size() == 1 && is_ascii_alnum(letters[0]))) return false;
            holds_n = holds_n || letters == U"n";
        }
        return holds_n;
    }
    return false;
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
    std::string line(program);
    if (!subcommand.empty()) {
        line += ' ';
        line += subcommand;
    }
    line += " has no dry run: ";
    line += terminal_safe(*asked);
    line += " is refused and nothing was written.\n";
    return line;
}

std::optional<LineFault> writer_line_fault(const Options& args, bool has_subcommand, const OptionNames& options) {
    const auto is = [](std::span<const std::string_view> names, std::string_view arg) {
        return std::find(names.begin(), names.end(), arg) != names.end();
    };
    const auto& all = args.args();
    std::vector<std::string_view> given;  // the options with a value read so far
    for (std::size_t i = has_subcommand ? 1 : 0; i < all.size(); ++i) {
        const std::string& arg = all[i];
        if (is(options.alone, arg)) continue;
        if (!is(options.with_value, arg)) return LineFault{LineFault::Kind::NotTaken, arg};
        if (is(given, arg)) return LineFault{LineFault::Kind::GivenTwice, arg};
        given.push_back(arg);
        if (i + 1 == all.size()) return LineFault{LineFault::Kind::NoValue, arg};
        const std::string& value = all[++i];
        if (is(options.with_value, value) || is(options.alone, value)) {
            return LineFault{LineFault::Kind::ValueIsOption, value, arg};
        }
    }
    return std::nullopt;
}

std::optional<std::string> writer_line_refusal(const Options& args, std::string_view command, bool has_subcommand,
                                               const OptionNames& options) {
    const auto fault = writer_line_fault(args, has_subcommand, options);
    if (!fault) return std::nullopt;
    // Built by appending: GCC 12 at -O3 warns of a false overlap in the
    // chained operator+ form.
    std::string line(command);
    const auto quoted = [&line](std::string_view text, const std::string& arg) {
        line += text;
        line += debug_quote(arg);
    };
    switch (fault->kind) {
        case LineFault::Kind::NotTaken:
            quoted(" does not take ", fault->argument);
            break;
        case LineFault::Kind::NoValue:
            quoted(" needs a value after ", fault->argument);
            break;
        case LineFault::Kind::ValueIsOption:
            quoted(" needs a value after ", fault->option);
            quoted(", not the option ", fault->argument);
            break;
        case LineFault::Kind::GivenTwice:
            quoted(" takes ", fault->argument);
            line += " once";
            break;
    }
    line += "; nothing was written.\n";
    return line;
}

}  // namespace korvel::text
