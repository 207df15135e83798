// The Sieve parser: users' mail filters to a syntax tree.
//
// The language is RFC 5228 with the extensions named by the capabilities
// "date", "body", "include", "fileinto", "vacation", "envelope", "redirect",
// "variables", "imap4flags", "relational", "subaddress" and the comparators
// "i;octet", "i;ascii-casemap" and "i;ascii-numeric", with the restrictions
// of this parser; everything outside it is refused. A refused script does not
// filter at all, so the verdicts and the exact messages matter to operators.
#pragma once

#include <string_view>

#include "sieve/ast.h"

namespace korvel::sieve {

// Parses one script (UTF-8 text). Returns the tree, or the message of the
// first error (lexical errors first: the whole text is lexed before any
// command is read). Pure and safe to call from any number of threads at once
// (each keeps its own lexing buffers from one call to the next); nesting is
// bounded (tests 64 deep, so at most 32 nested ifs), so no input can exhaust
// the stack.
Result<Script> parse(std::string_view source);

}  // namespace korvel::sieve
