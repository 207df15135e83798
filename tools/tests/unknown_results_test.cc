// The writing programs under commits whose result is unknown followed by
// reads that keep failing as too old: a run that ends in failure names the
// unknown result (1021) or stored nothing; a run that succeeds stored exactly
// what it reports. Covers korvel-cell-ops bind, korvel-passwd, korvel-invite
// revoke, a korvel-dkim-rotate tick and the account recount.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "admin/cell_records.h"
#include "admin/dkimkeys.h"
#include "demo/deployment.h"
#include "store/keyspace.h"
#include "testing/key_file.h"
#include "testing/run_program.h"
#include "testing/store_fixture.h"
#include "tools/cellops/test_support.h"
#include "tools/tests/dkim_rotate_support.h"
#include "tools/tests/invite_support.h"
#include "tools/tests/passwd_support.h"

namespace korvel {
namespace {

using namespace std::string_literals;
using store::Keyspace;

// Unknown results that applied, and ones that did not.
constexpr const char* kFaults[] = {"unknown_applied=0.5,too_old=0.5", "unknown_unapplied=0.5,too_old=0.5"};
// Seeds 37 and 52 give up after an unknown result in bind, revoke and the
// recount (five too-old attempts in a row right after it), and so do some
// seeds of the other programs.
constexpr unsigned long kSeeds[] = {1, 2, 3, 4, 5, 6, 12, 37, 52};
const std::string kUnknown = "FdbError { error_code: 1021 }";

// One writing program: how its store is seeded, how it is run, and the two
// states its store may be left in: as before, or with its write.
struct Writer {
    const char* name;
    std::function<void(testing::FreshStore&)> seed;
    std::function<testing::ProgramRun(testing::FreshStore&, const testing::Environment&)> run;
    std::string success_out;  // a regular expression
    // The store holds the program's write, whole.
    std::function<bool(testing::FreshStore&)> written;
};

std::string counter(std::uint64_t n) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
    return bytes;
}

const std::string kInviteCode = "k7m2p9qr-x4tz8wnb-h3jc6dye-fsag5uvk";

std::vector<Writer> writers() {
    return {
        {"bind",
         [](testing::FreshStore& store) {
             cellops::test::put_cell(store, admin::CellRecord{.id = "eu-1"});
             cellops::test::put_cell(store, admin::CellRecord{.id = "eu-2"});
             cellops::test::put_binding(store, "acme.example", "eu-1", 10);
         },
         [](testing::FreshStore&, const testing::Environment& env) {
             return cellops::test::run({"bind", "--domain", "acme.example", "--cell", "eu-2", "--yes"}, env);
         },
         R"(acme\.example: eu-1 -> eu-2 \(epoch 11\)
)",
         [](testing::FreshStore& store) {
             auto b = cellops::test::binding(store, "acme.example");
             return b && b->epoch == 11 && b->cell == "eu-2" && !b->deleted;
         }},
        {"passwd", [](testing::FreshStore& store) { passwd_test::seed_accounts(store); },
         [](testing::FreshStore&, const testing::Environment& env) {
             return testing::run_program(
                 passwd_test::kPasswd, {"ann@acme.example"},
                 {.env = env, .input = "a long enough password\n", .kill_after = std::chrono::seconds(60)});
         },
         R"(password set for ann@acme\.example
(.|
)*)",
         [](testing::FreshStore& store) {
             if (store.get(Keyspace::prov_cred("acct-ann")) == passwd_test::kOldCredential) return false;
             for (const std::string& key : passwd_test::cleared_rows()) {
                 if (store.get(key)) return false;
             }
             return true;
         }},
        {"invite revoke", [](testing::FreshStore& store) { store.put(invite_test::invite_key(kInviteCode), "{}"); },
         [](testing::FreshStore&, const testing::Environment& env) {
             return testing::run_program(invite_test::kInvite, {"revoke", "--code", kInviteCode, "--yes"},
                                         {.env = env, .kill_after = std::chrono::seconds(60)});
         },
         "revoked\n", [](testing::FreshStore& store) { return !store.get(invite_test::invite_key(kInviteCode)); }},
        {"dkim tick",
         [](testing::FreshStore& store) {
             namespace rotate = dkim_rotate_test;
             testing::write_key_file(store.dir() + "/master.key", rotate::kMasterHex + "\n");
             demo::Seed seed;
             seed.domain(demo::domain(rotate::kDomain, rotate::kTenant, "id-mail"));
             seed.put(rotate::dkim_key(),
                      admin::dkimkeys::encode_keys({rotate::sealed_key("zd1", "active", 1000, 1000),
                                                    rotate::sealed_key("zd2", "published", 2000, 2000)}));
             ASSERT_TRUE(seed.write(*store.db()));
         },
         [](testing::FreshStore& store, const testing::Environment& env) {
             return testing::run_program(dkim_rotate_test::kProgram,
                                         {"tick", "--domain", std::string(dkim_rotate_test::kDomain),
                                          "--master-key-file", store.dir() + "/master.key", "--hold-secs", "0"},
                                         {.env = env, .kill_after = std::chrono::seconds(60)});
         },
         R"(stepped: Switch
(.|
)*)",
         [](testing::FreshStore& store) {
             auto keys = admin::dkimkeys::decode_keys(store.get(dkim_rotate_test::dkim_key()).value_or(""));
             return keys && keys->size() == 2 && (*keys)[0].state == "retiring" && (*keys)[1].state == "active";
         }},
        {"recount",
         [](testing::FreshStore& store) {
             for (int i = 0; i < 5; ++i)
                 store.put(Keyspace::prov_account_id_prefix() + "acct-" + std::to_string(i), "t");
             store.put(Keyspace::prov_stats_accounts(), counter(7));
         },
         [](testing::FreshStore&, const testing::Environment& env) {
             return testing::run_program(std::string(KORVEL_TOOLS_DIR) + "/korvel-backfill-account-count", {},
                                         {.env = env, .kill_after = std::chrono::seconds(60)});
         },
         R"(counted 5 account\(s\) in [0-9]+\.[0-9]s; stored /prov/stats/accounts \(was 7\)
)",
         [](testing::FreshStore& store) { return store.get(Keyspace::prov_stats_accounts()) == counter(5); }},
    };
}

class UnknownResults : public ::testing::TestWithParam<const char*> {};

TEST_P(UnknownResults, ARunThatFailsNamesTheUnknownResultOrStoredNothing) {
    const std::vector<Writer> all = writers();
    const auto found = std::ranges::find_if(all, [](const Writer& w) { return w.name == std::string(GetParam()); });
    ASSERT_NE(found, all.end());
    const Writer& w = *found;
    int unknown_failures = 0;
    for (const char* faults : kFaults) {
        int successes = 0;
        for (unsigned long seed : kSeeds) {
            SCOPED_TRACE(std::string(faults) + ", seed " + std::to_string(seed));
            testing::FreshStore store;
            w.seed(store);
            const auto before = store.dump();
            testing::Environment env = testing::engine_faults(faults, seed);
            env["NO_COLOR"] = "1";
            const testing::ProgramRun run = w.run(store, env);
            // A run that reports its write stored it, also when a later step
            // fails (a tick that cannot list the keys after its step reports
            // the step, then the failed read).
            if (run.status == 0 || std::regex_match(run.out, std::regex(w.success_out))) {
                ++successes;
                EXPECT_THAT(run.out, ::testing::MatchesRegex(w.success_out));
                EXPECT_TRUE(w.written(store));
                continue;
            }
            EXPECT_EQ(run.status, 1) << run.out << run.err;
            if (run.err.find(kUnknown) != std::string::npos) {
                ++unknown_failures;
                // The write may or may not be stored, but whole or not at all.
                EXPECT_TRUE(w.written(store) || store.dump() == before) << run.err;
            } else {
                EXPECT_EQ(store.dump(), before) << run.err;
            }
        }
        EXPECT_GT(successes, 0) << faults;
    }
    // The seeds reach runs that give up after an unknown result.
    EXPECT_GT(unknown_failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Writers, UnknownResults,
                         ::testing::Values("bind", "passwd", "invite revoke", "dkim tick", "recount"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             std::ranges::replace(name, ' ', '_');
                             return name;
                         });

}  // namespace
}  // namespace korvel
