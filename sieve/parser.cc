/*
 * Implements the reading steps that the test and command readers share, all on one cursor `pos_`
 * over the token span. `next` advances it, and the string, list and template readers are built on
 * `next`. `string_list_tokens` returns a view of exactly the tokens it consumed, so `string_list`
 * and `template_list` can size their output and copy only the Str payloads. Failures are message
 * strings that show what was taken through `render_taken`, which prints "None" past the end.
 * `require_capability` reads the `required_` bits, which it never sets itself.
 */
#include "sieve/parser.h"

namespace korvel::sieve {

const Tok* Parser::next() {
    const Tok* t = pos_ < toks_.size() ? &toks_[pos_] : nullptr;
    // The cursor moves even when nothing was taken, so `peek` and `at_end` keep reporting the end
    // after a read past it.
    ++pos_;
    return t;
}

Result<void> Parser::expect(const Tok& t) {
    const Tok* got = next();
    if (got != nullptr && *got == t) return {};
    return std::unexpected("expected " + render(t) + ", got " + render_taken(got));
}

Result<std::span<const Tok>> Parser::string_list_tokens() {
    const std::size_t first = pos_;
    const Tok* t = next();
    // A bare string is a one-token span that starts where the read began.
    if (t != nullptr && t->is(Tok::Kind::Str)) return toks_.subspan(first, 1);
    if (t == nullptr || !t->is(Tok::Kind::LBracket)) {
        return std::unexpected("expected string or list, got " + render_taken(t));
    }
    for (;;) {
        const Tok* entry = next();
        if (entry == nullptr || !entry->is(Tok::Kind::Str)) {
            return std::unexpected("expected string in list, got " + render_taken(entry));
        }
        const Tok* sep = next();
        if (sep != nullptr && sep->is(Tok::Kind::Comma)) continue;
        if (sep != nullptr && sep->is(Tok::Kind::RBracket)) return toks_.subspan(first, pos_ - first);
        return std::unexpected("expected , or ] , got " + render_taken(sep));
    }
}

Result<std::vector<std::string>> Parser::string_list() {
    auto list = string_list_tokens();
    if (!list) return fail(list);
    std::vector<std::string> out;
    // For the five-token list above, this reserves 5 / 2 = 2 strings.
    out.reserve(string_count(*list));
    for (const Tok& t : *list) {
        if (t.is(Tok::Kind::Str)) out.emplace_back(t.text);
    }
    return out;
}

Result<std::string> Parser::string_arg(std::string_view message) {
    auto text = string_view_arg(message);
    if (!text) return fail(text);
    return std::string(*text);
}

Result<std::string_view> Parser::string_view_arg(std::string_view message) {
    const Tok* t = next();
    if (t != nullptr && t->is(Tok::Kind::Str)) return t->text;
    return std::unexpected(std::string(message) + render_taken(t));
}

Result<Templates> Parser::template_list() {
    auto list = string_list_tokens();
    if (!list) return fail(list);
    Templates out;
    out.reserve(string_count(*list));
    for (const Tok& t : *list) {
        if (t.is(Tok::Kind::Str)) out.push_back(vars::Template::parse(t.text));
    }
    return out;
}

Result<void> Parser::require_capability(std::string_view capability, std::string_view what) const {
    for (std::size_t i = 0; i < std::size(kCapabilities); ++i) {
        // Bit i of `required_` stands for kCapabilities[i]. A name missing from the table never
        // matches, so it always fails.
        if (kCapabilities[i] == capability && (required_ & (1u << i)) != 0) return {};
    }
    return std::unexpected(std::string(what) + std::string(" needs `require \"").append(capability) +
                           "\";` (RFC 5228 §2.10.5)");
}

}  // namespace korvel::sieve
