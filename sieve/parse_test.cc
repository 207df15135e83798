// Scripts and their verdicts: parses, or the exact message of the first error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sieve/sieve.h"

namespace korvel::sieve {
namespace {

// Verdict that stands for a successful parse. verdict() returns this same string when parse
// succeeds, so each row states success or the exact failure text in one field, and a single string
// comparison decides it. A parser message with exactly this text would read as success. The angle
// brackets keep it apart from every message the rows below expect.
const std::string kOk = "<parses>";

// Reduces a parse to one comparable string: the sentinel on success, otherwise the parser's error
// message unchanged. Taking a string_view lets each row pass its std::string script without a
// copy. The view only has to live for this call, because the returned std::string is built before
// the function ends. Every row goes through here, so a change to how parse reports success or
// failure has to be mirrored in this one function.
std::string verdict(std::string_view script) {
    // Each call parses the whole script from its first byte. The result is used only through its
    // bool conversion and error().
    auto r = parse(script);
    // error() is read only on the failing branch. On success the shared sentinel is copied out
    // instead. For example, verdict("keep") gives "expected Semi, got None", while verdict("KEEP;
    // Stop;") gives "<parses>".
    return r ? kOk : r.error();
}

// Concatenates n copies of s, for building very long or deeply nested scripts. For example,
// repeat("ab", 3) is "ababab". The rows call it with n up to 100000, so with "not " the result is
// 400000 bytes. Appending to one std::string keeps the cost proportional to the output length.
std::string repeat(std::string_view s, int n) {
    // Starts empty, so an n of zero or below leaves the loop unentered and yields an empty string.
    std::string out;
    // Each pass appends all of s, copying its bytes into out, so s only needs to stay valid during
    // the call.
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// `n` nots around true, as the test of a top-level if.
std::string nots(int n) {
    // Builds an if whose test is n stacked nots around true, so only the nesting depth of the test
    // varies. For example, nots(2) is "if not not true {}". The trailing space after each not
    // keeps the words separate identifiers. The rows expect 63 nots to parse and 64 to be refused
    // with "test too deeply nested". They also expect 100000 to get that same refusal, so the deep
    // row checks for a verdict rather than a crash.
    return "if " + repeat("not ", n) + "true {}";
}
// `n` nested anyof lists around true.
std::string anyofs(int n) {
    // Builds n nested anyof lists with one true at the centre and n closing parentheses. The
    // brackets therefore always balance, and the only thing that can fail is depth. For example,
    // anyofs(2) is "if anyof(anyof(true)) {}". As with nots, the rows expect 63 to pass and 64 to
    // be refused, so both kinds of test nesting are refused at the same count.
    return "if " + repeat("anyof(", n) + "true" + repeat(")", n) + " {}";
}
// `n` nested ifs around a keep.
std::string ifs(int n) {
    // Builds n nested if blocks with a keep; in the innermost one. For example, ifs(2) is "if true
    // {if true {keep;}}". The rows expect 32 to parse and 33 to be refused with the same "test too
    // deeply nested" message as test nesting. With 31 outer ifs, the innermost test may hold one
    // not but not two, so block nesting and test nesting draw on one limit.
    return repeat("if true {", n) + "keep;" + repeat("}", n);
}

// One table row: the text that names the generated test, the script handed to parse, and the
// expected verdict. Because label becomes part of the test name, it must be non-empty, unique
// within its suite, and made only of letters, digits and underscores. Otherwise googletest rejects
// the names when it registers the suite.
struct Case {
    // Test name suffix; label_of passes it through unchanged.
    std::string label;
    // Bytes handed to parse as they are. The row that needs an embedded NUL builds its string with
    // an explicit length, because a plain literal converted to std::string would stop at the NUL.
    std::string script;
    std::string verdict;
};

// googletest finds this overload by argument-dependent lookup whenever it prints a parameter, as
// in test listings and failure reports. Printing only the label keeps that output to one short
// word per row. The script itself is shown only by the message streamed in the test body.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.label;
}

// The one fixture that every suite below instantiates. It adds nothing to TestWithParam, so each
// row runs independently and gets its Case through GetParam. Each instantiation prefix names a
// group, giving test names of the form Lexer/Verdict.Matches/empty.
class Verdict : public testing::TestWithParam<Case> {};

// The single check shared by all rows. It uses EXPECT_EQ, so a mismatch is recorded and the test
// body still runs to its end.
TEST_P(Verdict, Matches) {
    // GetParam returns a reference to the row the framework holds for this test, valid for the
    // whole body, so the possibly very long script is not copied here.
    const Case& c = GetParam();
    // The streamed script is evaluated only when the comparison fails. The report shows the
    // expected and actual verdicts, then the input that produced them. For the generated deep
    // scripts, that input is the whole generated text, up to hundreds of kilobytes.
    EXPECT_EQ(verdict(c.script), c.verdict) << "script: " << c.script;
}

// Name generator passed as the last argument of every instantiation. googletest calls it once per
// row and uses the returned text as the test name's suffix. Since the label is returned unchanged,
// it alone must satisfy the framework's naming rules. A duplicate within one suite makes
// registration fail instead of letting one row hide another.
std::string label_of(const testing::TestParamInfo<Case>& info) {
    // Copies the label out of the row and ignores info.index, so a name depends only on the row's
    // content, not on its position in the table.
    return info.param.label;
}

// --- Lexer ------------------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    Lexer, Verdict,
    testing::ValuesIn(std::vector<Case>{
        {"empty", "", kOk},
        {"only_blanks_and_comments", " \t\r\n# note\n/* block\n comment */\n", kOk},
        {"line_comment_without_final_lf", "keep;\n# last line", kOk},
        {"bracketed_comment_then_command", "/* x */keep;", kOk},
        {"shortest_bracketed_comment", "/**/keep;", kOk},
        {"slash_star_slash_is_open", "/*/ keep;", "unterminated bracketed comment"},
        {"comments_do_not_nest", "/* a /* b */ */ keep;", "unexpected character '*'"},
        {"slash_then_space", "keep; / keep;", "stray '/' (bracketed comments open with /*)"},
        {"lone_slash_at_end", "keep; /", "stray '/' (bracketed comments open with /*)"},
        {"unterminated_string", "redirect \"a@b", "unterminated string"},
        {"unterminated_escape", "redirect \"a@b\\", "unterminated escape"},
        {"escaped_quote_keeps_string_open", R"(redirect "a@b\";)", "unterminated string"},
        {"string_spans_lines", "redirect \"a\n@b\";", "redirect address contains a control character or space (0x0a)"},
        {"colon_then_space", "keep : flags;", "empty tagged argument"},
        {"colon_then_quote", "keep :\"x\";", "empty tagged argument"},
        {"colon_at_end", "keep :", "empty tagged argument"},
        {"identifiers_ignore_case", "KEEP; Stop;", kOk},
        {"vertical_tab", "keep;\v", R"(unexpected character '\u{b}')"},
        {"form_feed", "keep;\f", R"(unexpected character '\u{c}')"},
        {"no_break_space", "keep;\u00a0stop;", R"(unexpected character '\u{a0}')"},
        {"line_separator", "keep;\u2028", R"(unexpected character '\u{2028}')"},
        {"minus_sign", "if size :over -1 {}", "unexpected character '-'"},
        {"nul_byte", std::string("keep;\0", 6), R"(unexpected character '\0')"},
        {"backslash", "keep; \\", R"(unexpected character '\\')"},
        {"single_quote", "keep; '", R"(unexpected character '\'')"},
        {"non_ascii_letter_ends_identifier", "k\u00e9ep;", "unexpected character '\u00e9'"},
        {"emoji", "keep; \U0001F600", "unexpected character '\U0001F600'"},
        {"lexical_error_wins_over_earlier_parse_error", "keep\nstop;\nkeep;\n$", "unexpected character '$'"},
        {"number_then_letters", "if size :over 10kb {}", R"(expected LBrace, got Some(Ident("b")))"},
        {"one_suffix_only", "if size :over 1KK {}", R"(expected LBrace, got Some(Ident("k")))"},
        {"number_then_identifier", "if size :over 5x {}", R"(expected LBrace, got Some(Ident("x")))"},
        {"huge_number_saturates", "if size :over 99999999999999999999999999 {}", kOk},
        {"digits_then_identifier_keep_apart", "if size :over 2addflag {}",
         R"(expected LBrace, got Some(Ident("addflag")))"},
        {"identifier_swallows_digits", "addflag2;", "unknown command: addflag2"},
    }),
    label_of);

// --- Reading operations -------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    Reading, Verdict,
    testing::ValuesIn(std::vector<Case>{
        {"empty_list", "require [];", "expected string in list, got Some(RBracket)"},
        {"trailing_comma", R"(require ["body",];)", "expected string in list, got Some(RBracket)"},
        {"missing_comma", R"(require ["fileinto" "body"];)", R"(expected , or ] , got Some(Str("body")))"},
        {"list_cut_short", R"(require ["fileinto")", "expected , or ] , got None"},
        {"list_open_at_end", "require [", "expected string in list, got None"},
        {"number_instead_of_list", "require 1;", "expected string or list, got Some(Num(1))"},
        {"nothing_instead_of_list", "require", "expected string or list, got None"},
        {"number_in_list", "require [1];", "expected string in list, got Some(Num(1))"},
        {"whole_list_read_before_names_checked", R"(require ["copy", 1];)",
         "expected string in list, got Some(Num(1))"},
        {"semicolon_missing_at_end", R"(require "fileinto")", "expected Semi, got None"},
        {"every_capability",
         R"(require ["date", "body", "include", "fileinto", "vacation", "envelope", "redirect",
                 "variables", "imap4flags", "relational", "subaddress", "comparator-i;octet",
                 "comparator-i;ascii-casemap", "comparator-i;ascii-numeric"];)",
         kOk},
        {"capability_case_matters", R"(require ["fileinto", "FILEINTO"];)", "unsupported capability: FILEINTO"},
        {"unknown_capability", R"(require "copy";)", "unsupported capability: copy"},
        {"capability_from_another_require", "require \"body\";\nrequire \"fileinto\";\nfileinto \"x\";", kOk},
        {"other_capability_does_not_count", "require \"body\";\nfileinto \"x\";",
         "fileinto needs `require \"fileinto\";` (RFC 5228 §2.10.5)"},
        {"missing_capability_message", "fileinto \"x\";", "fileinto needs `require \"fileinto\";` (RFC 5228 §2.10.5)"},
    }),
    label_of);

// --- Tests and match arguments -----------------------------------------------

const std::string kAll =
    R"(require ["envelope", "variables", "imap4flags", "body", "date", "relational", "subaddress", "comparator-i;ascii-numeric"];
)";

// The kAll prefix requires every capability these tests use, so a row built on it reaches the
// check it targets instead of stopping at a missing require. Pairs of rows fix the order of
// checks. The same script gives "duplicate match type" with kAll but the :value require message
// without it, so the capability check comes first. The :count rows show that i;octet is refused
// with :count. A :count with no :comparator passes even when only "relational" is required.
INSTANTIATE_TEST_SUITE_P(
    Tests, Verdict,
    testing::ValuesIn(std::vector<Case>{
        {"header_contains", R"(if header :contains "subject" "x" {})", kOk},
        {"header_with_address_part", R"(if header :all "subject" "x" {})",
         ":all is an address part; it is only valid on address/envelope"},
        {"address_localpart", R"(if address :localpart "from" "x" {})", kOk},
        {"address_header_any_case", R"(if address ["FROM", "Resent-Reply-To", "delivered-to"] "x" {})", kOk},
        {"address_on_subject", R"(if address "subject" "x" {})",
         R"(address test on non-address header "subject" (RFC 5228 §5.1))"},
        {"address_names_first_offender_as_written", R"(if address ["to", "X-Foo", "Y"] "x" {})",
         R"(address test on non-address header "X-Foo" (RFC 5228 §5.1))"},
        {"user_needs_subaddress", R"(if address :user "from" "x" {})",
         ":user needs `require \"subaddress\";` (RFC 5228 §2.10.5)"},
        {"detail_with_subaddress", kAll + R"(if address :detail "to" "x" {})", kOk},
        {"duplicate_address_part", kAll + R"(if address :all :domain "to" "x" {})", "duplicate address part"},
        {"user_not_on_header", kAll + R"(if header :user "to" "x" {})",
         ":user is an address part; it is only valid on address/envelope"},
        {"envelope_needs_capability", R"(if envelope "from" "x" {})",
         "the envelope test needs `require \"envelope\";` (RFC 5228 §2.10.5)"},
        {"envelope_part_any_case", kAll + R"(if envelope :domain ["TO", "from"] "x" {})", kOk},
        {"envelope_unsupported_part", kAll + R"(if envelope "AUTH" "x" {})", "unsupported envelope part: auth"},
        {"duplicate_match_type", R"(if header :is :contains "subject" "x" {})", "duplicate match type"},
        {"value_needs_relational", R"(if header :value "gt" "subject" "x" {})",
         ":value needs `require \"relational\";` (RFC 5228 §2.10.5)"},
        {"count_needs_relational", R"(if header :count "gt" "subject" "x" {})",
         ":count needs `require \"relational\";` (RFC 5228 §2.10.5)"},
        {"relational_operator_lowercase_only", kAll + R"(if header :value "GT" "subject" "x" {})",
         R"("GT" is not a relational operator; expected gt, ge, lt, le, eq or ne (RFC 5231 §3))"},
        {"relational_operator_unquoted", kAll + R"(if header :value gt "subject" "x" {})",
         R"(:value needs a relational operator in quotes, got Some(Ident("gt")))"},
        {"match_type_then_value", kAll + R"(if header :is :value "gt" "subject" "x" {})", "duplicate match type"},
        {"value_require_before_duplicate", R"(if header :is :value "gt" "subject" "x" {})",
         ":value needs `require \"relational\";` (RFC 5228 §2.10.5)"},
        {"user_require_before_duplicate", R"(if address :all :user "to" "x" {})",
         ":user needs `require \"subaddress\";` (RFC 5228 §2.10.5)"},
        {"address_headers_checked_before_keys", R"(if address "subject" {})",
         R"(address test on non-address header "subject" (RFC 5228 §5.1))"},
        {"envelope_parts_checked_before_keys", kAll + R"(if envelope "auth" {})", "unsupported envelope part: auth"},
        {"count_comparator_checked_before_names", kAll + R"(if header :count "ge" :comparator "i;octet" 5 {})",
         R"(:count compares a number and needs :comparator "i;ascii-numeric" (RFC 5231 §5); ordering a count as text makes 10 come before 9)"},
        {"count_defaults_to_numeric", kAll + R"(if header :count "ge" "received" "3" {})", kOk},
        {"count_numeric_without_its_require", R"(require "relational"; if header :count "ge" "received" "3" {})", kOk},
        {"count_with_octet", kAll + R"(if header :count "ge" :comparator "i;octet" "to" "3" {})",
         R"(:count compares a number and needs :comparator "i;ascii-numeric" (RFC 5231 §5); ordering a count as text makes 10 come before 9)"},
        {"count_with_casemap", kAll + R"(if header :comparator "i;ascii-casemap" :count "lt" "to" "3" {})",
         R"(:count compares a number and needs :comparator "i;ascii-numeric" (RFC 5231 §5); ordering a count as text makes 10 come before 9)"},
        {"count_with_numeric", kAll + R"(if header :count "ne" :comparator "i;ascii-numeric" "to" "3" {})", kOk},
        {"contains_with_numeric", kAll + R"(if header :contains :comparator "i;ascii-numeric" "to" "3" {})",
         "i;ascii-numeric has no substring or pattern operation, so :contains and :matches are undefined under it (RFC "
         "4790 §9.1)"},
        {"matches_with_numeric", kAll + R"(if header :comparator "i;ascii-numeric" :matches "to" "3" {})",
         "i;ascii-numeric has no substring or pattern operation, so :contains and :matches are undefined under it (RFC "
         "4790 §9.1)"},
        {"numeric_needs_its_require", R"(if header :comparator "i;ascii-numeric" "to" "3" {})",
         ":comparator \"i;ascii-numeric\" needs `require \"comparator-i;ascii-numeric\";` (RFC 5228 §2.10.5)"},
        {"value_with_numeric", kAll + R"(if header :value "eq" :comparator "i;ascii-numeric" "x" "1" {})", kOk},
        {"comparator_name_case_matters", R"(if header :comparator "I;OCTET" "to" "x" {})",
         "unsupported comparator: I;OCTET"},
        {"duplicate_comparator_before_its_string", R"(if header :comparator "i;octet" :comparator 5 "to" "x" {})",
         "duplicate :comparator"},
        {"comparator_without_name", R"(if header :comparator 5 "to" "x" {})",
         ":comparator needs a name, got Some(Num(5))"},
        {"unknown_tag", R"(if header :regex "to" "x" {})", "unknown tagged argument :regex"},
        {"size_over_with_suffix", "if size :over 1M {}", kOk},
        {"size_quoted_number", R"(if size :over "1M" {})", R"(expected number, got Some(Str("1M")))"},
        {"size_without_tag", "if size 100 {}", "expected :over/:under, got Some(Num(100))"},
        {"size_at_end", "if size :under", "expected number, got None"},
        {"anyof_empty", "if anyof() {}", "expected test, got Some(RParen)"},
        {"anyof_without_comma", "if anyof(true false) {}", R"(expected , or ) , got Some(Ident("false")))"},
        {"allof_without_parens", "if allof true {}", R"(expected LParen, got Some(Ident("true")))"},
        {"not_not", "if not not true {}", kOk},
        {"mixed_lists", "if allof(true, not anyof(false, true), exists \"x\") {}", kOk},
        {"test_missing", "if {}", "expected test, got Some(LBrace)"},
        {"unknown_test", "if spam {}", "unknown test: spam"},
        {"unknown_test_lowercased", "if SPAM {}", "unknown test: spam"},
        {"exists_without_names", "if exists {}", "expected string or list, got Some(LBrace)"},
        {"nots_63", nots(63), kOk},
        {"nots_64", nots(64), "test too deeply nested"},
        {"anyofs_63", anyofs(63), kOk},
        {"anyofs_64", anyofs(64), "test too deeply nested"},
        {"far_too_deep", nots(100000), "test too deeply nested"},
        {"far_too_deep_lists", anyofs(100000), "test too deeply nested"},
        {"body_needs_capability", R"(if body "x" {})", "body needs `require \"body\";` (RFC 5228 §2.10.5)"},
        {"body_two_transforms", kAll + R"(if body :raw :text "x" {})", "duplicate body transform"},
        {"body_content", kAll + R"(if body :content "text/plain" :contains "x" {})", kOk},
        {"body_only_key", kAll + R"(if body "x" {})", kOk},
        {"body_match_run_after_transform", kAll + R"(if body :raw :contains :comparator "i;octet" "x" {})", kOk},
        {"body_match_run_split", kAll + R"(if body :contains :raw :comparator "i;octet" "x" {})",
         "duplicate match arguments"},
        {"body_address_part", kAll + R"(if body :localpart "x" {})",
         ":localpart is an address part; it is only valid on address/envelope"},
        {"date_needs_capability", R"(if date "date" "year" "2024" {})",
         "date needs `require \"date\";` (RFC 5228 §2.10.5)"},
        {"currentdate_needs_capability", R"(if currentdate "year" "2024" {})",
         "currentdate needs `require \"date\";` (RFC 5228 §2.10.5)"},
        {"date_year", kAll + R"(if date :is "date" "year" "2024" {})", kOk},
        {"date_part_any_case", kAll + R"(if date "date" "YEAR" "2024" {})", kOk},
        {"date_part_unknown", kAll + R"(if date "date" "Week" "1" {})", R"("week" is not a date part (RFC 5260 §4))"},
        {"date_zone", kAll + R"(if date :zone "+0100" "date" "hour" "9" {})", kOk},
        {"currentdate_originalzone", kAll + R"(if currentdate :originalzone "hour" "10" {})", kOk},
        {"zone_after_match_type", kAll + R"(if date :is :zone "+0100" "date" "hour" "9" {})",
         "unknown tagged argument :zone"},
        {"zone_not_a_string", kAll + R"(if date :zone 100 "date" "hour" "9" {})",
         R"(:zone needs an offset like "+0530", got Some(Num(100)))"},
        {"zone_without_sign", kAll + R"(if date :zone "0100" "date" "hour" "9" {})",
         R"("0100" has no sign; a time zone offset is +hhmm or -hhmm (RFC 5260 §4))"},
        {"date_without_header", kAll + R"(if date 5 "year" "x" {})", "date needs a header name, got Some(Num(5))"},
        {"date_without_part", kAll + R"(if date "date" {})", "expected a date part, got Some(LBrace)"},
        {"hasflag_needs_capability", R"(if hasflag "\\Seen" {})",
         "hasflag needs `require \"imap4flags\";` (RFC 5228 §2.10.5)"},
        {"hasflag_words_unchecked", kAll + R"(if hasflag :contains ["a%b", "\\Seen \\Seen"] {})", kOk},
        {"hasflag_no_variable_list", kAll + R"(if hasflag ["v"] ["\\Seen"] {})", "expected LBrace, got Some(LBracket)"},
        {"string_needs_variables", R"(if string "${1}" "x" {})",
         "string needs `require \"variables\";` (RFC 5228 §2.10.5)"},
        {"string_is", kAll + R"(if string :is "${1}" "x" {})", kOk},
    }),
    label_of);

// --- Templates (through the validators they switch on and off) ----------------

INSTANTIATE_TEST_SUITE_P(
    Templates, Verdict,
    testing::ValuesIn(std::vector<Case>{
        {"named_reference_skips_check", R"(redirect "${to} copy";)", kOk},
        {"dotted_reference", R"(redirect "${Foo.Bar}";)", kOk},
        {"match_reference", R"(redirect "${0}";)", kOk},
        {"two_digit_match_is_literal", R"(redirect "${10}";)", "redirect address is not local@domain"},
        {"leading_zero_is_literal", R"(redirect "${01}";)", "redirect address is not local@domain"},
        {"hyphen_is_literal", R"(redirect "${a-b}";)", "redirect address is not local@domain"},
        {"empty_braces_are_literal", R"(redirect "${}";)", "redirect address is not local@domain"},
        {"trailing_dot_is_literal", R"(redirect "${a.}";)", "redirect address is not local@domain"},
        {"digit_start_is_literal", R"(redirect "${1a}";)", "redirect address is not local@domain"},
        {"blank_inside_is_literal", R"(redirect "${ a}@x";)",
         "redirect address contains a control character or space (0x20)"},
        {"unclosed_is_literal", R"(redirect "${x";)", "redirect address is not local@domain"},
        {"non_ascii_name_is_literal", "redirect \"${\u00fc}\";", "redirect address is not local@domain"},
        {"dollar_digit_is_literal", R"(redirect "price $5";)",
         "redirect address contains a control character or space (0x20)"},
        {"double_dollar", R"(redirect "$${x}";)", kOk},
        {"reference_inside_failed_one", R"(redirect "${${x}}";)", kOk},
        {"literal_mailbox_checked", "require \"fileinto\"; fileinto \"${x\t\";",
         "mailbox name contains a control character (0x09)"},
        {"templated_mailbox_unchecked", "require \"fileinto\"; fileinto \"${x}\t\";", kOk},
        {"hyphen_mailbox_passes", R"(require "fileinto"; fileinto "${a-b}";)", kOk},
        {"templated_script_name_unchecked", R"(require "include"; include "${x}/a";)", kOk},
        {"match_mailbox_without_variables", R"(require "fileinto"; fileinto "${1}";)", kOk},
    }),
    label_of);

// --- Validators -----------------------------------------------------------------

const std::string kFlags = R"(require ["imap4flags", "fileinto", "include", "vacation", "date"];
)";

// Builds a list of flag words, each preceded by one space. For example, words(3, false) is " f0 f1
// f2". With repeat_last the final word reuses 0, so words(3, true) is " f0 f1 f0", holding two
// distinct words. The Validators rows use it at the flag-count boundary. There, 64 distinct words
// pass and 65 are refused with "too many flags: 65 (max 64)". Yet 65 words whose last repeats the
// first pass, so the count is taken over distinct flags.
std::string words(int n, bool repeat_last) {
    // Starts empty, so words(0, either) is an empty string.
    std::string out;
    // The conditional touches only the last index, so at most one word changes when repeat_last is
    // set. With n of one, the only word is already f0, so repeat_last changes nothing.
    // std::to_string gives plain decimal, so f10 follows f9 with no padding.
    for (int i = 0; i < n; ++i) out += " f" + std::to_string(repeat_last && i == n - 1 ? 0 : i);
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Validators, Verdict,
    testing::ValuesIn(std::vector<Case>{
        {"flag_keyword", kFlags + R"(keep :flags "$Label";)", kOk},
        {"flag_percent", kFlags + R"(keep :flags "a%b";)",
         R"(flag "a%b" contains '%', which IMAP cannot carry in an atom)"},
        {"flag_first_offender_in_order", kFlags + R"(addflag ["ok", "a*b", "c%d"];)",
         R"(flag "a*b" contains '*', which IMAP cannot carry in an atom)"},
        {"flag_quote", kFlags + R"(setflag "a\"b";)",
         R"(flag "a\"b" contains '"', which IMAP cannot carry in an atom)"},
        {"flag_control", kFlags + "removeflag \"a\x01\";",
         R"(flag "a\u{1}" contains '\u{1}', which IMAP cannot carry in an atom)"},
        {"flag_c1_control", kFlags + "setflag \"a\u0080\";",
         R"(flag "a\u{80}" contains '\u{80}', which IMAP cannot carry in an atom)"},
        {"flag_bracket_and_non_ascii", kFlags + "setflag [\"x]\", \"\u00e9t\u00e9\"];", kOk},
        {"flag_next_line_splits", kFlags + "setflag \"a\u0085b\";", kOk},
        {"flag_lone_backslash", kFlags + R"(setflag "\\";)", "a lone backslash is not a flag"},
        {"flags_64", kFlags + "setflag \"" + words(64, false) + "\";", kOk},
        {"flags_65", kFlags + "setflag \"" + words(65, false) + "\";", "too many flags: 65 (max 64)"},
        {"flags_65_with_repeat", kFlags + "setflag \"" + words(65, true) + "\";", kOk},
        {"flags_only_blanks", kFlags + R"(setflag "   ";)", kOk},
        {"mailbox_empty", kFlags + R"(fileinto "";)", "fileinto needs a non-empty mailbox"},
        {"mailbox_tab", kFlags + "fileinto \"a\tb\";", "mailbox name contains a control character (0x09)"},
        {"mailbox_del", kFlags + "fileinto \"a\x7f\";", "mailbox name contains a control character (0x7f)"},
        {"mailbox_c1_passes", kFlags + "fileinto \"a\u0085b\";", kOk},
        {"script_name_slash", kFlags + R"(include "a/b";)",
         "include script name contains '/', which cannot appear in a script name"},
        {"script_name_backslash", kFlags + R"(include "a\\b";)",
         R"(include script name contains '\\', which cannot appear in a script name)"},
        {"script_name_dots", kFlags + R"(include "..";)", kOk},
        {"script_name_empty", kFlags + R"(include "";)", "include needs a non-empty script name"},
        {"script_name_128", kFlags + "include \"" + std::string(128, 'a') + "\";", kOk},
        {"script_name_129", kFlags + "include \"" + std::string(129, 'a') + "\";", "include script name too long"},
        {"script_name_counts_bytes", kFlags + "include \"" + repeat("\u00e9", 65) + "\";",
         "include script name too long"},
        {"address_320", "redirect \"" + std::string(160, 'a') + "@" + std::string(159, 'b') + "\";", kOk},
        {"address_321", "redirect \"" + std::string(160, 'a') + "@" + std::string(160, 'b') + "\";",
         "redirect address too long"},
        {"address_counts_bytes", "redirect \"" + repeat("\u00f6", 160) + "@b\";", "redirect address too long"},
        {"address_empty", R"(redirect "";)", "redirect needs a non-empty address"},
        {"address_space_before_special", R"(redirect "a <b@c";)",
         "redirect address contains a control character or space (0x20)"},
        {"address_special_before_space", R"(redirect "<a b@c";)",
         "redirect address contains a control character or space (0x20)"},
        {"address_del", "redirect \"a\x7f@b\";", "redirect address contains a control character or space (0x7f)"},
        {"address_semicolon", R"(redirect "a;b@c";)", "redirect address contains ';'"},
        {"address_backslash", R"(redirect "a\\b@c";)", R"(redirect address contains '\\')"},
        {"address_trailing_at", R"(redirect "ab@";)", "redirect address is not local@domain"},
        {"address_leading_at", R"(redirect "@ab";)", "redirect address is not local@domain"},
        {"address_without_at", R"(redirect "ab";)", "redirect address is not local@domain"},
        {"address_two_ats", R"(redirect "a@b@c";)", kOk},
        {"address_non_ascii", "redirect \"j\u00f6rg@b\u00fccher.example\";", kOk},
        {"zone_plus", kFlags + R"(if currentdate :zone "+0530" "hour" "1" {})", kOk},
        {"zone_blanks_around", kFlags + R"(if currentdate :zone " -0800 " "hour" "1" {})", kOk},
        {"zone_three_digits", kFlags + R"(if currentdate :zone "+530" "hour" "1" {})",
         R"("+530" is not a time zone offset; expected +hhmm or -hhmm (RFC 5260 §4))"},
        {"zone_colon", kFlags + R"(if currentdate :zone "+05:30" "hour" "1" {})",
         R"("+05:30" is not a time zone offset; expected +hhmm or -hhmm (RFC 5260 §4))"},
        {"zone_hours_24", kFlags + R"(if currentdate :zone "+2400" "hour" "1" {})",
         R"("+2400" is not a valid time zone offset)"},
        {"zone_minutes_60", kFlags + R"(if currentdate :zone "-0060" "hour" "1" {})",
         R"("-0060" is not a valid time zone offset)"},
        {"zone_empty", kFlags + R"(if currentdate :zone "" "hour" "1" {})",
         R"("" has no sign; a time zone offset is +hhmm or -hhmm (RFC 5260 §4))"},
        {"zone_shown_trimmed", kFlags + R"(if currentdate :zone "  0100 " "hour" "1" {})",
         R"("0100" has no sign; a time zone offset is +hhmm or -hhmm (RFC 5260 §4))"},
    }),
    label_of);

// --- Commands -------------------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    Commands, Verdict,
    testing::ValuesIn(std::vector<Case>{
        {"require_after_command", "keep;\nrequire \"fileinto\";",
         "require must appear before any other command (RFC 5228 §3.2)"},
        {"require_in_block", "if true { require \"fileinto\"; }", "require is only allowed at the top level"},
        {"stop_discard_keep", "keep; discard; stop;", kOk},
        {"fileinto_with_require", R"(require "fileinto"; fileinto "INBOX.spam";)", kOk},
        {"fileinto_flags_need_imap4flags", R"(require "fileinto"; fileinto :flags "\\Seen" "x";)",
         ":flags needs `require \"imap4flags\";` (RFC 5228 §2.10.5)"},
        {"fileinto_flags_before_mailbox", R"(require ["fileinto", "imap4flags"]; fileinto :flags "\\Seen" "x";)", kOk},
        {"fileinto_flags_after_mailbox", R"(require ["fileinto", "imap4flags"]; fileinto "x" :flags "a";)",
         R"(expected Semi, got Some(Tag("flags")))"},
        {"fileinto_copy", R"(require "fileinto"; fileinto :copy "x";)",
         R"(fileinto needs a mailbox, got Some(Tag("copy")))"},
        {"fileinto_flags_checked_before_mailbox", R"(require ["fileinto", "imap4flags"]; fileinto :flags "a%b" 5;)",
         R"(flag "a%b" contains '%', which IMAP cannot carry in an atom)"},
        {"keep_flags_need_imap4flags", R"(keep :flags "\\Seen";)",
         ":flags needs `require \"imap4flags\";` (RFC 5228 §2.10.5)"},
        {"redirect_without_require", R"(redirect "a@b.example";)", kOk},
        {"redirect_without_address", "redirect;", "redirect needs an address, got Some(Semi)"},
        {"addflag_needs_imap4flags", R"(addflag "x";)", "addflag needs `require \"imap4flags\";` (RFC 5228 §2.10.5)"},
        {"removeflag_needs_imap4flags", R"(removeflag "x";)",
         "removeflag needs `require \"imap4flags\";` (RFC 5228 §2.10.5)"},
        {"set_needs_variables", R"(set "a" "b";)", "set needs `require \"variables\";` (RFC 5228 §2.10.5)"},
        {"set_lower_upper", R"(require "variables"; set :lower :upper "a" "b";)",
         "conflicting or duplicate set modifier :upper"},
        {"set_one_of_each_group", R"(require "variables"; set :lower :lowerfirst :quotewildcard :length "a" "b";)",
         kOk},
        {"set_repeated_modifier", R"(require "variables"; set :lower :lower "a" "b";)",
         "conflicting or duplicate set modifier :lower"},
        {"set_first_group", R"(require "variables"; set :upperfirst :lowerfirst "a" "b";)",
         "conflicting or duplicate set modifier :lowerfirst"},
        {"set_unknown_modifier", R"(require "variables"; set :encodeurl "a" "b";)", "unknown set modifier :encodeurl"},
        {"set_bad_name", R"(require "variables"; set "1x" "b";)", R"("1x" is not a valid variable name (RFC 5229 §3))"},
        {"set_without_value", R"(require "variables"; set "a";)", "set needs a value, got Some(Semi)"},
        {"set_without_name", R"(require "variables"; set;)", "set needs a variable name, got Some(Semi)"},
        {"set_name_checked_before_value", R"(require "variables"; set "1x";)",
         R"("1x" is not a valid variable name (RFC 5229 §3))"},
        {"vacation_needs_capability", R"(vacation "away";)",
         "vacation needs `require \"vacation\";` (RFC 5228 §2.10.5)"},
        {"vacation_days_zero", R"(require "vacation"; vacation :days 0 "away";)", kOk},
        {"vacation_days_quoted", R"(require "vacation"; vacation :days "3" "away";)",
         R"(:days needs a number, got Some(Str("3")))"},
        {"vacation_reason_8192", "require \"vacation\"; vacation \"" + std::string(8192, 'x') + "\";", kOk},
        {"vacation_reason_8193", "require \"vacation\"; vacation \"" + std::string(8193, 'x') + "\";",
         "vacation reason is longer than 8192 bytes"},
        {"vacation_reason_blank", "require \"vacation\"; vacation \" \n\r\n \";", "vacation needs a non-empty reason"},
        {"vacation_blank_before_length", "require \"vacation\"; vacation \"" + std::string(8193, ' ') + "\";",
         "vacation needs a non-empty reason"},
        {"vacation_reason_counts_bytes", "require \"vacation\"; vacation \"" + repeat("\u00e9", 4097) + "\";",
         "vacation reason is longer than 8192 bytes"},
        {"vacation_reason_unicode_blank", "require \"vacation\"; vacation \"\u00a0\u3000\";",
         "vacation needs a non-empty reason"},
        {"vacation_reason_zero_width_is_text", "require \"vacation\"; vacation \"\u200b\";", kOk},
        {"vacation_unsupported_tag", R"(require "vacation"; vacation :handle "h" "away";)",
         ":handle is not supported on vacation (supported: :days :subject :from :addresses)"},
        {"vacation_tag_after_reason", R"(require "vacation"; vacation "away" :days 3;)",
         R"(expected Semi, got Some(Tag("days")))"},
        {"vacation_empty_from", R"(require "vacation"; vacation :from "" "away";)",
         "redirect needs a non-empty address"},
        {"vacation_bad_address", R"(require "vacation"; vacation :addresses ["a@b", "c"] "away";)",
         "redirect address is not local@domain"},
        {"vacation_from_checked_at_once", R"(require "vacation"; vacation :from "x" :handle "r";)",
         "redirect address is not local@domain"},
        {"vacation_templated_from_still_checked", R"(require "vacation"; vacation :from "${x}" "away";)",
         "redirect address is not local@domain"},
        {"vacation_without_reason", R"(require "vacation"; vacation;)",
         "vacation needs a reason string, got Some(Semi)"},
        {"vacation_at_end", R"(require "vacation"; vacation)", "vacation needs a reason string, got None"},
        {"vacation_subject_number", R"(require "vacation"; vacation :subject 5 "away";)",
         ":subject needs a string, got Some(Num(5))"},
        {"vacation_from_number", R"(require "vacation"; vacation :from 5 "away";)",
         ":from needs an address, got Some(Num(5))"},
        {"include_needs_capability", R"(include "x";)", "include needs `require \"include\";` (RFC 5228 §2.10.5)"},
        {"include_all_tags", R"(require "include"; include :global :personal :once :optional "x";)", kOk},
        {"include_unknown_tag", R"(require "include"; include :every "x";)", "unknown include tag :every"},
        {"include_without_name", R"(require "include"; include :once;)", "include needs a script name, got Some(Semi)"},
        {"include_name_checked_before_semicolon", R"(require "include"; include "a/b")",
         "include script name contains '/', which cannot appear in a script name"},
        {"return_needs_include", "return;", "return needs `require \"include\";` (RFC 5228 §2.10.5)"},
        {"return_with_include", R"(require "include"; return;)", kOk},
        {"global_needs_include", R"(global "a";)", "global needs `require \"include\";` (RFC 5228 §2.10.5)"},
        {"global_with_include_only", R"(require "include"; global ["a", "B.c"];)", kOk},
        {"global_two_strings", R"(require "include"; global "a" "b";)", R"(expected Semi, got Some(Str("b")))"},
        {"global_names_checked_before_semicolon", R"(require "include"; global "1x" "b";)",
         R"("1x" is not a valid variable name (RFC 5229 §3))"},
        {"global_bad_name", R"(require "include"; global ["a", "a..b"];)",
         R"("a..b" is not a valid variable name (RFC 5229 §3))"},
        {"if_elsif_else", "if false {} elsif true {} else {}", kOk},
        {"second_else", "if false {} else {} else {}", "else without a matching if (RFC 5228 §3.1)"},
        {"lone_elsif", "elsif true {}", "elsif without a matching if (RFC 5228 §3.1)"},
        {"elsif_at_end", "if true {} elsif", "expected test, got None"},
        {"block_left_open", "if true { keep;", "unterminated block"},
        {"block_missing", "if true keep;", R"(expected LBrace, got Some(Ident("keep")))"},
        {"stray_closing_brace", "if true {} }", "expected command, got Some(RBrace)"},
        {"command_not_an_identifier", R"("keep";)", R"(expected command, got Some(Str("keep")))"},
        {"unknown_command", "Reject;", "unknown command: reject"},
        {"keep_at_end", "keep", "expected Semi, got None"},
        {"ifs_32", ifs(32), kOk},
        {"ifs_33", ifs(33), "test too deeply nested"},
        {"innermost_if_allows_one_not", repeat("if true {", 31) + "if not true {}" + repeat("}", 31), kOk},
        {"innermost_if_refuses_two_nots", repeat("if true {", 31) + "if not not true {}" + repeat("}", 31),
         "test too deeply nested"},
        {"far_too_many_ifs", ifs(100000), "test too deeply nested"},
    }),
    label_of);

// --- Representative scripts -----------------------------------------------------

INSTANTIATE_TEST_SUITE_P(Whole, Verdict,
                         testing::ValuesIn(std::vector<Case>{
                             {"every_command_test_and_extension", R"SIEVE(
# Every command, test and extension the parser knows.
require ["date", "body", "include", "fileinto", "vacation", "envelope", "redirect",
         "variables", "imap4flags", "relational", "subaddress", "comparator-i;octet",
         "comparator-i;ascii-casemap", "comparator-i;ascii-numeric"];
global ["team", "Mail.From_2"];
set :lower :upperfirst "who" "${1}";
/* tests */
if anyof (header :contains ["Subject", "X-Spam"] ["viagra", "${team}"],
          address :domain :is ["from", "sender"] "example.com",
          envelope :user "to" "postmaster",
          exists "X-List-Id",
          not size :under 10K,
          allof (body :raw :matches "*unsubscribe*", body :content ["text/plain"] "x"),
          date :zone "-0800" :value "ge" "date" "hour" "17",
          currentdate :originalzone :count "lt" "weekday" "5",
          hasflag :is ["\\Seen \\Flagged"],
          string :matches "${who}" "*admin*",
          header :comparator "i;octet" :is "x" "y",
          header :value "eq" :comparator "i;ascii-numeric" "X-Priority" "1",
          true, false) {
  fileinto :flags ["\\Seen", "$Label1"] "INBOX.${1}";
  setflag "\\Flagged";
  addflag ["$Work", "\\Answered"];
  removeflag "\\Draft";
  keep :flags "\\Seen";
  stop;
} elsif size :over 10M {
  redirect "archive@example.com";
  discard;
} else {
  vacation :days 3 :subject "Away" :from "me@example.com"
           :addresses ["me@example.com", "alias@example.com"] "I am away.";
  include :personal :once :optional "common";
  include :global "shared-${team}";
  return;
}
)SIEVE",
                              kOk},
                         }),
                         label_of);

}  // namespace
}  // namespace korvel::sieve
