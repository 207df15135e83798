// What a successful parse builds: the values the server acts on.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sieve/sieve.h"

namespace korvel::sieve {
namespace {

// On failure this records a non-fatal error with the source and message, then returns an empty
// Script so the test keeps running. Later checks then fail against the empty tree.
Script parse_ok(std::string_view source) {
    auto r = parse(source);
    if (!r) {
        ADD_FAILURE() << source << "\n -> " << r.error();
        return {};
    }
    return std::move(*r);
}

// The single action after the require line(s), or the first one.
template <class T>
const T& last_action(const Script& s) {
    // A static default lets mismatched callers still get a valid reference while the failure is
    // reported. The action checked is always the last one, which skips any leading require
    // commands.
    static const T empty{};
    if (s.actions.empty() || !std::holds_alternative<T>(s.actions.back().v)) {
        ADD_FAILURE() << "last action has another type";
        return empty;
    }
    return std::get<T>(s.actions.back().v);
}

// The test of the first branch of the last action, an if.
const Test& if_test(const Script& s) {
    // A True test stands in when the if has no branches, so callers always get a reference.
    static const Test empty{sieve::Test::True{}};
    const auto& cond = last_action<Action::If>(s);
    if (cond.branches.empty()) return empty;
    return cond.branches[0].first;
}

template <class T>
const T& as(const Test& t) {
    // Like the fallback in `last_action`, a default-constructed T keeps the caller working after a
    // reported mismatch.
    static const T empty{};
    if (!std::holds_alternative<T>(t.v)) {
        ADD_FAILURE() << "test has another type";
        return empty;
    }
    return std::get<T>(t.v);
}

// Only ${digit} references count, and only in the places listed here. These are fileinto,
// redirect, set's value, and header, address, envelope, string, hasflag, body and currentdate
// keys. Named variables and ${10} do not count, nor do include, vacation, exists or header-name
// positions.
TEST(Tree, UsesMatchVarsLooksAtTheRightPlaces) {
    struct Case {
        std::string script;
        bool uses;
    };
    const std::vector<Case> cases = {
        {"", false},
        {"# comments only\n/* and this */", false},
        {R"(require "fileinto"; fileinto "${1}";)", true},
        {R"(require "fileinto"; fileinto "${x}";)", false},
        {R"(require "fileinto"; if true {} else { fileinto "${2}"; })", true},
        {R"(require "fileinto"; if true { if false {} elsif true { fileinto "x${0}"; } })", true},
        {R"(redirect "${1}";)", true},
        {R"(require "variables"; set "a" "${1}";)", true},
        {R"(require "variables"; set "a" "${10}";)", false},
        {R"(require "include"; include "${1}";)", false},
        {R"(require "vacation"; vacation :subject "${1}" :from "${1}@x" "r ${1}";)", false},
        {R"(if header :is "x" "${1}" {})", true},
        {R"(if not anyof(false, header "x" "${3}") {})", true},
        {R"(if allof(true, address "to" "${4}") {})", true},
        {R"(require "envelope"; if envelope "to" "${1}" {})", true},
        {R"(require "variables"; if string "${1}" "x" {})", true},
        {R"(require "variables"; if string "x" "${1}" {})", true},
        {R"(require "imap4flags"; if hasflag "${1}" {})", true},
        {R"(require "body"; if body "${5}" {})", true},
        {R"(require "date"; if currentdate "year" "${1}" {})", true},
        {R"(if exists "${1}" {})", false},
        {R"(if header "${1}" "x" {})", false},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_ok(c.script).uses_match_vars, c.uses) << c.script;
}

// A missing :days gives 7. Zero and anything above 4294967295 become 1. "4G" is 4 × 1073741824 =
// 4294967296, one above the limit. The 20-digit number saturates at 2^64 - 1 in the lexer, which
// is also above it.
TEST(Tree, VacationDefaultsAndDays) {
    const auto script = parse_ok(R"(require "vacation"; vacation "Away.";)");
    const auto& v = last_action<Vacation>(script);
    EXPECT_EQ(v.reason, "Away.");
    EXPECT_EQ(v.days, 7u);
    EXPECT_FALSE(v.subject.has_value());
    EXPECT_FALSE(v.from.has_value());
    EXPECT_TRUE(v.addresses.empty());

    struct Case {
        std::string days;
        std::uint32_t expected;
    };
    const std::vector<Case> cases = {
        {"0", 1},
        {"1", 1},
        {"30", 30},
        {"4294967295", 4294967295u},
        {"4294967296", 1},
        {"4G", 1},
        {"99999999999999999999", 1},
    };
    for (const Case& c : cases) {
        const auto s = parse_ok("require \"vacation\"; vacation :days " + c.days + " \"r\";");
        EXPECT_EQ(last_action<Vacation>(s).days, c.expected) << c.days;
    }
}

// A repeated :subject replaces the earlier one, while repeated :addresses values accumulate in
// order.
TEST(Tree, VacationRepeatedTags) {
    const auto s = parse_ok(R"(require "vacation";
      vacation :subject "one" :addresses ["a@x", "b@x"] :from "f@x" :subject "two"
               :addresses "c@x" "reason";)");
    const auto& v = last_action<Vacation>(s);
    EXPECT_EQ(v.subject, "two");
    EXPECT_EQ(v.from, "f@x");
    EXPECT_EQ(v.addresses, (std::vector<std::string>{"a@x", "b@x", "c@x"}));
}

// Global and set names come back lowercased ("Mail.Box" to "mail.box"), and set modifiers keep
// their written order. Setflag splits on whitespace and drops exact duplicates, so "\Seen \Seen"
// gives one \Seen, while "\seen" differs by case and stays.
TEST(Tree, CommandsKeepWhatWasWritten) {
    const auto s = parse_ok(R"(require ["variables", "include", "imap4flags", "fileinto"];
      global ["Team", "A.B"];
      set :length :lower "Mail.Box" "x${1}";
      include :personal :global :once "common";
      setflag ["\\Seen \\Seen", "\\Flagged", "\\seen"];
      keep;
      keep :flags "\\Seen";
      fileinto "INBOX";)");
    ASSERT_EQ(s.actions.size(), 8u);
    EXPECT_TRUE(std::holds_alternative<Action::Require>(s.actions[0].v));

    EXPECT_EQ(std::get<Action::Global>(s.actions[1].v).names, (std::vector<std::string>{"team", "a.b"}));

    const auto& set = std::get<Action::Set>(s.actions[2].v);
    EXPECT_EQ(set.name, "mail.box");
    EXPECT_EQ(set.modifiers, (std::vector<SetModifier>{SetModifier::Length, SetModifier::Lower}));
    EXPECT_FALSE(set.value.is_literal());

    const auto& inc = std::get<Action::Include>(s.actions[3].v);
    EXPECT_TRUE(inc.global);
    EXPECT_TRUE(inc.once);
    EXPECT_FALSE(inc.optional);
    EXPECT_EQ(inc.name.literal, "common");

    const auto& flags = std::get<Action::Flags>(s.actions[4].v);
    EXPECT_EQ(flags.op, FlagOp::SetFlag);
    EXPECT_EQ(flags.flags, (std::vector<std::string>{"\\Seen", "\\Flagged", "\\seen"}));

    EXPECT_FALSE(std::get<Action::Keep>(s.actions[5].v).flags.has_value());
    EXPECT_EQ(std::get<Action::Keep>(s.actions[6].v).flags, (std::vector<std::string>{"\\Seen"}));
    EXPECT_EQ(std::get<Action::Fileinto>(s.actions[7].v).mailbox.literal, "INBOX");
}

// Of :global and :personal, whichever is written last decides the `global` flag.
TEST(Tree, IncludeLastOfPersonalAndGlobalCounts) {
    const auto s = parse_ok(R"(require "include"; include :global :personal "x";)");
    EXPECT_FALSE(last_action<Action::Include>(s).global);
}

// The if and each elsif become branches in written order, and else fills `otherwise`, which stays
// empty when there is no else.
TEST(Tree, IfBranchesInOrder) {
    const auto s = parse_ok("if false { stop; } elsif true { keep; discard; } else { stop; }");
    const auto& cond = last_action<Action::If>(s);
    ASSERT_EQ(cond.branches.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<sieve::Test::False>(cond.branches[0].first.v));
    EXPECT_EQ(cond.branches[0].second.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<sieve::Test::True>(cond.branches[1].first.v));
    EXPECT_EQ(cond.branches[1].second.size(), 2u);
    EXPECT_EQ(cond.otherwise.size(), 1u);

    const auto bare = parse_ok("if true {}");
    EXPECT_TRUE(last_action<Action::If>(bare).otherwise.empty());
}

// Defaults are :is with no relation and i;ascii-casemap. :count switches the default comparator to
// i;ascii-numeric, while :value keeps ascii-casemap unless :comparator is given.
TEST(Tree, MatchArgumentsFilled) {
    struct Case {
        std::string args;
        MatchArgs expected;
    };
    const std::vector<Case> cases = {
        {"", {MatchType::Is, std::nullopt, Comparator::AsciiCasemap}},
        {":contains", {MatchType::Contains, std::nullopt, Comparator::AsciiCasemap}},
        {":matches :comparator \"i;octet\"", {MatchType::Matches, std::nullopt, Comparator::Octet}},
        {":count \"ge\"", {MatchType::Count, Relation::Ge, Comparator::AsciiNumeric}},
        {":value \"lt\" :comparator \"i;octet\"", {MatchType::Value, Relation::Lt, Comparator::Octet}},
        {":value \"ne\"", {MatchType::Value, Relation::Ne, Comparator::AsciiCasemap}},
    };
    for (const Case& c : cases) {
        const auto s = parse_ok("require \"relational\"; if header " + c.args + " \"to\" \"x\" {}");
        EXPECT_EQ(as<sieve::Test::Header>(if_test(s)).match_args, c.expected) << c.args;
    }
}

TEST(Tree, TestsKeepTheirArguments) {
    // The suffixes multiply by powers of 1024 in either case: 1M is 1048576 and 1g is 1073741824.
    const auto size = parse_ok("if anyof(size :over 1M, size :under 1g) {}");
    const auto& any = as<sieve::Test::AnyOf>(if_test(size));
    ASSERT_EQ(any.tests.size(), 2u);
    EXPECT_EQ(as<sieve::Test::SizeOver>(any.tests[0]).limit, 1048576u);
    EXPECT_EQ(as<sieve::Test::SizeUnder>(any.tests[1]).limit, 1073741824u);

    // Address header names keep the case they were written in.
    const auto addr = parse_ok(R"(if address :localpart ["FROM", "to"] "x" {})");
    EXPECT_EQ(as<sieve::Test::Address>(if_test(addr)).headers, (std::vector<std::string>{"FROM", "to"}));
    EXPECT_EQ(as<sieve::Test::Address>(if_test(addr)).part, AddressPart::LocalPart);

    // Envelope part names map to their enum values whatever their case.
    const auto env = parse_ok(R"(require ["envelope", "subaddress"]; if envelope :detail ["TO", "from"] "x" {})");
    EXPECT_EQ(as<sieve::Test::Envelope>(if_test(env)).parts,
              (std::vector<EnvelopePart>{EnvelopePart::To, EnvelopePart::From}));
    EXPECT_EQ(as<sieve::Test::Envelope>(if_test(env)).part, AddressPart::Detail);

    // Hasflag keys are split on whitespace, and a runs of spaces yields no empty key. The repeated
    // \Seen is dropped.
    const auto flag = parse_ok(R"(require "imap4flags"; if hasflag "\\Seen  \\Flagged \\Seen" {})");
    const auto& keys = as<sieve::Test::HasFlag>(if_test(flag)).keys;
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].literal, "\\Seen");
    EXPECT_EQ(keys[1].literal, "\\Flagged");

    const auto body = parse_ok(R"(require "body"; if body "x" {})");
    EXPECT_EQ(as<sieve::Test::Body>(if_test(body)).transform, BodyTransform{BodyTransform::Text{}});
    EXPECT_EQ(as<sieve::Test::Body>(if_test(body)).match_args, MatchArgs{});

    const auto content = parse_ok(R"(require "body"; if body :content "text/plain" :contains "x" {})");
    EXPECT_EQ(as<sieve::Test::Body>(if_test(content)).transform, BodyTransform{BodyTransform::Content{{"text/plain"}}});
    EXPECT_EQ(as<sieve::Test::Body>(if_test(content)).match_args.match_type, MatchType::Contains);

    // The zone "+0100" is 1 × 3600 + 0 × 60 = 3600 seconds.
    const auto date = parse_ok(R"(require "date"; if date :zone "+0100" "Date" "YEAR" "2024" {})");
    const auto& d = as<sieve::Test::Date>(if_test(date));
    EXPECT_EQ(d.zone, DateZone{DateZone::Offset{3600}});
    EXPECT_EQ(d.header, "Date");
    EXPECT_EQ(d.date_part.kind, DatePart::Year);

    const auto now = parse_ok(R"(require "date"; if currentdate :originalzone "hour" "10" {})");
    EXPECT_EQ(as<sieve::Test::CurrentDate>(if_test(now)).zone, DateZone{DateZone::OriginalZone{}});
    EXPECT_EQ(as<sieve::Test::CurrentDate>(if_test(now)).date_part.kind, DatePart::Hour);

    // Without :zone or :originalzone, currentdate uses the local zone.
    const auto local = parse_ok(R"(require "date"; if currentdate "weekday" "0" {})");
    EXPECT_EQ(as<sieve::Test::CurrentDate>(if_test(local)).zone, DateZone{DateZone::Local{}});
}

TEST(Tree, DatePartNames) {
    const char* names[] = {"year",   "month", "day",     "date",  "julian", "hour",   "minute",
                           "second", "time",  "iso8601", "std11", "zone",   "weekday"};
    // The names are listed in the order of DatePart::Kind, so index i must parse to kind i.
    for (int i = 0; i < 13; ++i) {
        auto p = DatePart::parse(names[i]);
        ASSERT_TRUE(p) << names[i];
        EXPECT_EQ(p->kind, static_cast<DatePart::Kind>(i)) << names[i];
    }
    // Part names match regardless of case, and unknown names report the RFC section in the
    // message.
    EXPECT_EQ(DatePart::parse("ISO8601")->kind, DatePart::Iso8601);
    EXPECT_EQ(DatePart::parse("Week").error(), R"("week" is not a date part (RFC 5260 §4))");
}

TEST(Tree, ParsesAreIndependent) {
    // A capability required by one script is unknown to the next.
    ASSERT_TRUE(parse(R"(require "fileinto"; fileinto "x";)"));
    // This fails because the previous parse's require does not carry over.
    EXPECT_FALSE(parse(R"(fileinto "x";)"));
}

// The lexing buffers a thread keeps from one parse to the next carry nothing
// over: a tree's texts never refer to them, whatever was parsed before, on
// this thread or beside it on others.
TEST(Tree, TextsOutliveTheNextParse) {
    // Uppercase keywords check that identifiers are lowercased. The escaped quotes and backslashes
    // keep each mailbox from standing as-is in the source, so its text has to come from the
    // lexer's storage.
    std::string large = "REQUIRE \"fileinto\";\n";
    // The count starts at 1 for the require line and grows once per fileinto appended, so it
    // matches the action count checked below.
    std::size_t commands = 1;
    for (; large.size() < (std::size_t{1} << 17); ++commands) large += "FileInto \"Big\\\\\\\"box\";\n";
    const std::string small = "require \"fileinto\"; FILEINTO \"A\\\"b\\\\c\";";
    const auto mailbox = [](const Script& s) { return *last_action<Action::Fileinto>(s).mailbox.literal; };

    const Script first = parse_ok(small);
    const Script big = parse_ok(large);
    ASSERT_EQ(big.actions.size(), commands);
    const Script after_big = parse_ok(small);
    // A failed parse between successful ones shows that the error path leaves no stale text behind
    // for the next tree.
    EXPECT_FALSE(parse("fileinto \"x\\\"y\" keep"));
    const Script after_error = parse_ok(small);
    for (const Script* s : {&first, &after_big, &after_error}) EXPECT_EQ(mailbox(*s), "A\"b\\c");
    EXPECT_EQ(mailbox(big), "Big\\\"box");

    // Each thread counts its own mismatches in its own element of `wrong`, so no synchronization
    // is needed before the join.
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // Thread t parses the large script when i ≡ t (mod 4), for example thread 2 at i =
                // 2, 6, 10, 14 and 18, so large and small parses interleave across threads.
                auto one = parse(i % 4 == t ? large : small);
                if (!one || mailbox(*one) != (i % 4 == t ? "Big\\\"box" : "A\"b\\c")) ++wrong[t];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace korvel::sieve
