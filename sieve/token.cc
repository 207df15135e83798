/*
 * Compares tokens and renders them for error messages. Equality looks at the payload only for the
 * kinds that carry one, and rendering names the kind and adds the payload in parentheses.
 */
#include "sieve/token.h"

#include "text/quote.h"

namespace korvel::sieve {

bool operator==(const Tok& a, const Tok& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Tok::Kind::Ident:
        case Tok::Kind::Tag:
        case Tok::Kind::Str:
            return a.text == b.text;
        case Tok::Kind::Num:
            return a.num == b.num;
        default:
            return true;
    }
}

std::string render(const Tok& t) {
    // Kind names in the order of Tok::Kind.
    static constexpr const char* kNames[] = {"Ident",  "Tag",    "Str",      "Num",      "LBrace", "RBrace",
                                             "LParen", "RParen", "LBracket", "RBracket", "Comma",  "Semi"};
    // The kind's numeric value indexes kNames, so this table must follow the order of Tok::Kind
    // exactly.
    std::string out = kNames[static_cast<int>(t.kind)];
    switch (t.kind) {
        case Tok::Kind::Ident:
        case Tok::Kind::Tag:
        case Tok::Kind::Str:
            return out + "(" + text::debug_quote(t.text) + ")";
        case Tok::Kind::Num:
            return out + "(" + std::to_string(t.num) + ")";
        default:
            return out;
    }
}

// A null pointer means the parser read past the last token.
std::string render_taken(const Tok* t) {
    if (t == nullptr) return "None";
    return "Some(" + render(*t) + ")";
}

}  // namespace korvel::sieve
