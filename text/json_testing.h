// Test support for records read and written through text/json.h.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "text/json.h"

namespace korvel::json {

// One stored value and what becomes of it: written back as `rewritten`, or,
// when `rewritten` is empty, refused for `reason`.
struct RoundTrip {
    std::string stored;
    std::string rewritten;
    std::string reason;
};

// Checks each case's stored bytes against T's reader and writer.
template <class T>
void expect_round_trips(std::initializer_list<RoundTrip> cases) {
    for (const RoundTrip& c : cases) {
        auto r = decode<T>(c.stored);
        if (c.rewritten.empty()) {
            EXPECT_FALSE(r) << c.stored;
            if (!r) {
                EXPECT_EQ(r.error().reason, c.reason) << c.stored;
            }
            continue;
        }
        EXPECT_TRUE(r) << c.stored << ": " << (r ? "" : r.error().message());
        if (!r) continue;
        EXPECT_EQ(encode(*r), c.rewritten) << c.stored;
        auto again = decode<T>(c.rewritten);
        EXPECT_TRUE(again && encode(*again) == c.rewritten) << c.rewritten;
    }
}

}  // namespace korvel::json
