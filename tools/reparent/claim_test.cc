/*
 * Tests the stored form of a claim, then runs check_claim and take_claim over a table of claims a
 * store may hold, each in a fresh store. For each case it checks whether the move is refused, what
 * the new claim holds, and whether later writes of this run and of another run pass claim_lost.
 * Each case first seeds the registry entry, the held claim and, when asked, a leftover record
 * under the held claim's source.
 */
#include "tools/reparent/claim.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "demo/deployment.h"
#include "store/keyspace.h"
#include "testing/store_fixture.h"

namespace korvel::reparent {
namespace {

using store::Keyspace;

constexpr std::string_view kDomain = "a.example";

TEST(Claim, StoredFormRoundTripsAndOddValuesAreNoClaim) {
    // Because this row key is the claim's last field, it can round-trip only if decoding takes the
    // rest of the value whole instead of splitting it at each 00 byte.
    const std::string row_key = Keyspace::dns_audit("t2", kDomain, 5000, 0);  // holds 0x00 bytes
    const Claim claims[] = {
        {"t1", "t2", false, "r1", ""},
        {"t1", "t2", true, "r1", row_key},
    };
    for (const Claim& c : claims) EXPECT_EQ(decode_claim(encode_claim(c)), c);
    // The seven bytes of pending, then t1, t2 and r1, each after a 00, make 7+1+2+1+2+1+2+1 = 17;
    // the empty row adds nothing after the last separator.
    EXPECT_EQ(encode_claim(claims[0]), std::string("pending\0t1\0t2\0r1\0", 17));
    EXPECT_EQ(claim_key(kDomain), std::string("reparent\0move\0a.example", 23));
    // An empty value, a bare state, a value that stops after the destination, and an unknown state
    // each decode to none.
    for (std::string odd : {std::string(""), std::string("pending"), std::string("pending\0t1\0t2", 13),
                            std::string("done\0t1\0t2\0r1\0", 14)}) {
        EXPECT_EQ(decode_claim(odd), std::nullopt);
    }
}

// Taking the claim for a move from t-src to t-dst, over each claim a store
// may hold.
TEST(Claim, AMoveTakesTheClaimUnlessTheSourcesArrivalHasNotFinished) {
    struct Case {
        const char* name;
        std::optional<Claim> held;
        bool leftovers;                      // the held claim's source still holds a row of the zone
        std::string index;                   // the tenant the registry names
        std::optional<std::string> refusal;  // the start of the refusal
        // Only the case of another run of this same move keeps the held row; every other accepted
        // case starts the new claim with an empty row.
        std::string row_after;               // the row key the new claim carries
    };
    const std::string row = Keyspace::dns_audit("t-dst", kDomain, 7, 0);
    const Case cases[] = {
        {"no claim", std::nullopt, false, "t-src", std::nullopt, ""},
        {"a pending claim of another move", Claim{"t-src", "t-third", false, "r0", row}, true, "t-src", std::nullopt,
         ""},
        {"a pending claim of another run of this move keeps its row", Claim{"t-src", "t-dst", false, "r0", row}, false,
         "t-src", std::nullopt, row},
        {"a flipped claim of this move that came back", Claim{"t-src", "t-dst", true, "r0", row}, true, "t-src",
         std::nullopt, ""},
        {"a finished arrival at the source", Claim{"t-old", "t-src", true, "r0", row}, false, "t-src", std::nullopt,
         ""},
        {"an unfinished arrival at the source", Claim{"t-old", "t-src", true, "r0", row}, true, "t-src",
         "REFUSING: a.example came to t-src from t-old and that move has not finished:\n", ""},
        {"the registry moved on", std::nullopt, false, "t-third",
         "REFUSING: a.example is now in tenant t-third, not t-src as surveyed.\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FreshStore store;
        store.put(Keyspace::domain_index(kDomain), demo::domain(kDomain, c.index, "id-1").serialize());
        if (c.held) {
            store.put(claim_key(kDomain), encode_claim(*c.held));
            // One custom record under the held claim's source is enough for that tenant to hold
            // the zone, and that is what makes the arrival from t-old unfinished.
            if (c.leftovers) store.put(Keyspace::dns_rrset_prefix(c.held->source, kDomain) + "www", "left");
        }
        MoveContext ctx;
        ctx.domain = std::string(kDomain);
        ctx.source_tenant = "t-src";
        ctx.dest_tenant = "t-dst";
        ctx.run = "r1";
        ctx.build_keys();
        // The snapshot is taken after seeding, so a refusal can be shown to leave every key as it
        // was.
        const auto before = store.dump();

        auto checked = check_claim(*store.db(), ctx);
        ASSERT_TRUE(checked) << checked.error();
        auto taken = take_claim(*store.db(), ctx);
        if (c.refusal) {
            ASSERT_FALSE(taken);
            const auto* refused = std::get_if<ClaimRefused>(&taken.error());
            ASSERT_NE(refused, nullptr);
            EXPECT_TRUE(refused->text.starts_with(*c.refusal)) << refused->text;
            EXPECT_TRUE(refused->text.ends_with("Nothing was changed.\n")) << refused->text;
            EXPECT_EQ(store.dump(), before) << "a refusal writes nothing";
            // The dry run's check meets the arrival refusal too.
            if (c.index == "t-src") {
                EXPECT_EQ(*checked, refused->text);
            }
            continue;
        }
        ASSERT_TRUE(taken);
        EXPECT_EQ(*checked, std::nullopt);
        EXPECT_EQ(decode_claim(store.get(claim_key(kDomain)).value_or("")),
                  (Claim{"t-src", "t-dst", false, "r1", c.row_after}));
        // Every write of the run now holds, and no other run's does.
        auto tx = store.db()->create_transaction();
        ASSERT_TRUE(tx);
        // All three checks share one transaction: this run with the source as owner passes, run r0
        // has lost the claim, and owner t-dst fails because the registry still names t-src.
        EXPECT_EQ(claim_lost(*tx, ctx, "t-src").value(), std::nullopt);
        MoveContext other = ctx;
        other.run = "r0";
        EXPECT_EQ(claim_lost(*tx, other, "t-src").value(),
                  "another run of the same move of a.example has taken it over since this run started");
        EXPECT_EQ(claim_lost(*tx, ctx, "t-dst").value(),
                  "the registry no longer names t-dst for a.example; somebody moved it while this was running");
    }
}

}  // namespace
}  // namespace korvel::reparent
