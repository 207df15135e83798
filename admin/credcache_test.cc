#include "admin/credcache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "testing/random_source.h"
#include "testing/scoped_env.h"

namespace korvel::admin {
namespace {

// Sets or unsets an environment variable for the lifetime of the object.
using testing::ScopedEnv;

constexpr std::uint64_t kMiB = 1048576;

TEST(CredCache, LimitsFromTheEnvironment) {
    struct Case {
        std::optional<std::string> secs, mb;
        std::optional<CredCacheLimits> limits;  // none: no cache
    };
    using std::chrono::seconds;
    const Case cases[] = {
        {std::nullopt, std::nullopt, CredCacheLimits{seconds(300), 4 * kMiB, 32768}},
        {" 60\t", std::nullopt, CredCacheLimits{seconds(60), 4 * kMiB, 32768}},
        {"\xe3\x80\x80+60\xc2\xa0", std::nullopt, CredCacheLimits{seconds(60), 4 * kMiB, 32768}},
        {"-60", std::nullopt, CredCacheLimits{seconds(300), 4 * kMiB, 32768}},
        {"60s", std::nullopt, CredCacheLimits{seconds(300), 4 * kMiB, 32768}},
        {"", std::nullopt, CredCacheLimits{seconds(300), 4 * kMiB, 32768}},
        {"   ", std::nullopt, CredCacheLimits{seconds(300), 4 * kMiB, 32768}},
        {"+", std::nullopt, CredCacheLimits{seconds(300), 4 * kMiB, 32768}},
        {"++1", std::nullopt, CredCacheLimits{seconds(300), 4 * kMiB, 32768}},
        {"18446744073709551616", std::nullopt, CredCacheLimits{seconds(300), 4 * kMiB, 32768}},
        {"\xff", std::nullopt, CredCacheLimits{seconds(300), 4 * kMiB, 32768}},
        {"0", "1", std::nullopt},
        {"+0", "garbage", std::nullopt},
        {std::nullopt, "1", CredCacheLimits{seconds(300), kMiB, 8192}},
        {std::nullopt, "8", CredCacheLimits{seconds(300), 8 * kMiB, 65536}},
        {std::nullopt, "0", CredCacheLimits{seconds(300), 4 * kMiB, 32768}},
        {std::nullopt, "x", CredCacheLimits{seconds(300), 4 * kMiB, 32768}},
        // 17592186044416 MiB is 2^64 bytes: the size saturates.
        {std::nullopt, "17592186044416", CredCacheLimits{seconds(300), UINT64_MAX, 144115188075855871u}},
        {std::nullopt, "17592186044415", CredCacheLimits{seconds(300), 17592186044415u * kMiB, 17592186044415u * 8192}},
    };
    for (const auto& c : cases) {
        ScopedEnv secs("KORVEL_CRED_CACHE_SECS", c.secs);
        ScopedEnv mb("KORVEL_CRED_CACHE_MB", c.mb);
        EXPECT_EQ(CredCache::limits_from_env(), c.limits)
            << c.secs.value_or("(unset)") << " / " << c.mb.value_or("(unset)");
        auto cache = CredCache::from_env();
        EXPECT_EQ(cache != nullptr, c.limits.has_value());
        if (cache) {
            EXPECT_EQ(cache->max_entries(), c.limits->max_entries);
            EXPECT_EQ(cache->lifetime(), c.limits->lifetime);
        }
    }
}


TEST(CredCacheDeathTest, NoCacheWhenTheRandomSourceFails) {
    // A key that could not be drawn would be all zeros, and anything keyed
    // with it guessable: there is no cache instead.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScopedEnv secs("KORVEL_CRED_CACHE_SECS", std::nullopt);
    EXPECT_EXIT(
        {
            if (!testing::deny_random_source()) std::_Exit(2);
            std::_Exit(CredCache::from_env() == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CredCache, SmallSizesKeepTheMinimumEntryCount) {
    CredCache cache(CredCacheLimits{std::chrono::seconds(1), 1024, 1024});
    EXPECT_EQ(cache.max_entries(), 1024u);
}

}  // namespace
}  // namespace korvel::admin
