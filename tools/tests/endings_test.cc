// How a writing program ends, as far as its receipts go: every ending but a
// kill clears them before the process is gone. A run whose report cannot be
// written (status 101) has still done its work, and leaves that work and no
// receipt; the clear at the end never holds an ended run for ever, and says
// so when it could not commit, or may not have.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "admin/cell_records.h"
#include "demo/deployment.h"
#include "store/keyspace.h"
#include "testing/held_run.h"
#include "testing/receipts.h"
#include "testing/run_program.h"
#include "testing/store_fixture.h"
#include "tools/cellops/test_support.h"
#include "tools/tests/invite_support.h"
#include "tools/tests/passwd_support.h"

namespace korvel {
namespace {

using store::Keyspace;

const std::string kCount = std::string(KORVEL_TOOLS_DIR) + "/korvel-backfill-account-count";

// One writing command and the store it needs.
struct Command {
    const char* name;
    std::function<void(testing::FreshStore&)> seed;
    std::string program;
    std::vector<std::string> args;
    std::string input = {};
};

void seed_cell(testing::FreshStore& store) {
    cellops::test::put_cell(store, admin::CellRecord{.id = "eu-1", .smtp = "mx.eu-1:25", .mailboxes = 40});
}

void seed_accounts(testing::FreshStore& store) {
    for (int i = 0; i < 5; ++i) store.put(Keyspace::prov_account_id_prefix() + "acct-" + std::to_string(i), "t");
}

std::vector<Command> commands() {
    return {
        {"invite new",
         [](testing::FreshStore& store) {
             demo::Seed seed;
             seed.tenant("t-acme", "acme");
             seed.domain(demo::domain("acme.example", "t-acme", "id-acme"));
             ASSERT_TRUE(seed.write(*store.db()));
         },
         invite_test::kInvite,
         {"new", "--domain", "acme.example", "--uses", "3"}},
        {"cell-ops put", seed_cell, cellops::test::kProgram, {"put", "--cell", "eu-1", "--capacity", "104"}},
        {"cell-ops pause", [](testing::FreshStore&) {}, cellops::test::kProgram,
         {"pause", "--domain", "acme.example", "--secs", "120", "--reason", "tenant move", "--yes"}},
        {"the recount", seed_accounts, kCount, {}},
        {"passwd from a pipe", passwd_test::seed_accounts, passwd_test::kPasswd, {"ann@acme.example"},
         "a long enough password\n"},
    };
}

// Standard output full: the command's write stands, only its report is
// lost, and it leaves no receipt.
TEST(Endings, AReportThatCannotBeWrittenLeavesTheWriteAndNoReceipt) {
    for (const Command& c : commands()) {
        SCOPED_TRACE(c.name);
        testing::FreshStore store;
        c.seed(store);
        const auto before = store.dump();
        std::vector<std::string> args = {"-c", R"(exec "$0" "$@" >/dev/full)", c.program};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = testing::run_program(
            "/bin/bash", args,
            {.env = {{"KORVEL_CELL_ID", "eu-1"}, {"NO_COLOR", "1"}}, .input = c.input,
             .kill_after = std::chrono::seconds(60)});
        EXPECT_EQ(run.status, 101) << run.err;
        EXPECT_NE(run.err.find("failed printing to stdout: No space left on device\n"), std::string::npos) << run.err;
        EXPECT_NE(testing::without_receipts(store.dump()), before);
        EXPECT_EQ(testing::receipts(store), std::vector<fdb::KeyValue>());
    }
}

// Under reads that fail as too old most of the time, the last clear either
// clears every receipt or says how many it left: never neither.
TEST(Endings, TheLastClearUnderTooOldReadsClearsOrSaysWhatItLeft) {
    int warned = 0;
    for (unsigned long seed : {1, 2, 3, 4, 5, 6, 7, 8}) {
        SCOPED_TRACE(seed);
        testing::FreshStore store;
        seed_cell(store);
        const auto run = cellops::test::run({"put", "--cell", "eu-1", "--capacity", "104"},
                                            cellops::test::faults("too_old=0.65", static_cast<unsigned>(seed)));
        if (run.status != 0) continue;  // the put itself gave up
        const std::size_t left = testing::receipts(store).size();
        if (left == 0) {
            EXPECT_EQ(run.err, "");
            continue;
        }
        ++warned;
        EXPECT_EQ(left, 1u);
        EXPECT_EQ(run.err,
                  "1 receipt of this run is left in the store (its clear did not commit in time); it clears itself "
                  "after seven days\n");
    }
    EXPECT_GT(warned, 0);  // seed 4 gives up its clear
}

// The clear at the end is bounded: with the store's write lock held by a
// process stopped inside its commit from the moment the command's own write
// committed, the command still ends, its clear's wait for the lock cut short
// by the clear's timeout (while the holder is still stopped), with its report
// and one line saying what may be left: a commit the client stopped waiting
// for may yet apply, as far as the command can tell. Here it did not, and the
// receipt it leaves ages out.
TEST(Endings, TheLastClearNeverHoldsAnEndedRunForEver) {
    testing::FreshStore store;
    seed_cell(store);
    const std::string holder_pause = store.dir() + "/holder";
    std::thread holder;
    std::chrono::steady_clock::time_point let_go;
    const auto held = testing::run_held(
        cellops::test::kProgram, {"put", "--cell", "eu-1", "--capacity", "104"},
        {.env = {{"KORVEL_CELL_ID", "eu-1"}, {"NO_COLOR", "1"}}}, 1, store.dir() + "/pause", [&] {
            holder = std::thread([&] {
                testing::run_program(cellops::test::kProgram, {"put", "--cell", "eu-2"},
                                     {.env = {{"KORVEL_CELL_ID", "eu-1"},
                                              {"KORVEL_ENGINE_FAULTS", "pause_at=write_lock"},
                                              {"KORVEL_ENGINE_PAUSE_FILE", holder_pause}},
                                      .kill_after = std::chrono::seconds(60)});
            });
            while (!std::filesystem::exists(holder_pause + ".paused")) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            let_go = std::chrono::steady_clock::now();
        });
    const auto ended = std::chrono::steady_clock::now();
    std::ofstream(holder_pause).put('\n');
    holder.join();
    ASSERT_TRUE(held.held);
    EXPECT_EQ(held.run.status, 0) << held.run.err;
    EXPECT_NE(held.run.out, "");
    EXPECT_EQ(held.run.err,
              "1 receipt of this run may be left in the store (the result of its commit or of its clear is unknown); it "
              "clears itself after seven days\n");
    // A sanity check, not a measure: the clear gave up at its own bound
    // (kReceiptClearTime), not after the engine's 10 s wait for a lock.
    EXPECT_LT(ended - let_go, std::chrono::seconds(10));
    EXPECT_EQ(testing::receipts(store).size(), 1u);
}

// The line never says more than the command knows. A clear whose commit is
// reported as maybe committed and stays in flight (unknown_plan's 'f'),
// while the reads of its retries fail as too old until it gives up, may
// still land: it does, once the command closes its handle. So the line
// counts as left only the receipts the command knows to be there, and says
// of the others that they may be; once the command has ended, the store
// holds at least the first and at most both.
TEST(Endings, TheLastClearSaysNoMoreThanItKnows) {
    static const std::regex shape(
        "([0-9]+) receipts? of this run (?:is|are) left in the store \\((?:its|their) clear did not commit in "
        "time\\)(?: and ([0-9]+) more may be \\(the result of (?:its commit or of its clear|their commits or of their "
        "clears) is unknown\\))?; (?:it clears itself|they clear themselves) after seven days\n|([0-9]+) receipts? of "
        "this run may be left in the store \\(the result of (?:its commit or of its clear|their commits or of their "
        "clears) is unknown\\); (?:it clears itself|they clear themselves) after seven days\n");
    int unsure = 0;
    for (unsigned long seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        testing::FreshStore store;
        seed_accounts(store);
        const auto run = testing::run_program(kCount, {},
                                              {.env = testing::engine_faults("unknown_plan=-f,too_old=0.5", seed),
                                               .kill_after = std::chrono::seconds(60)});
        if (run.status != 0) continue;  // the recount itself gave up
        const std::size_t stored = testing::receipts(store).size();
        if (run.err.empty()) {
            EXPECT_EQ(stored, 0u);
            continue;
        }
        std::smatch said;
        ASSERT_TRUE(std::regex_match(run.err, said, shape)) << run.err;
        const std::size_t known = said[1].matched ? std::stoul(said[1]) : 0;
        const std::size_t maybe = said[2].matched ? std::stoul(said[2]) : said[3].matched ? std::stoul(said[3]) : 0;
        EXPECT_GE(stored, known) << run.err;
        EXPECT_LE(stored, known + maybe) << run.err;
        if (maybe > 0) ++unsure;
    }
    EXPECT_GT(unsure, 0);  // seed 2 gives up with its clear in flight
}

}  // namespace
}  // namespace korvel
