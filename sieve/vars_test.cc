#include "sieve/vars.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::sieve {
namespace {

using vars::Part;
using vars::Template;

Part lit(std::string s) {
    return Part{Part::Literal{std::move(s)}};
}
Part var(std::string s) {
    return Part{Part::Var{std::move(s)}};
}
Part match(std::uint8_t d) {
    return Part{Part::Match{d}};
}

TEST(Template, CutsStringsIntoParts) {
    struct Case {
        std::string text;
        std::vector<Part> parts;  // empty: the template is the literal text
    };
    const std::vector<Case> cases = {
        {"INBOX", {}},
        {"", {}},
        {"price $5", {}},
        {"{braces} only", {}},
        {"${10}", {}},
        {"${01}", {}},
        {"${}", {}},
        {"${a-b}", {}},
        {"${ a}", {}},
        {"${a.}", {}},
        {"${.a}", {}},
        {"${1a}", {}},
        {"${x", {}},
        {"$", {}},
        {"${", {}},
        {"${\u00fcber}", {}},
        {"${1}", {match(1)}},
        {"${0}", {match(0)}},
        {"${9}", {match(9)}},
        {"${Foo.Bar}", {var("foo.bar")}},
        {"${_x}", {var("_x")}},
        {"Re: ${subject}!", {lit("Re: "), var("subject"), lit("!")}},
        {"$${x}", {lit("$"), var("x")}},
        {"${${x}}", {lit("${"), var("x"), lit("}")}},
        {"${a-b}${c}", {lit("${a-b}"), var("c")}},
        {"${1}${2}", {match(1), match(2)}},
        {"\u00e9${x}\u2014", {lit("\u00e9"), var("x"), lit("\u2014")}},
        {"${x}}", {var("x"), lit("}")}},
        {"a${}b${1}", {lit("a${}b"), match(1)}},
    };
    for (const Case& c : cases) {
        const Template t = Template::parse(c.text);
        if (c.parts.empty()) {
            EXPECT_EQ(t.literal, c.text) << c.text;
            EXPECT_EQ(t.parts, std::vector<Part>{lit(c.text)}) << c.text;
        } else {
            EXPECT_FALSE(t.literal.has_value()) << c.text;
            EXPECT_EQ(t.parts, c.parts) << c.text;
        }
    }
}

TEST(Template, MatchReferenceDetection) {
    EXPECT_TRUE(Template::parse("a${1}").uses_match_var());
    EXPECT_FALSE(Template::parse("a${x}").uses_match_var());
    EXPECT_FALSE(Template::parse("a${10}").uses_match_var());
}

TEST(Template, UnclosedReferencesAreReadInLinearTime) {
    // A text made only of `${` must not rescan the rest of the text at each one.
    std::string text;
    for (int i = 0; i < 200000; ++i) text += "${a";
    text += "}";
    const Template t = Template::parse(text);
    ASSERT_EQ(t.parts.size(), 2u);
    EXPECT_EQ(t.parts[1], var("a"));
}

TEST(VarsName, Rule) {
    struct Case {
        std::string name;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"a", true},    {"_x", true},   {"a.b", true},     {"Mail.From_2", true}, {"a.b.c", true}, {"_", true},
        {"", false},    {"a.", false},  {".a", false},     {"a..b", false},       {"1a", false},   {"0", false},
        {"a-b", false}, {"a b", false}, {"\u00fc", false}, {"a.1", false},        {".", false},
    };
    for (const Case& c : cases) EXPECT_EQ(vars_name_ok(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace korvel::sieve
