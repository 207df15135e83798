// The shared start-up and shutdown, end to end through a built program.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "testing/run_program.h"
#include "testing/store_fixture.h"

namespace korvel {
namespace {

const std::string kProbe = std::string(KORVEL_TOOLS_DIR) + "/program_probe";

TEST(ProgramStartup, MainTaskRunsAgainstTheDefaultStore) {
    testing::FreshStore store;
    auto run = testing::run_program(kProbe, {"check"}, {.env = {{"NO_COLOR", "1"}}});
    EXPECT_EQ(run.out, "store ok\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(store.get("korvel-probe"), std::nullopt);
}

TEST(ProgramStartup, OutcomesBecomeStatusesAndMessages) {
    testing::FreshStore store;
    struct Case {
        std::vector<std::string> args;
        std::string err;
        int status;
    };
    const Case cases[] = {
        {{}, "usage: program_probe check|fail|status N\n", 2},
        {{"fail"}, "Error: Internal(\"it \\\"broke\\\"\")\n", 1},
        {{"status", "0"}, "", 0},
        {{"status", "3"}, "", 3},
    };
    for (const auto& c : cases) {
        auto run = testing::run_program(kProbe, c.args);
        EXPECT_EQ(run.out, "") << ::testing::PrintToString(c.args);
        EXPECT_EQ(run.err, c.err) << ::testing::PrintToString(c.args);
        EXPECT_EQ(run.status, c.status) << ::testing::PrintToString(c.args);
    }
}

// A process that has loaded the master key is no longer dumpable: an abort or
// a crash never writes the key to a core file.
TEST(ProgramStartup, LoadingTheMasterKeyKeepsTheProcessOutOfCoreDumps) {
    testing::FreshStore store;
    const std::string key_file = store.dir() + "/master.key";
    std::ofstream(key_file) << "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n";
    struct Case {
        std::optional<std::string> key_file;
        std::string out;
    };
    const Case cases[] = {
        {std::nullopt, "dumpable 1\n"},  // the check itself sees a dumpable process
        {key_file, "dumpable 0\n"},
    };
    for (const Case& c : cases) {
        auto run = testing::run_program(kProbe, {"master-key"}, {.env = {{"KORVEL_DNS_MASTER_KEY_FILE", c.key_file}}});
        EXPECT_EQ(run.out, c.out) << c.key_file.value_or("no key");
        EXPECT_EQ(run.err, "") << c.key_file.value_or("no key");
        EXPECT_EQ(run.status, 0) << c.key_file.value_or("no key");
    }
}

TEST(ProgramStartup, MissingClusterFileIsReportedByTheMainTask) {
    testing::FreshStore store;
    auto run = testing::run_program(kProbe, {"check"}, {.env = {{"FDB_CLUSTER_FILE", store.dir() + "/absent.cluster"}}});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: FdbError { error_code: 1515 }\n");
    EXPECT_EQ(run.status, 1);
}

}  // namespace
}  // namespace korvel
