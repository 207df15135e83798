// Checks and conversions of literal strings: flags, mailboxes, script names,
// addresses and time-zone offsets. Each takes the text as the lexer delivered
// it (escapes resolved, case kept) and returns a value or a message.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sieve/token.h"

namespace korvel::sieve {

// The most flags one flag argument may name.
inline constexpr std::size_t kMaxFlags = 64;

// Every text cut at Unicode white space into words, empty pieces dropped;
// each word once, in order of first appearance (compared byte for byte).
std::vector<std::string> split_flag_keys(const std::vector<std::string>& list);
// The same over the strings of a string list as the parser read it (its
// tokens: the Str payloads are the texts).
std::vector<std::string> split_flag_keys(std::span<const Tok> list);

// The words of split_flag_keys, each one an IMAP flag: no control character,
// none of " % ( ) * { }, not a lone backslash, and at most kMaxFlags words.
Result<std::vector<std::string>> split_flag_list(const std::vector<std::string>& list);
Result<std::vector<std::string>> split_flag_list(std::span<const Tok> list);

// A fileinto mailbox: not empty, no character below U+0020 nor U+007F.
Result<void> validate_mailbox(std::string_view text);

// An include script name: 1 to 128 bytes; no character below U+0020, no
// U+007F, slash or backslash.
Result<void> validate_script_name(std::string_view text);

// A redirect or vacation address: 1 to 320 bytes; no control character or
// space; none of < > , ; " \; and local@domain around its last at-sign.
Result<void> validate_redirect_address(std::string_view text);

// A zone offset "+hhmm" or "-hhmm" (surrounding Unicode white space ignored)
// to signed seconds; hh at most 23, mm at most 59.
Result<std::int64_t> parse_zone_offset(std::string_view text);

}  // namespace korvel::sieve
