// The syntax tree of a parsed Sieve script.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sieve/token.h"
#include "sieve/vars.h"

namespace korvel::sieve {

enum class MatchType : std::uint8_t { Is, Contains, Matches, Value, Count };
enum class Relation : std::uint8_t { Gt, Ge, Lt, Le, Eq, Ne };
enum class Comparator : std::uint8_t { Octet, AsciiCasemap, AsciiNumeric };
enum class AddressPart : std::uint8_t { All, LocalPart, Domain, User, Detail };
enum class EnvelopePart : std::uint8_t { From, To };

// The part of a date that a date or currentdate test compares (RFC 5260 §4).
struct DatePart {
    enum Kind : std::uint8_t {
        Year,
        Month,
        Day,
        Date,
        Julian,
        Hour,
        Minute,
        Second,
        Time,
        Iso8601,
        Std11,
        Zone,
        Weekday
    };
    Kind kind = Year;

    // A date-part name, in any ASCII case.
    static Result<DatePart> parse(std::string_view text);

    bool operator==(const DatePart&) const = default;
};

// Which zone a date test converts to.
struct DateZone {
    struct Offset {
        std::int64_t seconds;  // :zone "+hhmm"
        bool operator==(const Offset&) const = default;
    };
    struct OriginalZone {  // :originalzone
        bool operator==(const OriginalZone&) const = default;
    };
    struct Local {  // neither given
        bool operator==(const Local&) const = default;
    };
    std::variant<Offset, OriginalZone, Local> v = Local{};
    bool operator==(const DateZone&) const = default;
};

// What a body test looks at.
struct BodyTransform {
    struct Raw {
        bool operator==(const Raw&) const = default;
    };
    struct Text {
        bool operator==(const Text&) const = default;
    };
    struct Content {
        std::vector<std::string> types;
        bool operator==(const Content&) const = default;
    };
    std::variant<Raw, Text, Content> v = Text{};
    bool operator==(const BodyTransform&) const = default;
};

// The match arguments of a test, gaps filled: :is and "i;ascii-casemap"
// unless given; :count always compares with "i;ascii-numeric".
struct MatchArgs {
    MatchType match_type = MatchType::Is;
    std::optional<Relation> relation;  // with :value and :count only
    Comparator comparator = Comparator::AsciiCasemap;
    bool operator==(const MatchArgs&) const = default;
};

using Templates = std::vector<vars::Template>;

// One Sieve test: the condition of an if or elsif branch.
struct Test {
    struct True {};
    struct False {};
    struct Header {
        std::vector<std::string> names;  // as written
        Templates keys;
        MatchArgs match_args;
    };
    struct Address {
        std::vector<std::string> headers;  // as written
        Templates keys;
        MatchArgs match_args;
        AddressPart part = AddressPart::All;
    };
    struct Envelope {
        std::vector<EnvelopePart> parts;
        Templates keys;
        MatchArgs match_args;
        AddressPart part = AddressPart::All;
    };
    struct Exists {
        std::vector<std::string> names;
    };
    struct Date {
        DateZone zone;
        std::string header;
        DatePart date_part;
        Templates keys;
        MatchArgs match_args;
    };
    struct CurrentDate {
        DateZone zone;
        DatePart date_part;
        Templates keys;
        MatchArgs match_args;
    };
    struct Body {
        BodyTransform transform;
        Templates keys;
        MatchArgs match_args;
    };
    struct HasFlag {
        Templates keys;  // one per distinct flag word
        MatchArgs match_args;
    };
    struct String {
        Templates sources;
        Templates keys;
        MatchArgs match_args;
    };
    struct SizeOver {
        std::uint64_t limit;
    };
    struct SizeUnder {
        std::uint64_t limit;
    };
    struct Not {
        std::unique_ptr<Test> inner;
    };
    struct AnyOf {
        std::vector<Test> tests;  // at least one
    };
    struct AllOf {
        std::vector<Test> tests;  // at least one
    };

    std::variant<True, False, Header, Address, Envelope, Exists, Date, CurrentDate, Body, HasFlag, String, SizeOver,
                 SizeUnder, Not, AnyOf, AllOf>
        v;
};

enum class FlagOp : std::uint8_t { SetFlag, AddFlag, RemoveFlag };

enum class SetModifier : std::uint8_t { Lower, Upper, LowerFirst, UpperFirst, QuoteWildcard, Length };

struct Vacation {
    std::string reason;
    std::uint32_t days = 7;
    std::optional<std::string> subject;
    std::optional<std::string> from;
    std::vector<std::string> addresses;
};

// One command of a script.
struct Action {
    using Vacation = sieve::Vacation;

    struct Fileinto {
        vars::Template mailbox;
        std::optional<std::vector<std::string>> flags;
    };
    struct Keep {
        std::optional<std::vector<std::string>> flags;
    };
    struct Flags {
        FlagOp op;
        std::vector<std::string> flags;
    };
    struct Redirect {
        vars::Template address;
    };
    struct Set {
        std::string name;  // ASCII-lowercased
        vars::Template value;
        std::vector<SetModifier> modifiers;  // in the order written
    };
    struct Discard {};
    struct Stop {};
    struct If {
        // The if branch first, then each elsif in order.
        std::vector<std::pair<Test, std::vector<Action>>> branches;
        std::vector<Action> otherwise;  // the else block; empty without one
    };
    struct Include {
        vars::Template name;
        bool global = false;
        bool once = false;
        bool optional = false;
    };
    struct Return {};
    struct Global {
        std::vector<std::string> names;  // ASCII-lowercased
    };
    struct Require {};

    std::variant<Fileinto, Keep, Flags, Redirect, Set, Vacation, Discard, Stop, If, Include, Return, Global, Require> v;
};

// A parsed script.
struct Script {
    std::vector<Action> actions;   // top-level commands in source order, require included
    bool uses_match_vars = false;  // some action or test refers to ${0} .. ${9}
};

}  // namespace korvel::sieve
