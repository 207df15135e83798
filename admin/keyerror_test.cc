#include "admin/keyerror.h"

#include <gtest/gtest.h>

#include <functional>

#include "admin/dkimkeys.h"
#include "admin/dnskeys.h"
#include "store/keyspace.h"
#include "testing/store_fixture.h"

namespace korvel::admin {
namespace {

// Every key custody operation that reads the store turns a failure the
// runner gives up on into KeyError::Storage with the client's error text,
// and writes nothing.
TEST(KeyCustodyStorage, FailuresTheRunnerGivesUpOnAreStorageErrors) {
    testing::FreshStore store;
    auto master = MasterKey::from_hex(std::string(64, '5'));
    ASSERT_TRUE(master);
    // Present records, so that a read that wrongly succeeded would go on.
    store.put(store::Keyspace::dns_key("t1", "example.com"), R"({"v":1,"keys":[]})");
    store.put(store::Keyspace::dkim_key("t1", "example.com"),
              dkimkeys::encode_keys({StoredDkimKey{"zd1", "rsa-sha256", 1, "active", 1, "P", "S"}}));
    const auto before = store.dump();

    // Every read is too old: the runner gives up after its limit of attempts.
    auto db = store.db_with_faults("too_old=1");
    using Run = std::function<std::optional<KeyError>()>;
    auto error_of = [](const auto& result) -> std::optional<KeyError> {
        if (result) return std::nullopt;
        return result.error();
    };
    const std::pair<const char*, Run> cases[] = {
        {"dnskeys::key_status", [&] { return error_of(dnskeys::key_status(*db, "t1", "example.com")); }},
        {"dnskeys::reseal_for_tenant",
         [&] { return error_of(dnskeys::reseal_for_tenant(*db, *master, "t1", "t2", "example.com")); }},
        {"dkimkeys::read_raw", [&] { return error_of(dkimkeys::read_raw(*db, "t1", "example.com")); }},
        {"dkimkeys::ensure", [&] { return error_of(dkimkeys::ensure(*db, *master, "t1", "example.com")); }},
        {"dkimkeys::ensure, no record yet",
         [&] { return error_of(dkimkeys::ensure(*db, *master, "t2", "example.com")); }},
        {"dkimkeys::reseal_for_tenant",
         [&] { return error_of(dkimkeys::reseal_for_tenant(*db, *master, "t1", "t2", "example.com")); }},
    };
    for (const auto& [what, run] : cases) {
        auto error = run();
        ASSERT_TRUE(error) << what;
        EXPECT_EQ(*error, KeyError::storage("FdbError { error_code: 1007 }")) << what;
        EXPECT_EQ(error->display(), "zone-key storage failed: FdbError { error_code: 1007 }") << what;
    }
    EXPECT_EQ(store.dump(), before);
}

}  // namespace
}  // namespace korvel::admin
