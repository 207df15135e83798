// The shared start-up and shutdown, end to end through a built program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "testing/key_file.h"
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
    testing::write_key_file(key_file, "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n");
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

// A report read through a pipe arrives line by line while the program runs:
// the probe prints its first line and waits for the reader, who goes on only
// once that line has arrived. Were the line held in a buffer until exit, both
// would wait; the poll's time limit only ends such a hang.
TEST(ProgramStartup, ReportLinesReachAPipeAsTheyArePrinted) {
    testing::FreshStore store;
    int to_child[2];
    int from_child[2];
    ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(from_child, O_CLOEXEC), 0);
    std::string path = kProbe;
    std::string mode = "lines";
    char* argv[] = {path.data(), mode.data(), nullptr};
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        execv(argv[0], argv);
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);

    // Reads until `text` holds a line feed after `from`, or the stream ends.
    std::string text;
    auto read_line = [&](std::size_t from) {
        while (text.find('\n', from) == std::string::npos) {
            pollfd p{from_child[0], POLLIN, 0};
            if (poll(&p, 1, 60'000) != 1) return false;
            char buf[256];
            const ssize_t got = read(from_child[0], buf, sizeof buf);
            if (got <= 0) return false;
            text.append(buf, static_cast<std::size_t>(got));
        }
        return true;
    };
    const bool first = read_line(0);
    EXPECT_TRUE(first) << "the first line did not arrive while the program ran";
    if (first) {
        EXPECT_EQ(text.substr(0, text.find('\n') + 1), "first line\n");
        ASSERT_EQ(write(to_child[1], "g", 1), 1);
        for (std::size_t from = 0; read_line(from);) from = text.rfind('\n') + 1;
    } else {
        kill(pid, SIGKILL);
    }
    close(to_child[1]);
    close(from_child[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (first) {
        // The bytes are the report's, unchanged.
        EXPECT_EQ(text, "first line\nsecond line\nlast line\n");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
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
