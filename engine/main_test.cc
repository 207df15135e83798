// The test binary's main: one client network for the whole run, as a program
// has it (select 730, set up, run on a thread of its own, stop and join).
#include <gtest/gtest.h>

#include <thread>

#include "engine/test_client.h"

namespace {

class NetworkEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_EQ(fdb_select_api_version(730), 0);
        ASSERT_EQ(fdb_setup_network(), 0);
        thread_ = std::thread([] { EXPECT_EQ(fdb_run_network(), 0); });
        engine_test::network_thread_id() = thread_.get_id();
    }
    void TearDown() override {
        EXPECT_EQ(fdb_stop_network(), 0);
        thread_.join();
    }

private:
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new NetworkEnvironment);
    return RUN_ALL_TESTS();
}
