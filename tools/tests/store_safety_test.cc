// The store a built program opens, end to end: a cluster file that is not a
// regular file is refused at once, and a data file nobody made is never
// made (and never reported on as an empty store) unless the environment asks,
// and never beside a cluster file that names a cluster.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/run_program.h"
#include "testing/store_fixture.h"

namespace korvel {
namespace {

const std::string kScan = std::string(KORVEL_TOOLS_DIR) + "/korvel-sieve-scan";
const std::string kBackfill = std::string(KORVEL_TOOLS_DIR) + "/korvel-backfill-domainids";

// What the folder holds besides the fixture's own cluster file.
std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name != "fdb.cluster") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A FIFO nobody writes to, a directory and devices as the cluster file: the
// program ends at once with the client's code for a file that cannot be read.
TEST(StoreSafety, AClusterFileThatIsNotARegularFileIsRefusedAtOnce) {
    testing::FreshStore store;
    const std::string fifo = store.dir() + "/fifo.cluster";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = store.dir() + "/dir.cluster";
    std::filesystem::create_directory(dir);
    for (const std::string& path : {fifo, dir, std::string("/dev/null"), std::string("/dev/zero")}) {
        testing::ProgramOptions options{.env = {{"NO_COLOR", "1"}, {"FDB_CLUSTER_FILE", path}},
                                        .kill_after = std::chrono::seconds(15)};
        auto run = testing::run_program(kScan, {}, options);
        EXPECT_EQ(run.out, "") << path;
        EXPECT_EQ(run.err, "could not read the stored scripts: FdbError { error_code: 1513 }\n") << path;
        EXPECT_EQ(run.status, 1) << path;
    }
    EXPECT_EQ(files_in(store.dir()), (std::vector<std::string>{"dir.cluster", "fifo.cluster"}));
}

// A cluster file with no data file beside it (a build with the embedded
// default pointed at a real cluster's file): no all-clear over an empty
// store, no write into one, and no file left behind, also when the
// environment asks for a new store (this build never reaches the cluster the
// file names) or says something else than KORVEL_ENGINE_CREATE=1. Beside a
// cluster file that names loopback addresses only, KORVEL_ENGINE_CREATE=1
// creates the store, and later runs use it without the variable.
TEST(StoreSafety, ADataFileNobodyMadeIsNeverMadeUnlessAsked) {
    testing::FreshStore store;
    const std::string cluster = store.dir() + "/prod.cluster";
    std::ofstream(cluster) << "prod:cluster@10.20.30.1:4500\n";
    const struct {
        std::optional<std::string> create;
        std::string engine_says;
    } cases[] = {
        {std::nullopt, ""},
        {"1", "korvel engine: not creating a store beside \"" + cluster +
                  "\": it names the coordinator 10.20.30.1:4500, which is not a loopback address, and this embedded "
                  "build never reaches a cluster; nothing was created\n"},
        {"yes", "korvel engine: ignoring malformed KORVEL_ENGINE_CREATE \"yes\"\n"},
    };
    for (const auto& c : cases) {
        const std::string what = c.create.value_or("<unset>");
        const testing::Environment env = {
            {"NO_COLOR", "1"}, {"FDB_CLUSTER_FILE", cluster}, {"KORVEL_ENGINE_CREATE", c.create}};
        auto scan = testing::run_program(kScan, {}, {.env = env});
        EXPECT_EQ(scan.out, "") << what;
        EXPECT_EQ(scan.err, c.engine_says + "could not read the stored scripts: FdbError { error_code: 1511 }\n")
            << what;
        EXPECT_EQ(scan.status, 1) << what;
        auto backfill = testing::run_program(kBackfill, {}, {.env = env});
        EXPECT_EQ(backfill.out, "") << what;
        EXPECT_EQ(backfill.err, c.engine_says + "Error: Fdb(\"FdbError { error_code: 1511 }\")\n") << what;
        EXPECT_EQ(backfill.status, 1) << what;
        EXPECT_EQ(files_in(store.dir()), std::vector<std::string>{"prod.cluster"}) << what;
    }

    const std::string local = store.dir() + "/local.cluster";
    std::ofstream(local) << "local:store@127.0.0.1:4500,[::1]:4500\n";
    testing::Environment env = {{"NO_COLOR", "1"}, {"FDB_CLUSTER_FILE", local}, {"KORVEL_ENGINE_CREATE", "1"}};
    auto scan = testing::run_program(kScan, {}, {.env = env});
    EXPECT_EQ(scan.err, "");
    EXPECT_EQ(scan.status, 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(local + ".sqlite"));

    // Once made, the store is used without the variable.
    env["KORVEL_ENGINE_CREATE"] = std::nullopt;
    scan = testing::run_program(kScan, {}, {.env = env});
    EXPECT_EQ(scan.err, "");
    EXPECT_EQ(scan.status, 0);
}

}  // namespace
}  // namespace korvel
