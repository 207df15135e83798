#include "sieve/parser.h"

namespace korvel::sieve {

Tok* Parser::next() {
    Tok* t = pos_ < toks_.size() ? &toks_[pos_] : nullptr;
    ++pos_;
    return t;
}

Result<void> Parser::expect(const Tok& t) {
    const Tok* got = next();
    if (got != nullptr && *got == t) return {};
    return std::unexpected("expected " + render(t) + ", got " + render_taken(got));
}

Result<std::vector<std::string>> Parser::string_list() {
    Tok* t = next();
    if (t != nullptr && t->is(Tok::Kind::Str)) {
        std::vector<std::string> one;
        one.push_back(std::move(t->text));
        return one;
    }
    if (t == nullptr || !t->is(Tok::Kind::LBracket)) {
        return std::unexpected("expected string or list, got " + render_taken(t));
    }
    std::vector<std::string> list;
    for (;;) {
        Tok* item = next();
        if (item == nullptr || !item->is(Tok::Kind::Str)) {
            return std::unexpected("expected string in list, got " + render_taken(item));
        }
        list.push_back(std::move(item->text));
        const Tok* sep = next();
        if (sep != nullptr && sep->is(Tok::Kind::Comma)) continue;
        if (sep != nullptr && sep->is(Tok::Kind::RBracket)) return list;
        return std::unexpected("expected , or ] , got " + render_taken(sep));
    }
}

Result<std::string> Parser::string_arg(std::string_view message) {
    Tok* t = next();
    if (t != nullptr && t->is(Tok::Kind::Str)) return std::move(t->text);
    return std::unexpected(std::string(message) + render_taken(t));
}

Result<Templates> Parser::template_list() {
    auto list = string_list();
    if (!list) return fail(list);
    Templates out;
    out.reserve(list->size());
    for (const std::string& s : *list) out.push_back(vars::Template::parse(s));
    return out;
}

Result<void> Parser::require_capability(std::string_view capability, std::string_view what) const {
    for (std::size_t i = 0; i < std::size(kCapabilities); ++i) {
        if (kCapabilities[i] == capability && (required_ & (1u << i)) != 0) return {};
    }
    return std::unexpected(std::string(what) + std::string(" needs `require \"").append(capability) +
                           "\";` (RFC 5228 §2.10.5)");
}

}  // namespace korvel::sieve
