// A tick is safe to run at any moment and under any fault: under injected
// conflicts and unknown commit results, after a crash right after its commit,
// and beside a concurrent tick, it ends in the state of one clean step, with
// one new key at most, never two.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "admin/dkimrotate.h"
#include "testing/held_run.h"
#include "tools/tests/dkim_rotate_support.h"

namespace korvel::dkim_rotate_test {
namespace {

using admin::StoredDkimKey;
using admin::dkimkeys::encode_keys;

const char* const kFaults = "conflict=0.3,unknown_applied=0.2,unknown_unapplied=0.2,too_old=0.05";

// One state of the rotation, the step due from it with zero holds, and what a
// clean step leaves, given the time it was taken and the minted key.
struct Phase {
    const char* step;
    std::vector<StoredDkimKey> keys;
};

std::vector<Phase> phases() {
    const StoredDkimKey a = sealed_key("zd1", "active", 1000, 1000);
    const StoredDkimKey n = sealed_key("zd2", "published", 2000, 2000);
    StoredDkimKey retiring = sealed_key("zd1", "retiring", 1000, 3000);
    StoredDkimKey active = sealed_key("zd2", "active", 2000, 3000);
    return {{"PrePublish", {a}}, {"Switch", {a, n}}, {"Retire", {retiring, active}}};
}

// The record a clean step from `keys` stores when taken at `now`, minting
// `minted` for a pre-publish.
std::string clean_step(const Phase& phase, std::uint64_t now, const std::optional<StoredDkimKey>& minted) {
    std::vector<StoredDkimKey> keys = phase.keys;
    auto step = admin::dkimkeys::plan_rotate(keys, now, {.lifetime_secs = 7776000, .hold_secs = 0});
    EXPECT_TRUE(step);
    EXPECT_EQ(step ? step->debug() : "", phase.step);
    admin::dkimkeys::apply_rotate(keys, step.value_or(admin::RotateStep{}), now, minted);
    return encode_keys(keys);
}

// Checks that the store holds exactly what one clean step taken between
// `earliest` and `latest` leaves.
void expect_one_step(Deployment& d, const Phase& phase, std::uint64_t earliest, std::uint64_t latest) {
    const std::vector<StoredDkimKey> stored = d.stored_keys();
    const std::string_view step = phase.step;
    std::optional<StoredDkimKey> minted;
    std::uint64_t now = latest;  // a retirement stamps no time
    if (step == "PrePublish") {
        ASSERT_EQ(stored.size(), 2u) << "one new key, never two";
        minted = stored[1];
        EXPECT_EQ(minted->selector, "zd2");
        EXPECT_TRUE(sealed_half_matches(*minted));
        now = minted->created;
    } else if (step == "Switch") {
        ASSERT_FALSE(stored.empty());
        now = stored[0].state_since;
    }
    EXPECT_GE(now, earliest);
    EXPECT_LE(now, latest);
    EXPECT_EQ(d.record(), clean_step(phase, now, minted));
}

TEST(DkimRotateResilience, InjectedFaultsEndInTheStateOfOneCleanStep) {
    for (const Phase& phase : phases()) {
        for (int seed = 1; seed <= 6; ++seed) {
            SCOPED_TRACE(std::string(phase.step) + ", seed " + std::to_string(seed));
            Deployment d;
            d.keys(phase.keys);
            const std::uint64_t earliest = wall_secs();
            auto run = d.tick({"--hold-secs", "0"}, testing::engine_faults(kFaults, seed));
            const std::uint64_t latest = wall_secs();
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
            EXPECT_TRUE(run.out.starts_with("stepped: " + std::string(phase.step) + "\n")) << run.out;
            expect_one_step(d, phase, earliest, latest);
        }
    }
}

TEST(DkimRotateResilience, ATickKilledAfterItsCommitIsNotRepeated) {
    for (const Phase& phase : phases()) {
        SCOPED_TRACE(phase.step);
        Deployment d;
        d.keys(phase.keys);
        const std::uint64_t earliest = wall_secs();
        auto killed = d.tick({"--hold-secs", "0"}, {{"KORVEL_ENGINE_FAULTS", "crash_after_commits=1"}});
        const std::uint64_t latest = wall_secs();
        ASSERT_EQ(killed.status, 128 + 9) << killed.out << killed.err;
        expect_one_step(d, phase, earliest, latest);
        const std::string after = *d.record();

        // Run again with the default hold and an endless lifetime: nothing
        // is due in the state the step left.
        auto rerun = d.tick({"--lifetime-secs", "18446744073709551615"});
        EXPECT_EQ(rerun.status, 0) << rerun.err;
        EXPECT_TRUE(rerun.out.starts_with("no step: ")) << rerun.out;
        EXPECT_EQ(d.record(), after);
    }
}

TEST(DkimRotateResilience, TwoConcurrentTicksTakeOneStep) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const Phase phase = phases()[0];
        Deployment d;
        d.keys(phase.keys);
        const std::uint64_t earliest = wall_secs();
        testing::ProgramRun first, second;
        std::thread other([&] { second = d.tick(); });
        first = d.tick();
        other.join();
        const std::uint64_t latest = wall_secs();
        for (const auto* run : {&first, &second}) {
            EXPECT_EQ(run->status, 0) << run->err;
            EXPECT_EQ(run->err, "");
        }
        const int stepped = (first.out.starts_with("stepped: PrePublish\n") ? 1 : 0) +
                            (second.out.starts_with("stepped: PrePublish\n") ? 1 : 0);
        EXPECT_EQ(stepped, 1) << first.out << second.out;
        expect_one_step(d, phase, earliest, latest);
    }
}

// A tick held right after its pre-publishing commit, whose result it then
// learns as unknown, while the rotation goes on past that key and the next:
// the retry finds its commit's receipt, so its step was taken. It reports
// that step and lists the selectors as it finds them, writing nothing more:
// never zd2 a second time, nor a step of its own over the other ticks'.
TEST(DkimRotateResilience, ATickThatFindsTheRotationMovedOnReportsItsStepAndWritesNothingMore) {
    Deployment d;
    d.keys({sealed_key("zd1", "active", 1000, 1000)});
    const std::vector<std::string> quick = {
        "tick",        "--domain", std::string(kDomain), "--master-key-file", d.key_file, "--lifetime-secs", "0",
        "--hold-secs", "0"};
    // Two rotations later, as the other ticks leave it: zd2 was switched in,
    // then retired when zd3 took over.
    const StoredDkimKey zd3 = sealed_key("zd3", "active", 1000, 1000);
    const std::string rotated = encode_keys({zd3});
    auto held = testing::run_held(kProgram, quick, {.env = testing::engine_faults("unknown_applied=1", 1)}, 1,
                                  d.store.dir() + "/release", [&] {
                                      const auto keys = d.stored_keys();
                                      ASSERT_EQ(keys.size(), 2u);
                                      EXPECT_EQ(keys[1].selector, "zd2");
                                      d.store.put(dkim_key(), rotated);
                                  });
    ASSERT_TRUE(held.held);
    EXPECT_EQ(d.record(), rotated);
    EXPECT_EQ(held.run.status, 0) << held.run.err;
    EXPECT_EQ(held.run.err, "");
    EXPECT_EQ(held.run.out, "stepped: PrePublish\nmail.example: 1 selector(s) published\n" + listing_line(zd3));
}

// A tick proves the master key on the record it reads first, then re-reads
// it in its writing transaction. Held between the two, while the record is
// replaced by one whose published key was sealed under another master key,
// it proves that record again and refuses: the foreign key is never switched
// in to sign, and nothing is written.
TEST(DkimRotateResilience, AKeyAddedMeanwhileUnderAnotherMasterKeyIsNeverSwitchedTo) {
    Deployment d;
    const StoredDkimKey active = sealed_key("zd1", "active", 1000, 1000);
    d.keys({active, sealed_key("zd2", "published", 2000, 2000)});
    const auto other = admin::MasterKey::from_hex(std::string(64, '7'));
    ASSERT_TRUE(other);
    auto foreign = admin::dkimkeys::mint_key(*other, kTenant, kDomain, "zd3", 2000, "published");
    ASSERT_TRUE(foreign) << foreign.error().display();
    const std::string replaced = encode_keys({active, *foreign});

    const std::vector<std::string> args = {"tick", "--domain", std::string(kDomain), "--master-key-file", d.key_file,
                                           "--hold-secs", "0"};
    // The program's second read-only step is its first read of the record.
    auto held = testing::run_held_at(kProgram, args, {}, "pause_after_reads=2", d.store.dir() + "/release",
                                     [&] { d.store.put(dkim_key(), replaced); });
    ASSERT_TRUE(held.held);
    EXPECT_EQ(held.run.out, "");
    EXPECT_THAT(held.run.err, ::testing::StartsWith("rotation refused: stored DKIM key did not decrypt (selector zd3: "));
    EXPECT_THAT(held.run.err, ::testing::EndsWith("); REFUSING to rotate \u2014 check the master key file " + d.key_file +
                                                  " (--master-key-file) before anything else\n"));
    EXPECT_EQ(held.run.status, 1);
    EXPECT_EQ(d.record(), replaced);
}

}  // namespace
}  // namespace korvel::dkim_rotate_test
