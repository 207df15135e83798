// The state of one parse and the reading operations that the test and
// command readers share. Internal to the Sieve library; `parse` in sieve.h is
// the entry point.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sieve/ast.h"
#include "sieve/token.h"

namespace korvel::sieve {

// Deepest test: an if at command depth d reads its test at d + 1, and each
// not, anyof and allof adds one.
inline constexpr unsigned kMaxTestDepth = 64;

// The capabilities `require` accepts, compared byte for byte.
inline constexpr std::string_view kCapabilities[] = {
    "date",
    "body",
    "include",
    "fileinto",
    "vacation",
    "envelope",
    "redirect",
    "variables",
    "imap4flags",
    "relational",
    "subaddress",
    "comparator-i;octet",
    "comparator-i;ascii-casemap",
    "comparator-i;ascii-numeric",
};

class Parser {
public:
    // Reads `toks`, which outlive the parser (their payloads view the
    // script's source and the lexer's storage; the tree copies what it keeps).
    explicit Parser(std::span<const Tok> toks) : toks_(toks) {}

    // --- Reading operations -------------------------------------------------

    // The token at pos, or nullptr at or past the end; pos grows by one either
    // way.
    const Tok* next();
    // The token at pos without moving, or nullptr at or past the end.
    const Tok* peek() const { return pos_ < toks_.size() ? &toks_[pos_] : nullptr; }
    bool at_end() const { return pos_ >= toks_.size(); }
    bool peek_is(Tok::Kind k) const { return !at_end() && toks_[pos_].kind == k; }

    // Takes the next token; fails with "expected X, got Y" unless it equals `t`.
    Result<void> expect(const Tok& t);
    Result<void> expect(Tok::Kind k) { return expect(Tok::punct(k)); }
    // A string or a bracketed, non-empty list of strings.
    Result<std::vector<std::string>> string_list();
    // What string_list reads, as its tokens: the one Str, or the brackets
    // and everything between them (Str tokens and commas). Nothing is copied.
    Result<std::span<const Tok>> string_list_tokens();
    // string_list, each text read as a template.
    Result<Templates> template_list();
    // Takes the next token, which must be a Str; otherwise fails with
    // `message` followed by what was taken ("... got Some(Semi)").
    Result<std::string> string_arg(std::string_view message);
    // string_arg, the payload as a view of the token's.
    Result<std::string_view> string_view_arg(std::string_view message);
    // Succeeds when an earlier require named `capability`; `what` names the
    // construct in the message.
    Result<void> require_capability(std::string_view capability, std::string_view what) const;

    // --- Tests (conditions.cc) -----------------------------------------------

    Result<Test> test(unsigned depth);
    // A run of match-argument tags, stopping in front of any tag in `stop`.
    Result<std::pair<MatchArgs, AddressPart>> match_args_except(bool address_parts,
                                                                std::initializer_list<std::string_view> stop);
    Result<DateZone> zone_tag();

    // --- Commands (commands.cc) ------------------------------------------------

    Result<Action> command(unsigned depth);
    Result<std::vector<Action>> block(unsigned depth);
    Result<std::optional<std::vector<std::string>>> flags_tag();

private:
    Result<Test> body_test();
    Result<Test> date_test(bool current);
    Result<Test> list_test(unsigned depth, bool any);
    // The next token, a Str (else `message` and what was taken), as a
    // template; a literal one must also pass `check`.
    Result<vars::Template> checked_template(std::string_view message, Result<void> (*check)(std::string_view));
    Result<Action> require_command(unsigned depth);
    Result<Action> fileinto_command();
    Result<Action> redirect_command();
    Result<Action> flags_command(FlagOp op, std::string_view name);
    Result<Action> set_command();
    Result<Action> vacation_command();
    Result<Action> include_command();
    Result<Action> global_command();
    Result<Action> if_command(unsigned depth);

    std::span<const Tok> toks_;
    std::size_t pos_ = 0;
    bool seen_non_require_ = false;
    std::uint32_t required_ = 0;  // bit i: kCapabilities[i] was required
};

// Moves the error of a failed result into a failed result of another type.
template <class T>
std::unexpected<std::string> fail(Result<T>& r) {
    return std::unexpected(std::move(r.error()));
}

}  // namespace korvel::sieve
