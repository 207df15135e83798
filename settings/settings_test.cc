/*
 * Pins down the JSON forms of setting layers and maps through tables of inputs. Each row pairs an
 * input with the text it should be written back as. A row with an empty output gives instead the
 * error message that reading should produce. Errors are matched by their exact wording, so the
 * codecs' failure messages are part of what these tests fix.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include "text/json_testing.h"

namespace korvel::settings {
namespace {

// The one message that every Value other than a boolean or an in-range plain integer produces,
// whatever its JSON kind.
constexpr const char* kNoVariant = "data did not match any variant of untagged enum Value";

TEST(Layer, ReadsAndWritesBack) {
    // The rows cover the written order, which puts value before locked whatever the input order.
    // They also cover dropping an unknown member and a false lock, the array form, both ends of
    // the 64-bit range and the first integers past the top of that range.
    json::expect_round_trips<Layer>({
        {R"({"value":true})", R"({"value":true})", ""},
        {R"({"value":true,"locked":false})", R"({"value":true})", ""},
        {R"({"value":-5,"locked":true})", R"({"value":-5,"locked":true})", ""},
        {R"({"locked":true,"value":-5})", R"({"value":-5,"locked":true})", ""},
        {R"({"value":9223372036854775807})", R"({"value":9223372036854775807})", ""},
        {R"({"value":-9223372036854775808})", R"({"value":-9223372036854775808})", ""},
        {R"({"value":0})", R"({"value":0})", ""},
        {R"({"value":1,"note":"x"})", R"({"value":1})", ""},
        {R"([7])", R"({"value":7})", ""},
        {R"([7,true])", R"({"value":7,"locked":true})", ""},
        {R"({"value":9223372036854775808})", "", kNoVariant},
        {R"({"value":18446744073709551615})", "", kNoVariant},
        {R"({"value":1.0})", "", kNoVariant},
        {R"({"value":1e3})", "", kNoVariant},
        {R"({"value":-0})", "", kNoVariant},
        {R"({"value":"1"})", "", kNoVariant},
        {R"({"value":"true"})", "", kNoVariant},
        {R"({"value":null})", "", kNoVariant},
        {R"({"value":[1]})", "", kNoVariant},
        {R"({"value":{}})", "", kNoVariant},
        {R"({"locked":true})", "", "missing field `value`"},
        {R"({"value":1,"value":2})", "", "duplicate field `value`"},
        {R"({"value":1,"locked":true,"locked":true})", "", "duplicate field `locked`"},
        {R"({"value":1,"locked":null})", "", "invalid type: null, expected a boolean"},
        {R"({"value":1,"locked":1})", "", "invalid type: integer `1`, expected a boolean"},
        {R"([])", "", "invalid length 0, expected struct Layer with 2 elements"},
        {R"([1,true,3])", "", "invalid length 3, expected struct Layer with 2 elements"},
        {R"(null)", "", "invalid type: null, expected struct Layer"},
        {R"(5)", "", "invalid type: integer `5`, expected struct Layer"},
    });
}

// Maps must come out sorted by name, and a repeated name must be reduced to its later layer. A bad
// earlier layer must still make the read fail.
TEST(SettingsMap, SortedByNameAndLaterNameWins) {
    json::expect_round_trips<SettingsMap>({
        {R"({})", R"({})", ""},
        {R"({"b":{"value":1},"a":{"value":false}})", R"({"a":{"value":false},"b":{"value":1}})", ""},
        {R"({"a":{"value":1},"a":{"value":2,"locked":true}})", R"({"a":{"value":2,"locked":true}})", ""},
        // Names sort by their bytes: upper case before lower case, UTF-8 after ASCII.
        {"{\"\xc3\xa9\":[1],\"Z\":[2],\"a\":[3]}", "{\"Z\":{\"value\":2},\"a\":{\"value\":3},\"\xc3\xa9\":{\"value\":1}}",
         ""},
        // A layer that is overridden later is still checked.
        {R"({"a":{"value":1.5},"a":{"value":2}})", "", kNoVariant},
        {R"({"a":{"locked":false}})", "", "missing field `value`"},
        {R"([])", "", "invalid type: sequence, expected a map"},
        {R"(null)", "", "invalid type: null, expected a map"},
    });
}

TEST(SettingsValue, KeepsItsKind) {
    // Values are compared as variants, so the boolean true and the integer 1 stay different after
    // decoding.
    auto on = json::decode<Layer>(R"({"value":true})");
    auto one = json::decode<Layer>(R"({"value":1})");
    ASSERT_TRUE(on && one);
    EXPECT_EQ(on->value, Value(true));
    EXPECT_EQ(one->value, Value(std::int64_t{1}));
    EXPECT_NE(on->value, one->value);
}

}  // namespace
}  // namespace korvel::settings
