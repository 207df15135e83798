#include "text/options.h"

#include <gtest/gtest.h>

namespace korvel::text {
namespace {

struct ValueCase {
    std::vector<std::string> args;
    std::optional<std::string> domain;
};

TEST(Options, ValueFollowsTheFirstExactOccurrence) {
    const ValueCase cases[] = {
        {{"--domain", "a.b"}, "a.b"},
        {{"move", "--domain", "a.b", "--domain", "c.d"}, "a.b"},  // first occurrence wins
        {{"--domain", "--to-tenant", "t"}, "--to-tenant"},         // the next argument, whatever it is
        {{"x", "--domain"}, std::nullopt},                          // last argument counts as absent
        {{"--dom", "a.b"}, std::nullopt},                           // no abbreviations
        {{"--domain=a.b"}, std::nullopt},                           // no inline values
        {{"--DOMAIN", "a.b"}, std::nullopt},                        // case-sensitive
        {{"--", "--domain", "a.b"}, "a.b"},                         // "--" is an ordinary argument
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Options(c.args).value("--domain"), c.domain) << ::testing::PrintToString(c.args);
    }
}

TEST(Options, FlagsAndFirstArgument) {
    Options o({"audit", "--json", "--apply"});
    EXPECT_TRUE(o.flag("--json"));
    EXPECT_TRUE(o.flag("--apply"));
    EXPECT_FALSE(o.flag("--yes"));
    EXPECT_EQ(o.first(), "audit");
    EXPECT_EQ(Options({}).first(), std::nullopt);
}

TEST(Options, Utf8Check) {
    EXPECT_TRUE(Options({"caf\xc3\xa9", "--x"}).all_utf8());
    EXPECT_FALSE(Options({"ok", "bad\xff"}).all_utf8());
}

}  // namespace
}  // namespace korvel::text
