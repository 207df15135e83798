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
  switch (t.kind) {
    case Tok::Kind::Ident: return "Ident(" + text::debug_quote(t.text) + ")";
    case Tok::Kind::Tag: return "Tag(" + text::debug_quote(t.text) + ")";
    case Tok::Kind::Str: return "Str(" + text::debug_quote(t.text) + ")";
    case Tok::Kind::Num: return "Num(" + std::to_string(t.num) + ")";
    case Tok::Kind::LBrace: return "LBrace";
    case Tok::Kind::RBrace: return "RBrace";
    case Tok::Kind::LParen: return "LParen";
    case Tok::Kind::RParen: return "RParen";
    case Tok::Kind::LBracket: return "LBracket";
    case Tok::Kind::RBracket: return "RBracket";
    case Tok::Kind::Comma: return "Comma";
    case Tok::Kind::Semi: return "Semi";
  }
  return "?";
}

std::string render_taken(const Tok* t) {
  if (t == nullptr) return "None";
  return "Some(" + render(*t) + ")";
}

}  // namespace korvel::sieve
