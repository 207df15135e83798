// Sieve tests, the conditions of if and elsif, with their match arguments.
#include <algorithm>
#include <array>

#include "sieve/parser.h"
#include "sieve/validate.h"
#include "text/quote.h"
#include "text/unicode.h"

namespace korvel::sieve {

namespace {

// The headers an address test may name, compared ASCII-lowercased.
constexpr std::array<std::string_view, 14> kAddressHeaders = {
    "to",        "cc",         "bcc",         "from",          "sender",          "reply-to",    "resent-to",
    "resent-cc", "resent-bcc", "resent-from", "resent-sender", "resent-reply-to", "return-path", "delivered-to",
};

// A date part's index in this array is the DatePart::Kind that DatePart::parse returns through a
// static_cast, so the order here must follow the order of the Kind enumerators.
constexpr std::array<std::string_view, 13> kDateParts = {
    "year", "month", "day", "date", "julian", "hour", "minute", "second", "time", "iso8601", "std11", "zone", "weekday",
};

// Operator names for :value and :count are matched exactly against the quoted argument, with no
// lowercasing, so "GT" fails while "gt" yields Relation::Gt.
constexpr std::array<std::pair<std::string_view, Relation>, 6> kRelations = {{
    {"gt", Relation::Gt},
    {"ge", Relation::Ge},
    {"lt", Relation::Lt},
    {"le", Relation::Le},
    {"eq", Relation::Eq},
    {"ne", Relation::Ne},
}};

// Linear search for s in any range of elements comparable with string_view. It serves both the
// fixed tables above and the initializer_list of stop tags.
template <class Range>
bool contains(const Range& r, std::string_view s) {
    return std::find(std::begin(r), std::end(r), s) != std::end(r);
}

// The match arguments seen in one run, before the gaps are filled.
struct Given {
    // Each field stays empty until its tag is seen. match_args_except rejects a second tag for a
    // field that is already set, so each field is set at most once per run.
    std::optional<MatchType> match_type;
    std::optional<Relation> relation;
    std::optional<Comparator> comparator;
    std::optional<AddressPart> part;
};

// Resolves defaults and rejects bad combinations only after the whole run is read, so tag order
// never changes the verdict. With no tags the result is :is, i;ascii-casemap and All. :count alone
// gives i;ascii-numeric. :count with i;octet fails, and so does :contains with i;ascii-numeric.
// Without address_parts the part is always All.
Result<std::pair<MatchArgs, AddressPart>> fill(const Given& g, bool address_parts) {
    MatchArgs args;
    args.relation = g.relation;
    if (g.match_type == MatchType::Count) {
        args.match_type = MatchType::Count;
        if (g.comparator && *g.comparator != Comparator::AsciiNumeric) {
            return std::unexpected(
                ":count compares a number and needs :comparator \"i;ascii-numeric\" (RFC 5231 §5); "
                "ordering a count as text makes 10 come before 9");
        }
        // Forced whether or not a comparator was named, since an explicit i;ascii-numeric has
        // already passed the check above.
        args.comparator = Comparator::AsciiNumeric;
    } else {
        args.match_type = g.match_type.value_or(MatchType::Is);
        args.comparator = g.comparator.value_or(Comparator::AsciiCasemap);
        // Tested against the comparator actually given, not the default; the default
        // i;ascii-casemap could not trip it anyway. :is and :value stay valid under
        // i;ascii-numeric.
        if ((args.match_type == MatchType::Contains || args.match_type == MatchType::Matches) &&
            g.comparator == Comparator::AsciiNumeric) {
            return std::unexpected(
                "i;ascii-numeric has no substring or pattern operation, so :contains and :matches are "
                "undefined under it (RFC 4790 §9.1)");
        }
    }
    const AddressPart part = address_parts ? g.part.value_or(AddressPart::All) : AddressPart::All;
    return std::pair{args, part};
}

}  // namespace

// Lowercases the name and returns the entry of kDateParts equal to it, so "Julian" becomes the
// Kind at index 4. An unknown name fails with its lowered form quoted.
Result<DatePart> DatePart::parse(std::string_view text) {
    const std::string lower = text::lower_ascii(text);
    for (std::size_t i = 0; i < kDateParts.size(); ++i) {
        if (kDateParts[i] == lower) return DatePart{static_cast<Kind>(i)};
    }
    return std::unexpected(text::debug_quote(lower) + " is not a date part (RFC 5260 §4)");
}

// Consumes tagged arguments until the next token is not a tag or is one of the stop tags, which is
// left in place for the caller, then fills defaults through fill. Any other tag, a duplicate, or a
// tag whose capability was not required fails. Tag names arrive lowercased from the lexer, so only
// lowercase spellings are compared here.
Result<std::pair<MatchArgs, AddressPart>> Parser::match_args_except(bool address_parts,
                                                                    std::initializer_list<std::string_view> stop) {
    Given g;
    while (peek_is(Tok::Kind::Tag)) {
        const std::string_view name = peek()->text;  // tokens never move during a parse
        if (contains(stop, name)) break;
        // The tag is consumed before its argument is read, so string_view_arg sees the operator or
        // comparator name next.
        ++pos_;

        if (name == "is" || name == "contains" || name == "matches") {
            // One slot covers all five match types, so :is after :count counts as a duplicate too.
            if (g.match_type) return std::unexpected("duplicate match type");
            g.match_type = name == "is" ? MatchType::Is : name == "contains" ? MatchType::Contains : MatchType::Matches;
        } else if (name == "value" || name == "count") {
            // The capability check comes before the duplicate check, so a script lacking require
            // "relational" reports that first.
            if (auto r = require_capability("relational", std::string(":").append(name)); !r) return fail(r);
            if (g.match_type) return std::unexpected("duplicate match type");
            auto op = string_view_arg(std::string(":").append(name) + " needs a relational operator in quotes, got ");
            if (!op) return fail(op);
            const auto rel =
                std::find_if(kRelations.begin(), kRelations.end(), [&](const auto& r) { return r.first == *op; });
            if (rel == kRelations.end()) {
                return std::unexpected(text::debug_quote(*op) +
                                       " is not a relational operator; expected gt, ge, lt, le, eq or ne "
                                       "(RFC 5231 §3)");
            }
            g.match_type = name == "value" ? MatchType::Value : MatchType::Count;
            g.relation = rel->second;
        } else if (name == "comparator") {
            if (g.comparator) return std::unexpected("duplicate :comparator");
            auto cmp = string_view_arg(":comparator needs a name, got ");
            if (!cmp) return fail(cmp);
            // Comparator names are compared case-sensitively; only i;ascii-numeric needs a
            // required capability.
            if (*cmp == "i;octet") {
                g.comparator = Comparator::Octet;
            } else if (*cmp == "i;ascii-casemap") {
                g.comparator = Comparator::AsciiCasemap;
            } else if (*cmp == "i;ascii-numeric") {
                auto r = require_capability("comparator-i;ascii-numeric", ":comparator \"i;ascii-numeric\"");
                if (!r) return fail(r);
                g.comparator = Comparator::AsciiNumeric;
            } else {
                return std::unexpected(std::string("unsupported comparator: ").append(*cmp));
            }
        } else if (name == "all" || name == "localpart" || name == "domain" || name == "user" || name == "detail") {
            // header, string, hasflag, body and the date tests pass address_parts as false, so on
            // those tests these tags fail rather than being ignored.
            if (!address_parts) {
                return std::unexpected(std::string(":").append(name) +
                                       " is an address part; it is only valid on address/envelope");
            }
            if (name == "user" || name == "detail") {
                if (auto r = require_capability("subaddress", std::string(":").append(name)); !r) return fail(r);
            }
            if (g.part) return std::unexpected("duplicate address part");
            g.part = name == "all"         ? AddressPart::All
                     : name == "localpart" ? AddressPart::LocalPart
                     : name == "domain"    ? AddressPart::Domain
                     : name == "user"      ? AddressPart::User
                                           : AddressPart::Detail;
        } else {
            return std::unexpected(std::string("unknown tagged argument :").append(name));
        }
    }
    // Combination checks run here, once the run is complete. For example, :comparator
    // "i;ascii-numeric" :contains and the reverse order fail alike.
    return fill(g, address_parts);
}

// Reads at most one of :zone or :originalzone and defaults to Local. It runs before
// match_args_except, which treats both tags as unknown, so the zone tag must come first and a
// second zone tag fails there.
Result<DateZone> Parser::zone_tag() {
    if (const Tok* t = peek(); t != nullptr && t->is_tag("zone")) {
        ++pos_;
        auto text = string_view_arg(":zone needs an offset like \"+0530\", got ");
        if (!text) return fail(text);
        auto seconds = parse_zone_offset(*text);
        if (!seconds) return fail(seconds);
        return DateZone{DateZone::Offset{*seconds}};
    }
    if (const Tok* t = peek(); t != nullptr && t->is_tag("originalzone")) {
        ++pos_;
        return DateZone{DateZone::OriginalZone{}};
    }
    return DateZone{DateZone::Local{}};
}

// Recursive descent on one test: the first token must be an identifier naming the test, then each
// branch reads that test's arguments in their fixed order. not, anyof and allof recurse with depth
// + 1, and past kMaxTestDepth parsing fails before any token is taken.
Result<Test> Parser::test(unsigned depth) {
    if (depth > kMaxTestDepth) return std::unexpected("test too deeply nested");
    const Tok* t = next();
    if (t == nullptr || !t->is(Tok::Kind::Ident)) {
        return std::unexpected("expected test, got " + render_taken(t));
    }
    const std::string_view name = t->text;

    if (name == "true") return Test{Test::True{}};
    if (name == "false") return Test{Test::False{}};
    if (name == "not") {
        auto inner = test(depth + 1);
        if (!inner) return fail(inner);
        return Test{Test::Not{std::make_unique<Test>(std::move(*inner))}};
    }
    if (name == "anyof" || name == "allof") return list_test(depth, name == "anyof");
    if (name == "size") {
        // size takes exactly :over or :under and then one number, with no match arguments. The
        // number already carries any K, M or G suffix, which the lexer has applied.
        const Tok* which = next();
        if (which == nullptr || !(which->is_tag("over") || which->is_tag("under"))) {
            return std::unexpected("expected :over/:under, got " + render_taken(which));
        }
        const Tok* limit = next();
        if (limit == nullptr || !limit->is(Tok::Kind::Num)) {
            return std::unexpected("expected number, got " + render_taken(limit));
        }
        // Tag text is lowercased, so :OVER reaches this check as over.
        if (which->text == "over") return Test{Test::SizeOver{limit->num}};
        return Test{Test::SizeUnder{limit->num}};
    }
    if (name == "exists") {
        auto names = string_list();
        if (!names) return fail(names);
        return Test{Test::Exists{std::move(*names)}};
    }
    if (name == "header") {
        // header takes no address parts, so the part in args->second is always All and is dropped.
        auto args = match_args_except(false, {});
        if (!args) return fail(args);
        auto names = string_list();
        if (!names) return fail(names);
        auto keys = template_list();
        if (!keys) return fail(keys);
        return Test{Test::Header{std::move(*names), std::move(*keys), args->first}};
    }
    if (name == "address") {
        auto args = match_args_except(true, {});
        if (!args) return fail(args);
        auto headers = string_list();
        if (!headers) return fail(headers);
        // Header names are lowercased and compared against kAddressHeaders; a single non-address
        // name such as "Subject" fails the whole test.
        for (const std::string& h : *headers) {
            if (!contains(kAddressHeaders, text::lower_ascii(h))) {
                return std::unexpected("address test on non-address header " + text::debug_quote(h) +
                                       " (RFC 5228 §5.1)");
            }
        }
        auto keys = template_list();
        if (!keys) return fail(keys);
        return Test{Test::Address{std::move(*headers), std::move(*keys), args->first, args->second}};
    }
    if (name == "envelope") {
        // The capability is checked before any argument is read.
        if (auto r = require_capability("envelope", "the envelope test"); !r) return fail(r);
        auto args = match_args_except(true, {});
        if (!args) return fail(args);
        auto list = string_list();
        if (!list) return fail(list);
        std::vector<EnvelopePart> parts;
        for (const std::string& p : *list) {
            // Envelope parts are matched case-insensitively. Only from and to are accepted, and
            // the error shows the lowered name.
            const std::string lower = text::lower_ascii(p);
            if (lower == "from") {
                parts.push_back(EnvelopePart::From);
            } else if (lower == "to") {
                parts.push_back(EnvelopePart::To);
            } else {
                return std::unexpected("unsupported envelope part: " + lower);
            }
        }
        auto keys = template_list();
        if (!keys) return fail(keys);
        return Test{Test::Envelope{std::move(parts), std::move(*keys), args->first, args->second}};
    }
    if (name == "string") {
        if (auto r = require_capability("variables", "string"); !r) return fail(r);
        auto args = match_args_except(false, {});
        if (!args) return fail(args);
        auto sources = template_list();
        if (!sources) return fail(sources);
        auto keys = template_list();
        if (!keys) return fail(keys);
        return Test{Test::String{std::move(*sources), std::move(*keys), args->first}};
    }
    if (name == "hasflag") {
        if (auto r = require_capability("imap4flags", "hasflag"); !r) return fail(r);
        auto args = match_args_except(false, {});
        if (!args) return fail(args);
        auto list = string_list_tokens();
        if (!list) return fail(list);
        // The keys are the words split_flag_keys returns from the list tokens, each parsed as a
        // template; only this one list is read.
        const std::vector<std::string> words = split_flag_keys(*list);
        Templates keys;
        keys.reserve(words.size());
        for (const std::string& word : words) keys.push_back(vars::Template::parse(word));
        return Test{Test::HasFlag{std::move(keys), args->first}};
    }
    if (name == "body") return body_test();
    if (name == "date") return date_test(false);
    if (name == "currentdate") return date_test(true);
    return std::unexpected(std::string("unknown test: ").append(name));
}

// Needs a parenthesised, comma-separated list of at least one test. "()" fails in the inner test
// call, which finds RParen, and a trailing comma fails the same way.
Result<Test> Parser::list_test(unsigned depth, bool any) {
    if (auto r = expect(Tok::Kind::LParen); !r) return fail(r);
    std::vector<Test> tests;
    for (;;) {
        auto sub = test(depth + 1);
        if (!sub) return fail(sub);
        tests.push_back(std::move(*sub));
        // After each test the separator decides: a comma reads another test, a closing parenthesis
        // ends the list, and anything else, including end of input, fails.
        const Tok* sep = next();
        if (sep != nullptr && sep->is(Tok::Kind::Comma)) continue;
        if (sep != nullptr && sep->is(Tok::Kind::RParen)) break;
        return std::unexpected("expected , or ) , got " + render_taken(sep));
    }
    if (any) return Test{Test::AnyOf{std::move(tests)}};
    return Test{Test::AllOf{std::move(tests)}};
}

// body [COMPARATOR] [MATCH-TYPE] [:raw / :content <types> / :text] <keys>:
// the match tags form one run, before or after the transform.
Result<Test> Parser::body_test() {
    // Transform tags and a match run alternate in this loop, because match_args_except stops at
    // raw, text and content and returns here. A second run is rejected, so `:is :raw :comparator
    // "i;octet"` fails as duplicate match arguments, while `:is :comparator "i;octet" :raw`
    // parses.
    if (auto r = require_capability("body", "body"); !r) return fail(r);
    std::optional<BodyTransform> transform;
    std::optional<MatchArgs> args;
    while (peek_is(Tok::Kind::Tag)) {
        const std::string_view name = peek()->text;
        if (name == "raw" || name == "text" || name == "content") {
            ++pos_;
            if (transform) return std::unexpected("duplicate body transform");
            if (name == "content") {
                // The list after :content is read as part of the transform, before the loop looks
                // at the next tag.
                auto types = string_list();
                if (!types) return fail(types);
                transform = BodyTransform{BodyTransform::Content{std::move(*types)}};
            } else if (name == "raw") {
                transform = BodyTransform{BodyTransform::Raw{}};
            } else {
                transform = BodyTransform{BodyTransform::Text{}};
            }
        } else {
            if (args) return std::unexpected("duplicate match arguments");
            auto run = match_args_except(false, {"raw", "text", "content"});
            if (!run) return fail(run);
            args = run->first;
        }
    }
    auto keys = template_list();
    if (!keys) return fail(keys);
    // Missing parts take the default-constructed BodyTransform and MatchArgs; these are not passed
    // through fill.
    return Test{Test::Body{transform.value_or(BodyTransform{}), std::move(*keys), args.value_or(MatchArgs{})}};
}

// date [:zone <offset> / :originalzone] [match args] <header> <date-part> <keys>
// currentdate [:zone <offset> / :originalzone] [match args] <date-part> <keys>
Result<Test> Parser::date_test(bool current) {
    const std::string_view name = current ? "currentdate" : "date";
    // Both date tests share this order: capability, zone tag, match arguments, header name (date
    // only), date part, keys.
    if (auto r = require_capability("date", name); !r) return fail(r);
    auto zone = zone_tag();
    if (!zone) return fail(zone);
    auto args = match_args_except(false, {});
    if (!args) return fail(args);
    std::string header;
    if (!current) {
        auto h = string_arg("date needs a header name, got ");
        if (!h) return fail(h);
        header = std::move(*h);
    }
    auto part_name = string_view_arg("expected a date part, got ");
    if (!part_name) return fail(part_name);
    // The date part is checked here, so an unknown name fails before the keys are read.
    auto part = DatePart::parse(*part_name);
    if (!part) return fail(part);
    auto keys = template_list();
    if (!keys) return fail(keys);
    if (current) return Test{Test::CurrentDate{*zone, *part, std::move(*keys), args->first}};
    return Test{Test::Date{*zone, std::move(header), *part, std::move(*keys), args->first}};
}

}  // namespace korvel::sieve
