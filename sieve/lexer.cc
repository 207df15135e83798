#include "sieve/lexer.h"

#include <array>
#include <limits>

#include "text/quote.h"
#include "text/unicode.h"

namespace korvel::sieve {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Byte classes, one table lookup per byte.
enum : std::uint8_t {
    kSpace = 1,       // TAB LF CR SPACE
    kDigit = 2,       // 0-9
    kNameStart = 4,   // A-Z a-z _
    kNameChar = 8,    // A-Z a-z _ 0-9
    kTagChar = 16,    // A-Z a-z _ 0-9 -
    kUpper = 32,      // A-Z
    kStringStop = 64  // " and backslash: where a run of string bytes ends
};

constexpr std::array<std::uint8_t, 256> kClass = [] {
    std::array<std::uint8_t, 256> t{};
    for (const char c : {'\t', '\n', '\r', ' '}) t[static_cast<unsigned char>(c)] |= kSpace;
    for (int c = '0'; c <= '9'; ++c) t[c] |= kDigit | kNameChar | kTagChar;
    for (int c = 'a'; c <= 'z'; ++c) t[c] |= kNameStart | kNameChar | kTagChar;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kNameStart | kNameChar | kTagChar | kUpper;
    t['_'] |= kNameStart | kNameChar | kTagChar;
    t['-'] |= kTagChar;
    t['"'] |= kStringStop;
    t['\\'] |= kStringStop;
    return t;
}();

bool has(char c, std::uint8_t cls) {
    return (kClass[static_cast<unsigned char>(c)] & cls) != 0;
}

class Lexer {
public:
    Lexer(std::string_view src, std::vector<Tok>& toks, std::string& storage)
        : src_(src), toks_(toks), storage_(storage) {}

    Result<void> run() {
        toks_.clear();
        storage_.clear();
        // Changed payloads come from disjoint spans of the source and are
        // never longer than them, so the storage never moves once reserved.
        storage_.reserve(src_.size());
        toks_.reserve(src_.size() / 5);  // about one token in five bytes of a typical script
        while (pos_ < src_.size()) {
            const char c = src_[pos_];
            switch (c) {
                case '\t':
                case '\n':
                case '\r':
                case ' ':
                    // Indentation comes in runs: take the whole run here
                    // rather than one byte per dispatch.
                    ++pos_;
                    while (pos_ < src_.size() && has(src_[pos_], kSpace)) ++pos_;
                    continue;
                case '#':
                    skip_line_comment();
                    continue;
                case '/':
                    if (auto r = skip_bracketed_comment(); !r) return r;
                    continue;
                case '"':
                    if (auto r = quoted_string(); !r) return r;
                    continue;
                case ':':
                    if (auto r = tag(); !r) return r;
                    continue;
                case '{':
                    punct(Tok::Kind::LBrace);
                    continue;
                case '}':
                    punct(Tok::Kind::RBrace);
                    continue;
                case '(':
                    punct(Tok::Kind::LParen);
                    continue;
                case ')':
                    punct(Tok::Kind::RParen);
                    continue;
                case '[':
                    punct(Tok::Kind::LBracket);
                    continue;
                case ']':
                    punct(Tok::Kind::RBracket);
                    continue;
                case ',':
                    punct(Tok::Kind::Comma);
                    continue;
                case ';':
                    punct(Tok::Kind::Semi);
                    continue;
                default:
                    break;
            }
            if (has(c, kDigit)) {
                add(Tok::Kind::Num, {}, number());
            } else if (has(c, kNameStart)) {
                add(Tok::Kind::Ident, lowered_run(kNameChar));
            } else {
                std::size_t at = pos_;
                return std::unexpected("unexpected character " + text::debug_quote_char(text::next_scalar(src_, at)));
            }
        }
        return {};
    }

private:
    // Tokens are filled in where they lie: handing the parts over by
    // reference puts them on the stack only to be read back at once, before
    // the stores have landed, which stalls each token for a dozen cycles.
    void add(Tok::Kind k, std::string_view text = {}, std::uint64_t num = 0) {
        Tok& t = toks_.emplace_back();
        t.kind = k;
        t.text = text;
        t.num = num;
    }

    void punct(Tok::Kind k) {
        add(k);
        ++pos_;
    }

    void skip_line_comment() {
        const std::size_t lf = src_.find('\n', pos_);
        pos_ = lf == std::string_view::npos ? src_.size() : lf + 1;
    }

    Result<void> skip_bracketed_comment() {
        if (pos_ + 1 >= src_.size() || src_[pos_ + 1] != '*') {
            return std::unexpected("stray '/' (bracketed comments open with /*)");
        }
        const std::size_t end = src_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return std::unexpected("unterminated bracketed comment");
        pos_ = end + 2;
        return {};
    }

    // The first string stop (a quote or a backslash) at or after `from`, or
    // the end of the source.
    std::size_t string_stop(std::size_t from) const {
        while (from < src_.size() && !has(src_[from], kStringStop)) ++from;
        return from;
    }

    // The payload of a quoted string: a backslash is dropped and the character
    // after it kept, whatever it is. Escapes and quotes are ASCII, so copying
    // byte runs keeps every other character whole. A string without escapes
    // is its span of the source.
    Result<void> quoted_string() {
        ++pos_;  // opening quote
        std::size_t stop = string_stop(pos_);
        if (stop == src_.size()) return std::unexpected("unterminated string");
        if (src_[stop] == '"') {
            add(Tok::Kind::Str, src_.substr(pos_, stop - pos_));
            pos_ = stop + 1;
            return {};
        }
        const std::size_t start = storage_.size();
        for (;;) {
            storage_.append(src_.substr(pos_, stop - pos_));
            pos_ = stop + 1;
            if (src_[stop] == '"') {
                add(Tok::Kind::Str, std::string_view(storage_).substr(start));
                return {};
            }
            if (pos_ >= src_.size()) return std::unexpected("unterminated escape");
            storage_.push_back(src_[pos_]);
            ++pos_;
            stop = string_stop(pos_);
            if (stop == src_.size()) return std::unexpected("unterminated string");
        }
    }

    Result<void> tag() {
        ++pos_;  // colon
        const std::string_view name = lowered_run(kTagChar);
        if (name.empty()) return std::unexpected("empty tagged argument");
        add(Tok::Kind::Tag, name);
        return {};
    }

    // Decimal digits, then at most one size suffix; saturates at 2^64 - 1.
    std::uint64_t number() {
        std::uint64_t value = 0;
        while (pos_ < src_.size() && has(src_[pos_], kDigit)) {
            const std::uint64_t digit = static_cast<std::uint64_t>(src_[pos_] - '0');
            value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
            ++pos_;
        }
        if (pos_ < src_.size()) {
            int shift = 0;
            switch (src_[pos_]) {
                case 'K':
                case 'k':
                    shift = 10;
                    break;
                case 'M':
                case 'm':
                    shift = 20;
                    break;
                case 'G':
                case 'g':
                    shift = 30;
                    break;
                default:
                    break;
            }
            if (shift != 0) {
                ++pos_;
                value = value >= (std::uint64_t{1} << (64 - shift)) ? kMax : value << shift;
            }
        }
        return value;
    }

    // The longest run of bytes of class `cls` from pos_, ASCII-lowercased;
    // pos_ moves past it. A run without capitals is its span of the source.
    std::string_view lowered_run(std::uint8_t cls) {
        const std::size_t start = pos_;
        std::uint8_t seen = 0;
        while (pos_ < src_.size()) {
            const std::uint8_t k = kClass[static_cast<unsigned char>(src_[pos_])];
            if ((k & cls) == 0) break;
            seen |= k;
            ++pos_;
        }
        const std::string_view run = src_.substr(start, pos_ - start);
        if ((seen & kUpper) == 0) return run;
        const std::size_t at = storage_.size();
        for (const char c : run) storage_.push_back(has(c, kUpper) ? static_cast<char>(c - 'A' + 'a') : c);
        return std::string_view(storage_).substr(at);
    }

    std::string_view src_;
    std::size_t pos_ = 0;
    std::vector<Tok>& toks_;
    std::string& storage_;
};

}  // namespace

Result<void> lex_into(std::string_view source, std::vector<Tok>& toks, std::string& storage) {
    return Lexer(source, toks, storage).run();
}

Result<TokenList> lex(std::string_view source) {
    TokenList list;
    if (auto r = lex_into(source, list.tokens(), list.storage()); !r) return std::unexpected(std::move(r.error()));
    return list;
}

}  // namespace korvel::sieve
