// How a writing program ends, as far as its receipts go: every ending but a
// kill clears them before the process is gone. A run whose report cannot be
// written (status 101) has still done its work, and leaves that work and no
// receipt; the clear at the end never holds an ended run for ever, and says
// so when it could not commit.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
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
        {"the recount",
         [](testing::FreshStore& store) {
             for (int i = 0; i < 5; ++i) store.put(Keyspace::prov_account_id_prefix() + "acct-" + std::to_string(i), "t");
         },
         kCount,
         {}},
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
// committed, the command still ends, with its report and one line saying
// what is left; the receipt it leaves ages out.
TEST(Endings, TheLastClearNeverHoldsAnEndedRunForEver) {
    testing::FreshStore store;
    seed_cell(store);
    const std::string holder_pause = store.dir() + "/holder";
    std::thread holder;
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
        });
    std::ofstream(holder_pause).put('\n');
    holder.join();
    ASSERT_TRUE(held.held);
    EXPECT_EQ(held.run.status, 0) << held.run.err;
    EXPECT_NE(held.run.out, "");
    EXPECT_EQ(held.run.err,
              "1 receipt of this run is left in the store (its clear did not commit in time); it clears itself after "
              "seven days\n");
    EXPECT_EQ(testing::receipts(store).size(), 1u);
}

}  // namespace
}  // namespace korvel
