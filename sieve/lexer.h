// The Sieve lexer: the whole text of a script to its list of tokens.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sieve/token.h"

namespace korvel::sieve {

// The tokens of one script, with the storage of the payloads the lexer
// changed (strings with escapes, names with capitals). Payloads that stand in
// the source as they are view the source, so the list lives no longer than
// the text it was lexed from. Moved, never copied.
class TokenList : public std::vector<Tok> {
public:
    TokenList() : storage_(std::make_unique<std::string>()) {}
    TokenList(TokenList&&) noexcept = default;
    TokenList& operator=(TokenList&&) noexcept = default;
    TokenList(const TokenList&) = delete;
    TokenList& operator=(const TokenList&) = delete;

    std::vector<Tok>& tokens() { return *this; }
    std::string& storage() { return *storage_; }

private:
    std::unique_ptr<std::string> storage_;  // on the heap: moving the list keeps its address
};

// Lexes the whole script (UTF-8) into tokens in source order, or returns the
// message of the first lexical error. White space is TAB, LF, CR and SPACE
// only; comments are `#` to end of line and `/* ... */` (not nested). Strings
// resolve every backslash escape to the escaped character; tags and
// identifiers are ASCII-lowercased; numbers take one K, M or G suffix and
// saturate at 2^64 - 1. Multi-line `text:` strings are not part of the
// language. Ill-formed UTF-8 never crashes the lexer: each invalid sequence
// reads as U+FFFD where a character is looked at.
Result<TokenList> lex(std::string_view source);

// The same, into buffers the caller keeps from one script to the next (the
// parser's, so that lexing allocates nothing once they have grown): `toks`
// and `storage` are cleared, then `toks` receives the tokens and `storage`
// the payloads the lexer changed, which never take more bytes than the
// source. The tokens view `source` and `storage`; `storage` must not be
// changed while they are in use. On an error `toks` holds the tokens before
// it.
Result<void> lex_into(std::string_view source, std::vector<Tok>& toks, std::string& storage);

}  // namespace korvel::sieve
