// The Sieve lexer: the whole text of a script to its list of tokens.
#pragma once

#include <string_view>
#include <vector>

#include "sieve/token.h"

namespace korvel::sieve {

// Lexes the whole script (UTF-8) into tokens in source order, or returns the
// message of the first lexical error. White space is TAB, LF, CR and SPACE
// only; comments are `#` to end of line and `/* ... */` (not nested). Strings
// resolve every backslash escape to the escaped character; tags and
// identifiers are ASCII-lowercased; numbers take one K, M or G suffix and
// saturate at 2^64 - 1. Multi-line `text:` strings are not part of the
// language. Ill-formed UTF-8 never crashes the lexer: each invalid sequence
// reads as U+FFFD where a character is looked at.
Result<std::vector<Tok>> lex(std::string_view source);

}  // namespace korvel::sieve
