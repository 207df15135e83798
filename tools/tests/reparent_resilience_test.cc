// korvel-domain-reparent is safe to run again after any failure, while the
// mail server writes the same keys: under injected client faults, after a
// crash following each of its commits, and next to a concurrent writer, a
// move ends in the state of an undisturbed one and loses no row.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "demo/deployment.h"
#include "store/keyspace.h"
#include "store/runner.h"
#include "testing/held_run.h"
#include "testing/run_program.h"
#include "testing/store_fixture.h"
#include "tools/reparent/claim.h"
#include "tools/reparent/test_support.h"
#include "testing/receipts.h"

namespace korvel::reparent {
namespace {

using store::Keyspace;

const admin::MasterKey& master() {
    static const admin::MasterKey key = *admin::MasterKey::from_hex(test::kMasterHex);
    return key;
}

// The demonstration deployment, minted once: every store of these tests
// starts from the same bytes.
const demo::Seed& deployment() {
    static const demo::Seed seed = *demo::demo_deployment(master());
    return seed;
}

const std::string kDomain(demo::kDemoDomain);
const std::vector<std::string> kApply = {"--domain", kDomain, "--to-tenant", "acme", "--apply", "--confirm", kDomain};

struct Seeded {
    testing::FreshStore store;
    std::string key_file = test::write_master_key(store);

    Seeded() { EXPECT_TRUE(deployment().write(*store.db())); }

    testing::ProgramRun move(const std::string& faults = "", const std::string& seed = "1") {
        std::map<std::string, std::optional<std::string>> env = {{"KORVEL_DNS_MASTER_KEY_FILE", key_file}};
        if (!faults.empty()) {
            env["KORVEL_ENGINE_FAULTS"] = faults;
            env["KORVEL_ENGINE_SEED"] = seed;
        }
        return test::run(kApply, env);
    }
};

// The state an undisturbed move leaves.
const std::vector<fdb::KeyValue>& reference() {
    static const std::vector<fdb::KeyValue> rows = [] {
        Seeded s;
        auto result = s.move();
        EXPECT_EQ(result.status, 0) << result.err;
        return test::normalized(s.store);
    }();
    return rows;
}

TEST(ReparentResilience, InjectedFaultsEndInTheSameState) {
    ASSERT_FALSE(reference().empty());
    for (int seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Seeded s;
        auto result =
            s.move("conflict=0.3,unknown_applied=0.15,unknown_unapplied=0.15,short_batch=0.5", std::to_string(seed));
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(test::normalized(s.store), reference());
        EXPECT_TRUE(test::keys_open_under(*s.store.db(), master(), "t-acme", kDomain));
    }
}

// A move killed right after a commit leaves that commit's receipt (nothing of
// that process is left to clear it; it ages out), and the rerun's commits
// clear only receipts of its own: so the store is compared without the
// receipts. The last commit of a run clears its receipts: killed after it,
// the move leaves none.
// Where a move that gave up stopped, told by the first line it wrote to
// standard error (the plan goes to standard output), and whether its claim
// was stored by then, still pending: between the claim and the flip.
struct GiveUp {
    const char* step;
    std::vector<std::string> begins;  // the first line begins with one of these
    bool pending;
};

const std::vector<GiveUp>& give_ups() {
    static const std::vector<GiveUp> steps = {
        {"the survey", {"cannot read ", "could not enumerate ", "cannot list accounts "}, false},
        {"the claim", {"cannot claim the move of "}, false},
        {"the custom records", {"copying custom records failed: "}, true},
        {"the audit trail", {"copying the audit trail failed: "}, true},
        {"the zone serial", {"copying the zone serial failed: "}, true},
        // Told by its second line: the first is the failure's own text.
        {"the key phase", {}, true},
        {"the audit row or the flip", {"the flip failed: "}, true},
        {"the clearing", {"could not clear the source rows: "}, false},
        {"the repointing", {"  alice@acme.example: could not repoint: ", "  bob@acme.example: could not repoint: "},
         false},
    };
    return steps;
}

const GiveUp* step_of(const std::string& err) {
    const std::string keys_untouched =
        "\nNothing has moved: the registry still names t-acme-legacy and the source\nkey material is untouched.\n";
    for (const GiveUp& step : give_ups()) {
        if (step.begins.empty() && err.find(keys_untouched) != std::string::npos) return &step;
        for (const std::string& begin : step.begins) {
            if (err.starts_with(begin)) return &step;
        }
    }
    return nullptr;
}

// A move that gives up between its claim and its flip says that its claim,
// pending, and what it copied stand, and that a rerun finishes the move,
// whatever its last step's own commit did (wrote nothing, failed before its
// commit, or may have written): the claim is in the store, the registry
// names the source, and a rerun finishes. One that gives up before the claim,
// or after the flip, does not say it. The one exception is a flip whose own
// result is unknown: the registry may name either tenant, and the run tells
// how to look instead. A store that fails is never blamed on the master key.
TEST(ReparentResilience, AGiveUpAfterTheClaimSaysWhatStands) {
    ASSERT_FALSE(reference().empty());
    const std::string stands = "What the move wrote before this step stands (its claim on " + kDomain +
                               ", pending, and any rows it copied); running this move again finishes it.\n";
    const std::string unknown = "The result of that commit is unknown: what it wrote may or may not be stored.\n";
    std::map<std::string, int> seen;
    for (const char* faults : {"too_old=0.3", "unknown_unapplied=0.3,too_old=0.25", "unknown_applied=0.3,too_old=0.3"}) {
        for (int seed = 1; seed <= 30; ++seed) {
            SCOPED_TRACE(std::string(faults) + ", seed " + std::to_string(seed));
            Seeded s;
            auto result = s.move(faults, std::to_string(seed));
            if (result.status == 0) continue;
            ASSERT_EQ(result.status, 1) << result.err;
            EXPECT_EQ(result.err.find("REFUSING"), std::string::npos) << result.err;
            EXPECT_EQ(result.err.find("; nothing was written"), std::string::npos) << result.err;
            const GiveUp* step = step_of(result.err);
            ASSERT_NE(step, nullptr) << result.err;
            ++seen[step->step];

            const auto claim = s.store.get(claim_key(kDomain));
            const bool flip_unknown = result.err.starts_with("the flip failed: ") &&
                                      result.err.find("\n" + unknown) == result.err.find('\n');
            if (step->pending && !flip_unknown) {
                EXPECT_NE(result.err.find(stands), std::string::npos) << result.err;
                // What it says is so.
                ASSERT_TRUE(claim && decode_claim(*claim)) << result.err;
                EXPECT_FALSE(decode_claim(*claim)->flipped) << result.err;
                const auto index = admin::DomainRecord::decode(*s.store.get(Keyspace::domain_index(kDomain)));
                EXPECT_EQ(index->tenant, "t-acme-legacy") << result.err;
            } else {
                EXPECT_EQ(result.err.find(stands), std::string::npos) << result.err;
            }
            if (std::string_view(step->step) == "the survey") {
                EXPECT_FALSE(claim) << result.err;
            }

            auto again = s.move();
            EXPECT_EQ(again.status, 0) << again.out << again.err;
            EXPECT_EQ(test::normalized(s.store), reference());
        }
    }
    // Every step between the claim and the flip gave up under one of them,
    // and so did one before the claim.
    for (const GiveUp& step : give_ups()) {
        if (step.pending) {
            EXPECT_GT(seen[step.step], 0) << step.step;
        }
    }
    EXPECT_GT(seen["the survey"] + seen["the claim"], 0);
}

TEST(ReparentResilience, AMoveStoppedAfterAnyCommitIsFinishedByARerun) {
    ASSERT_FALSE(reference().empty());
    int commits = 0;
    for (int n = 1;; ++n) {
        SCOPED_TRACE("stopped after commit " + std::to_string(n));
        Seeded s;
        auto stopped = s.move("crash_after_commits=" + std::to_string(n));
        if (stopped.status == 0) break;  // the whole move took fewer commits
        ASSERT_EQ(stopped.status, 128 + 9) << stopped.out << stopped.err;
        commits = n;
        // At most the receipt of the commit it was killed after.
        const std::size_t left = testing::receipts(s.store).size();
        EXPECT_LE(left, 1u);
        auto rerun = s.move();
        EXPECT_EQ(rerun.status, 0) << rerun.out << rerun.err;
        EXPECT_EQ(testing::without_receipts(test::normalized(s.store)), reference());
        EXPECT_EQ(testing::receipts(s.store).size(), left);
        EXPECT_TRUE(test::keys_open_under(*s.store.db(), master(), "t-acme", kDomain));
    }
    // The claim, copies (3), keys (2), the audit row, the flip, the clearing
    // (keys, then a page of each range), two accounts; then the clear of the
    // last one's receipt.
    EXPECT_EQ(commits, 14);
}

// A run killed right after writing its audit row leaves the row; the next run
// of the same move takes it over, and when that run's flip is refused, the
// row goes: no audit row tells of a move that never happened.
TEST(ReparentResilience, ARefusedFlipWithdrawsTheAuditRowOfAnEarlierAttempt) {
    Seeded s;
    // The claim, the copies (3), the key records (2), the audit row.
    auto stopped = s.move("crash_after_commits=7");
    ASSERT_EQ(stopped.status, 128 + 9) << stopped.out << stopped.err;
    const std::string trail = Keyspace::dns_audit_prefix("t-acme", kDomain);
    auto moves = [&] {
        int n = 0;
        for (const auto& row : s.store.dump(trail, Keyspace::prefix_end(trail))) {
            n += row.value.find("korvel-domain-reparent") != std::string::npos;
        }
        return n;
    };
    ASSERT_EQ(moves(), 1);

    // The re-run, held after its copies (its key records and audit row are
    // there already), while someone moves the domain elsewhere.
    const std::string pause = s.store.dir() + "/release";
    test::Started rerun(s.store.dir(), "rerun", kApply,
                        {{"KORVEL_DNS_MASTER_KEY_FILE", s.key_file},
                         {"KORVEL_ENGINE_FAULTS", "pause_after_commits=4"},
                         {"KORVEL_ENGINE_PAUSE_FILE", pause}});
    while (!std::filesystem::exists(pause + ".paused") && !rerun.ended()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    admin::DomainRecord elsewhere = *admin::DomainRecord::decode(*s.store.get(Keyspace::domain_index(kDomain)));
    elsewhere.tenant = "t-globex";
    s.store.put(Keyspace::domain_index(kDomain), elsewhere.serialize());
    std::ofstream(pause).put('\n');
    auto again = rerun.finish();
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(again.err.starts_with("REFUSING the flip: acme.example is now in tenant t-globex")) << again.err;
    EXPECT_EQ(moves(), 0);
}

// A writer adds records under whichever tenant the registry names while a
// move under injected faults is held after one of its commits, and goes on at
// a steady pace while the move runs on: every row it wrote ends under the
// destination, carried there when it was written under the source.
TEST(ReparentResilience, RowsWrittenDuringTheMoveAreNotLost) {
    constexpr int kHeldRows = 5, kSteadyRows = 40;
    constexpr auto kEvery = std::chrono::milliseconds(2);
    // Held after the claim, the copies and the audit row, before the flip;
    // and after the flip.
    const long held_after[] = {1, 4, 7, 8};
    std::size_t under_source = 0, under_destination = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Seeded s;
        test::ZoneWriter writer(s.store.db(), kDomain);
        testing::ProgramOptions options{.env = {{"NO_COLOR", "1"}, {"KORVEL_DNS_MASTER_KEY_FILE", s.key_file}}};
        options.env.merge(testing::engine_faults("conflict=0.2,short_batch=0.3", round + 1));
        auto meanwhile = [&] {
            writer.write(kHeldRows);
            writer.start(kSteadyRows, kEvery);
        };
        auto held = testing::run_held(test::kProgram, kApply, options, held_after[round], s.store.dir() + "/release",
                                      meanwhile);
        ASSERT_TRUE(held.held);
        writer.finish();
        EXPECT_EQ(held.run.status, 0) << held.run.out << held.run.err;

        const std::string rr = Keyspace::dns_rrset_prefix("t-acme", kDomain);
        for (const auto& [tenant, suffixes] : writer.written()) {
            (tenant == "t-acme" ? under_destination : under_source) += suffixes.size();
            for (const std::string& suffix : suffixes) {
                EXPECT_EQ(s.store.get(rr + suffix), "rr") << tenant << " " << suffix;
                EXPECT_EQ(s.store.get(writer.audit_key("t-acme", suffix)), "audit") << tenant << " " << suffix;
            }
        }
        const std::string source_zone = Keyspace::dns_rrset_prefix("t-acme-legacy", kDomain);
        EXPECT_TRUE(s.store.dump(source_zone, Keyspace::prefix_end(source_zone)).empty());
    }
    // The writer was at work on both sides of the flip.
    EXPECT_GT(under_source, 0u);
    EXPECT_GT(under_destination, 0u);
}

}  // namespace
}  // namespace korvel::reparent
