// korvel-backfill-account-count end to end: the built program against a
// fresh store, its report line, its status and the stored counter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "store/keyspace.h"
#include "store/runner.h"
#include "testing/held_run.h"
#include "testing/run_program.h"
#include "testing/store_fixture.h"
#include "tools/tests/backfill_support.h"
#include "testing/receipts.h"

namespace korvel {
namespace {

using namespace std::string_literals;
using store::Keyspace;

const std::string kProgram = std::string(KORVEL_TOOLS_DIR) + "/korvel-backfill-account-count";

testing::ProgramRun recount(const std::vector<std::string>& args = {}, const std::string& faults = "",
                            unsigned long seed = 1) {
    testing::ProgramOptions options{.kill_after = std::chrono::seconds(60)};
    if (!faults.empty()) options.env = testing::engine_faults(faults, seed);
    options.env["NO_COLOR"] = "1";
    return testing::run_program(kProgram, args, options);
}

// `n` entries of the account-id index, and rows beside it that are not.
void seed_accounts(testing::FreshStore& store, int n) {
    auto done =
        store::run(*store.db(), [&](fdb::Transaction& tx) -> std::expected<void, store::TxError<store::NoBodyError>> {
            for (int i = 0; i < n; ++i) {
                const std::string id = "acct-" + std::to_string(100000 + i);
                tx.set(Keyspace::prov_account_id_prefix() + id, "t1\0"s + id + "@a.example");
            }
            tx.set("prov\0acctid\x01"s, "not an entry");
            tx.set(Keyspace::prov_account("t1", "a@a.example"), "not an entry");
            return {};
        });
    ASSERT_TRUE(done);
}

std::string counter(std::uint64_t n) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
    return bytes;
}

TEST(BackfillAccountCount, DryRunComparesWithoutWriting) {
    struct Case {
        const char* name;
        int accounts;
        std::optional<std::string> stored;
        std::string line;
    };
    const Case cases[] = {
        {"in agreement", 3, counter(3),
         "dry run: 3 account(s) in the index; stored counter reads 3 (in agreement); nothing written\n"},
        {"stored above", 3, counter(5),
         "dry run: 3 account(s) in the index; stored counter reads 5 (off by 2); nothing written\n"},
        {"stored below", 5, counter(3),
         "dry run: 5 account(s) in the index; stored counter reads 3 (off by 2); nothing written\n"},
        {"absent", 2, std::nullopt,
         "dry run: 2 account(s) in the index; stored counter reads unknown (no usable counter stored); nothing "
         "written\n"},
        {"four bytes", 2, "\x02\0\0\0"s,
         "dry run: 2 account(s) in the index; stored counter reads unknown (no usable counter stored); nothing "
         "written\n"},
        {"negative", 2, counter(UINT64_MAX),
         "dry run: 2 account(s) in the index; stored counter reads unknown (no usable counter stored); nothing "
         "written\n"},
        {"empty index", 0, counter(0),
         "dry run: 0 account(s) in the index; stored counter reads 0 (in agreement); nothing written\n"},
    };
    for (const auto& c : cases) {
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"--dry-run"}, {"--dry-run", "--dry-run"}}) {
            testing::FreshStore store;
            seed_accounts(store, c.accounts);
            if (c.stored) store.put(Keyspace::prov_stats_accounts(), *c.stored);
            const auto before = store.dump();
            auto run = recount(args);
            EXPECT_EQ(run.status, 0) << c.name;
            EXPECT_EQ(run.err, "") << c.name;
            EXPECT_EQ(run.out, c.line) << c.name;
            EXPECT_EQ(store.dump(), before) << c.name;
        }
    }
}

TEST(BackfillAccountCount, RecountStoresTheCount) {
    struct Case {
        const char* name;
        int accounts;
        std::optional<std::string> stored;
        std::vector<std::string> args;
        std::string count;
        std::string was;
    };
    const Case cases[] = {
        {"counter absent", 3, std::nullopt, {}, "3", "absent"},
        {"counter too short", 3, "\x01\0"s, {}, "3", "absent"},
        {"counter minus one", 3, counter(UINT64_MAX), {}, "3", "-1"},
        {"counter wrong", 3, counter(41), {}, "3", "41"},
        {"empty index", 0, counter(7), {}, "0", "7"},
    };
    for (const auto& c : cases) {
        testing::FreshStore store;
        seed_accounts(store, c.accounts);
        if (c.stored) store.put(Keyspace::prov_stats_accounts(), *c.stored);
        auto run = recount(c.args);
        EXPECT_EQ(run.status, 0) << c.name;
        EXPECT_EQ(run.err, "") << c.name;
        EXPECT_THAT(run.out,
                    ::testing::MatchesRegex("counted " + c.count +
                                            R"( account\(s\) in [0-9]+\.[0-9]s; stored /prov/stats/accounts \(was )" +
                                            c.was + "\\)\n"))
            << c.name;
        EXPECT_EQ(store.get(Keyspace::prov_stats_accounts()), counter(std::stoull(c.count))) << c.name;
    }
}

TEST(BackfillAccountCount, AnyOtherArgumentIsRefusedBeforeAnythingIsWritten) {
    testing::FreshStore store;
    seed_accounts(store, 3);
    backfill_test::expect_only_dry_run_accepted(store, "korvel-backfill-account-count",
                                                [](std::vector<std::string> args) { return recount(args); });
}

// Under short batches, conflicts and commits of unknown result (applied or
// not), the count is stored exactly, as without faults.
TEST(BackfillAccountCount, InjectedFaultsStoreTheExactCount) {
    for (const char* faults :
         {"short_batch=0.6,conflict=0.3", "unknown_applied=0.5,short_batch=0.3", "unknown_unapplied=0.5,too_old=0.1"}) {
        for (unsigned long seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(std::string(faults) + " seed " + std::to_string(seed));
            testing::FreshStore store;
            seed_accounts(store, 12345);
            store.put(Keyspace::prov_stats_accounts(), counter(5));
            const auto dry = recount({"--dry-run"}, faults, seed);
            EXPECT_EQ(dry.status, 0) << dry.err;
            EXPECT_EQ(dry.out,
                      "dry run: 12345 account(s) in the index; stored counter reads 5 (off by 12340); nothing "
                      "written\n");
            auto run = recount({}, faults, seed);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
            EXPECT_THAT(run.out,
                        ::testing::MatchesRegex(
                            R"(counted 12345 account\(s\) in [0-9]+\.[0-9]s; stored /prov/stats/accounts \(was 5\)
)"));
            EXPECT_EQ(store.get(Keyspace::prov_stats_accounts()), counter(12345));
            EXPECT_TRUE(testing::receipts(store).empty());
        }
    }
}

// A commit reported as unknown that applied is recognised by the retry (its
// receipt), and one that did not apply is made again: the count is stored
// once, the run ends, and it reports the counter it found before its write,
// not its own write read back.
TEST(BackfillAccountCount, UnknownCommitResultsReportTheCounterFound) {
    for (const auto& [faults, seeds] : {std::pair{"unknown_applied=1", 1ul}, std::pair{"unknown_plan=u", 1ul},
                                        std::pair{"unknown_plan=ua", 1ul}, std::pair{"unknown_applied=0.5", 4ul},
                                        std::pair{"unknown_applied=0.4,unknown_unapplied=0.4,conflict=0.2", 4ul}}) {
        for (unsigned long seed = 1; seed <= seeds; ++seed) {
            SCOPED_TRACE(std::string(faults) + " seed " + std::to_string(seed));
            testing::FreshStore store;
            seed_accounts(store, 305);
            store.put(Keyspace::prov_stats_accounts(), counter(7));
            auto run = recount({}, faults, seed);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
            EXPECT_THAT(run.out,
                        ::testing::MatchesRegex(
                            R"(counted 305 account\(s\) in [0-9]+\.[0-9]s; stored /prov/stats/accounts \(was 7\)
)"));
            EXPECT_EQ(store.get(Keyspace::prov_stats_accounts()), counter(305));
        }
    }
}

// What the mail server does when it creates an account: the index key and
// the counter raised by one, in one transaction.
void create_account(testing::FreshStore& store, const std::string& id) {
    auto done =
        store::run(*store.db(), [&](fdb::Transaction& tx) -> std::expected<void, store::TxError<store::NoBodyError>> {
            auto stored = tx.get(Keyspace::prov_stats_accounts());
            if (!stored) return std::unexpected(stored.error());
            std::uint64_t n = 0;
            for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(stored->value_or(counter(0))[i]);
            tx.set(Keyspace::prov_account_id_prefix() + id, "t1\0"s + id + "@a.example");
            tx.set(Keyspace::prov_stats_accounts(), counter(n + 1));
            return {};
        });
    ASSERT_TRUE(done);
}

// The recount's counter write applied and was reported unknown; the process
// is held right after that durable commit while the mail server creates an
// account, moving the counter past the count and adding an index key. The
// retry finds the commit's receipt: the count it wrote was stored, so it
// ends with its report of that count, and writes nothing more: the counter
// holds what the mail server left, never the recount's count again, and the
// index is not counted again.
TEST(BackfillAccountCount, ACountThatLandedBeforeAnAccountCreationIsReportedAndTheCreationStays) {
    for (const char* faults : {"unknown_plan=a", "unknown_applied=1"}) {
        SCOPED_TRACE(faults);
        testing::FreshStore store;
        seed_accounts(store, 3);
        store.put(Keyspace::prov_stats_accounts(), counter(7));
        testing::ProgramOptions options{.env = testing::engine_faults(faults, 1)};
        options.env["NO_COLOR"] = "1";
        auto held = testing::run_held(kProgram, {}, options, 1, store.dir() + "/release", [&] {
            // The recount's write (its count of 3) is stored.
            EXPECT_EQ(store.get(Keyspace::prov_stats_accounts()), counter(3));
            create_account(store, "acct-new");
        });
        ASSERT_TRUE(held.held);
        EXPECT_EQ(held.run.status, 0) << held.run.err;
        EXPECT_EQ(held.run.err, "");
        EXPECT_THAT(held.run.out, ::testing::MatchesRegex(
                                      R"(counted 3 account\(s\) in [0-9]+\.[0-9]s; stored /prov/stats/accounts \(was 7\)
)"));
        EXPECT_EQ(store.get(Keyspace::prov_stats_accounts()), counter(4));
        EXPECT_EQ(
            store.dump(Keyspace::prov_account_id_prefix(), Keyspace::prefix_end(Keyspace::prov_account_id_prefix()))
                .size(),
            4u);
        EXPECT_TRUE(testing::receipts(store).empty());
    }
}

// A counter that holds the count is no proof that the count was stored: the
// mail server moves it by one per account and can bring it there by itself.
// The recount reads the counter (98) in its writing transaction and is held
// there while two accounts are created (counter 100, index 102); it then
// writes its count of 100, a commit reported unknown that did not apply. The
// retry finds no receipt, so it does not take the counter's 100 for its own
// write: it decides again, finds the counter moved since its count began,
// counts again and stores the index's true size over the counter it found.
TEST(BackfillAccountCount, ACounterThatReachesTheCountByItselfIsNotTakenForTheWrite) {
    testing::FreshStore store;
    seed_accounts(store, 100);
    store.put(Keyspace::prov_stats_accounts(), counter(98));
    testing::ProgramOptions options{.env = testing::engine_faults("unknown_plan=u", 1)};
    options.env["NO_COLOR"] = "1";
    // The second get: the writing transaction's read of the counter (the
    // first is the read before the count; the first attempt reads no
    // receipt).
    auto held = testing::run_held_at(kProgram, {}, options, "pause_after_gets=2", store.dir() + "/release", [&] {
        create_account(store, "acct-new-1");
        create_account(store, "acct-new-2");
    });
    ASSERT_TRUE(held.held);
    EXPECT_EQ(held.run.status, 0) << held.run.err;
    EXPECT_EQ(held.run.err, "");
    EXPECT_THAT(held.run.out, ::testing::MatchesRegex(
                                  R"(counted 102 account\(s\) in [0-9]+\.[0-9]s; stored /prov/stats/accounts \(was 100\)
)"));
    EXPECT_EQ(store.get(Keyspace::prov_stats_accounts()), counter(102));
    EXPECT_EQ(
        store.dump(Keyspace::prov_account_id_prefix(), Keyspace::prefix_end(Keyspace::prov_account_id_prefix())).size(),
        102u);
    EXPECT_TRUE(testing::receipts(store).empty());
}

TEST(BackfillAccountCount, AStoreThatCannotBeReadEndsWithTheError) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{}, {"--dry-run"}}) {
        testing::FreshStore store;
        testing::ProgramOptions options;
        options.env["NO_COLOR"] = "1";
        options.env["FDB_CLUSTER_FILE"] = store.dir() + "/missing.cluster";
        auto run = testing::run_program(kProgram, args, options);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "Error: Fdb(\"FdbError { error_code: 1515 }\")\n");
    }
}

TEST(BackfillAccountCount, AnArgumentThatIsNotUtf8EndsTheProcess) {
    testing::FreshStore store;
    store.put("k", "v");
    const auto before = store.dump();
    auto run = testing::run_program(kProgram, {"--dry-run", "\xff"}, {.env = {{"NO_COLOR", "1"}}, .input = {}});
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "a command-line argument is not valid UTF-8\n");
    EXPECT_EQ(store.dump(), before);
}

}  // namespace
}  // namespace korvel
