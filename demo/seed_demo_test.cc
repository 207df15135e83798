// seed-demo end to end, as scripts/demo runs it (with KORVEL_ENGINE_CREATE=1):
// it writes its master key file only once it has read the store, so a store
// it cannot reach leaves nothing behind; it seeds once, then leaves the
// deployment as it is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/run_program.h"
#include "testing/store_fixture.h"

namespace korvel {
namespace {

std::string contents(const std::string& path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

TEST(SeedDemo, AStoreItCannotReadGetsNoKeyFile) {
    testing::FreshStore store;
    const std::string remote = store.dir() + "/prod.cluster";
    std::ofstream(remote) << "prod:cluster@10.20.30.1:4500\n";
    const struct {
        std::string cluster_file;
        std::string err;
    } cases[] = {
        {store.dir() + "/absent.cluster", "Error: Fdb(\"FdbError { error_code: 1515 }\")\n"},
        {remote, "korvel engine: not creating a store beside \"" + remote +
                     "\": it names the coordinator 10.20.30.1:4500, which is not a loopback address, and this "
                     "embedded build never reaches a cluster; nothing was created\n"
                     "Error: Fdb(\"FdbError { error_code: 1511 }\")\n"},
    };
    const std::string key = store.dir() + "/korvel-demo-master.key";
    for (const auto& c : cases) {
        const auto run = testing::run_program(SEED_DEMO, {key}, {.env = {{"FDB_CLUSTER_FILE", c.cluster_file}}});
        EXPECT_EQ(run.out, "") << c.cluster_file;
        EXPECT_EQ(run.err, c.err) << c.cluster_file;
        EXPECT_EQ(run.status, 1) << c.cluster_file;
        EXPECT_FALSE(std::filesystem::exists(key)) << c.cluster_file;
    }
}

TEST(SeedDemo, SeedsOnceWithAKeyFileOfItsOwn) {
    testing::FreshStore store;
    const std::string key = store.dir() + "/korvel-demo-master.key";
    auto run = testing::run_program(SEED_DEMO, {key});
    EXPECT_TRUE(run.out.starts_with("seeded the demo deployment: ")) << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    struct stat st;
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string written = contents(key);
    EXPECT_EQ(written.size(), 65u);  // 64 hexadecimal digits and a line feed

    run = testing::run_program(SEED_DEMO, {key});
    EXPECT_EQ(run.out, "the demo deployment is already seeded (acme.example is registered)\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(contents(key), written);
}

}  // namespace
}  // namespace korvel
