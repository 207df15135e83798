// The route report of a fence state that an audit fed. A run of the program
// routes before any audit, so only a registry shared with an audit shows it.
#include <gtest/gtest.h>

#include <string>

#include "store/keyspace.h"
#include "testing/store_fixture.h"
#include "tools/cellops/commands.h"

namespace korvel::cellops {
namespace {

const std::string kStaleTail =
    "ms). This cell has lost touch with its peers and will not claim a domain it cannot confirm it still owns.\n";

TEST(CellOpsRouteReport, StaleLines) {
    testing::FreshStore store;
    store.put(store::Keyspace::cell_record("eu-2"), json::encode(admin::CellRecord{.id = "eu-2"}));
    store.put(store::Keyspace::cell_domain("mine.example"),
              json::encode(admin::Binding{.tenant = "mine.example", .cell = "eu-1", .epoch = 1}));
    admin::CellRegistry registry(store.db(), "eu-1");
    Request request;
    request.subcommand = "route";
    request.domain = "Mine.Example";
    request.local_cell_id = "eu-1";

    ASSERT_TRUE(registry.audit_local_ownership({}));
    auto never = run_subcommand(registry, request);
    ASSERT_TRUE(never);
    EXPECT_EQ(never->out, "Mine.Example: REFUSED — the map is stale (age never synced, limit 21600000" + kStaleTail);
    EXPECT_EQ(never->status, 0);

    std::uint64_t at = admin::cells::now_ms() - 10000;
    std::string marker(8, '\0');
    for (int i = 7; i >= 0; --i, at >>= 8) marker[i] = static_cast<char>(at & 0xff);
    store.put(store::Keyspace::cell_map_sync(), marker);
    ASSERT_TRUE(registry.audit_local_ownership({}));
    registry.stale_limit_ms = 5000;
    auto old = run_subcommand(registry, request);
    ASSERT_TRUE(old);
    const std::string head = "Mine.Example: REFUSED — the map is stale (age ";
    ASSERT_TRUE(old->out.starts_with(head)) << old->out;
    const std::uint64_t age = std::stoull(old->out.substr(head.size()));
    EXPECT_GE(age, 10000u);
    EXPECT_EQ(old->out, head + std::to_string(age) + "ms, limit 5000" + kStaleTail);
    EXPECT_EQ(old->status, 0);
}

}  // namespace
}  // namespace korvel::cellops
