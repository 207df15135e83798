#include "sieve/lexer.h"

#include <limits>

#include "text/quote.h"
#include "text/unicode.h"

namespace korvel::sieve {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The one-character tokens, in the order of Tok::Kind from LBrace to Semi.
constexpr std::string_view kPunctuation = "{}()[],;";

// The index of `c` in kPunctuation, or npos; a compare chain in place of a
// library search per token.
std::size_t punctuation_index(char c) {
    for (std::size_t i = 0; i < kPunctuation.size(); ++i) {
        if (kPunctuation[i] == c) return i;
    }
    return std::string_view::npos;
}
bool is_space(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ident_char(char c) {
    return is_alpha(c) || is_digit(c) || c == '_';
}
bool is_tag_char(char c) {
    return is_ident_char(c) || c == '-';
}

class Lexer {
public:
    explicit Lexer(std::string_view src) : src_(src) {}

    Result<std::vector<Tok>> run() {
        std::vector<Tok> toks;
        toks.reserve(src_.size() / 5);  // about one token in five bytes of a typical script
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
                    while (pos_ < src_.size() && is_space(src_[pos_])) ++pos_;
                    continue;
                case '#':
                    skip_line_comment();
                    continue;
                case '/':
                    if (auto r = skip_bracketed_comment(); !r) return std::unexpected(std::move(r.error()));
                    continue;
                case '"': {
                    auto s = quoted_string();
                    if (!s) return std::unexpected(std::move(s.error()));
                    toks.push_back(Tok::str(std::move(*s)));
                    continue;
                }
                case ':': {
                    auto t = tag();
                    if (!t) return std::unexpected(std::move(t.error()));
                    toks.push_back(Tok::tag(std::move(*t)));
                    continue;
                }
                default:
                    break;
            }
            if (const std::size_t at = punctuation_index(c); at != std::string_view::npos) {
                toks.push_back(Tok::punct(static_cast<Tok::Kind>(static_cast<int>(Tok::Kind::LBrace) + at)));
                ++pos_;
            } else if (is_digit(c)) {
                toks.push_back(Tok::number(number()));
            } else if (is_alpha(c) || c == '_') {
                toks.push_back(Tok::ident(text::lower_ascii(run_of(is_ident_char))));
            } else {
                std::size_t at = pos_;
                return std::unexpected("unexpected character " + text::debug_quote_char(text::next_scalar(src_, at)));
            }
        }
        return toks;
    }

private:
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

    // The payload of a quoted string: a backslash is dropped and the character
    // after it kept, whatever it is. Escapes and quotes are ASCII, so copying
    // byte runs keeps every other character whole.
    Result<std::string> quoted_string() {
        std::string out;
        ++pos_;  // opening quote
        for (;;) {
            std::size_t stop = pos_;
            while (stop < src_.size() && src_[stop] != '"' && src_[stop] != '\\') ++stop;
            if (stop == src_.size()) return std::unexpected("unterminated string");
            out.append(src_.substr(pos_, stop - pos_));
            pos_ = stop + 1;
            if (src_[stop] == '"') return out;
            if (pos_ >= src_.size()) return std::unexpected("unterminated escape");
            out.push_back(src_[pos_]);
            ++pos_;
        }
    }

    Result<std::string> tag() {
        ++pos_;  // colon
        const std::string_view name = run_of(is_tag_char);
        if (name.empty()) return std::unexpected("empty tagged argument");
        return text::lower_ascii(name);
    }

    // Decimal digits, then at most one size suffix; saturates at 2^64 - 1.
    std::uint64_t number() {
        std::uint64_t value = 0;
        for (const char d : run_of(is_digit)) {
            const std::uint64_t digit = static_cast<std::uint64_t>(d - '0');
            value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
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

    // The longest run of bytes from pos_ that satisfy pred; pos_ moves past it.
    template <class Pred>
    std::string_view run_of(Pred pred) {
        const std::size_t start = pos_;
        while (pos_ < src_.size() && pred(src_[pos_])) ++pos_;
        return src_.substr(start, pos_ - start);
    }

    std::string_view src_;
    std::size_t pos_ = 0;
};

}  // namespace

Result<std::vector<Tok>> lex(std::string_view source) {
    return Lexer(source).run();
}

}  // namespace korvel::sieve
