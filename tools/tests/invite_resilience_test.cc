// korvel-invite under injected engine faults: short batches, conflicts, too
// old reads and commits whose outcome is unknown.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "demo/deployment.h"
#include "store/runner.h"
#include "tools/tests/invite_support.h"
#include "testing/receipts.h"

namespace korvel::invite_test {
namespace {

using admin::InviteRecord;

// `count` invites under distinct random-looking hashes, each with its own id
// (the hash's first three bytes) and a note naming its number.
std::set<std::string> seed_invites(testing::FreshStore& store, int count) {
    std::set<std::string> notes;
    auto db = store.db();
    for (int base = 0; base < count; base += 2000) {
        auto done = store::run(*db, [&](fdb::Transaction& tx) -> std::expected<void, store::TxError<store::NoBodyError>> {
            for (int i = base; i < count && i < base + 2000; ++i) {
                const admin::invite::CodeHash hash = admin::invite::code_hash("seed code " + std::to_string(i));
                InviteRecord r;
                r.id = admin::invite::invite_id(hash);
                r.tenant_id = "t-acme";
                r.domain = "acme.example";
                r.max_uses = 1;
                r.note = "invite " + std::to_string(i);
                tx.set(store::Keyspace::prov_invite(admin::invite::hash_bytes(hash)), json::encode(r));
            }
            return {};
        });
        EXPECT_TRUE(done);
    }
    for (int i = 0; i < count; ++i) notes.insert("invite " + std::to_string(i));
    return notes;
}

TEST(InviteResilience, ListShowsEveryInviteOnceUnderShortBatchesAndConflicts) {
    testing::FreshStore store;
    constexpr int kInvites = 20000;
    const std::set<std::string> notes = seed_invites(store, kInvites);
    auto clean = invite({"list"});
    ASSERT_EQ(clean.status, 0) << clean.err;

    for (const char* faults : {"short_batch=0.5,conflict=0.3", "short_batch=0.9,conflict=0.5,too_old=0.02"}) {
        auto run = invite_with_faults({"list"}, faults, 11);
        ASSERT_EQ(run.status, 0) << faults << ": " << run.err;
        EXPECT_EQ(run.err, "");
        // The same table as without faults: every invite exactly once, in order.
        EXPECT_EQ(run.out, clean.out) << faults;
        std::istringstream lines(run.out);
        std::string line;
        std::getline(lines, line);
        EXPECT_EQ(line + "\n", kHeader);
        std::multiset<std::string> seen;
        std::string previous_id;
        while (std::getline(lines, line)) {
            seen.insert(line.substr(line.find("invite ")));
            const std::string id = line.substr(0, 6);
            EXPECT_LE(previous_id, id);
            previous_id = id;
        }
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(kInvites));
        EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), notes);
    }
}

TEST(InviteResilience, RevokeByIdReportsTheTruthUnderUnknownCommitResults) {
    // Whether the clearing commit is applied and reported unknown, or not
    // applied and reported unknown, the invite ends up gone and the answer is
    // "revoked"; the next run finds nothing and says so.
    for (const char* faults : {"unknown_applied=0.5", "unknown_unapplied=0.5",
                               "unknown_applied=0.3,unknown_unapplied=0.3,conflict=0.2,short_batch=0.5"}) {
        for (unsigned long seed = 1; seed <= 6; ++seed) {
            testing::FreshStore store;
            seed_invites(store, 50);
            const auto rows = invite_rows(store);
            const std::string key = rows[17].key;
            const std::string id = admin::invite::id_from_key(key);

            auto run = invite_with_faults({"revoke", "--id", id, "--yes"}, faults, seed);
            EXPECT_EQ(run.out, "revoked\n") << faults << " seed " << seed;
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(store.get(key), std::nullopt);
            EXPECT_EQ(invite_rows(store).size(), rows.size() - 1);

            auto again = invite_with_faults({"revoke", "--id", id, "--yes"}, faults, seed + 100);
            EXPECT_EQ(again.out, "no such invite\n") << faults << " seed " << seed;
            EXPECT_EQ(again.status, 1);
            EXPECT_EQ(invite_rows(store).size(), rows.size() - 1);
        }
    }
}

TEST(InviteResilience, RevokeByCodeReportsTheTruthUnderUnknownCommitResults) {
    const std::string code = "k7m2p9qr-x4tz8wnb-h3jc6dye-fsag5uvk";
    for (const char* faults : {"unknown_applied=0.5", "unknown_unapplied=0.5"}) {
        for (unsigned long seed = 1; seed <= 6; ++seed) {
            testing::FreshStore store;
            store.put(invite_key(code), "{}");  // unreadable still counts
            auto run = invite_with_faults({"revoke", "--code", code, "--yes"}, faults, seed);
            EXPECT_EQ(run.out, "revoked\n") << faults << " seed " << seed;
            EXPECT_EQ(run.status, 0);
            EXPECT_TRUE(invite_rows(store).empty());
            auto again = invite_with_faults({"revoke", "--code", code, "--yes"}, faults, seed);
            EXPECT_EQ(again.out, "no such invite\n") << faults << " seed " << seed;
            EXPECT_EQ(again.status, 1);
        }
    }
}

// A new invite goes into a key that held nothing, and an absent key can come
// back (a revocation by id): after a commit of unknown result, the absence
// proves nothing, and the run learns from its commit's receipt whether the
// invite is stored. Under conflicts, too old reads and commits of unknown
// result, applied or not, each run stores exactly one invite, under the code
// it prints, and leaves no receipt.
TEST(InviteResilience, NewStoresExactlyOneInviteUnderFaults) {
    for (unsigned long seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        testing::FreshStore store;
        demo::Seed deployment;
        deployment.tenant("t-acme", "acme");
        deployment.domain(demo::domain("acme.example", "t-acme", "id-acme"));
        ASSERT_TRUE(deployment.write(*store.db()));
        auto run = invite_with_faults({"new", "--domain", "acme.example"},
                                      "unknown_applied=0.3,unknown_unapplied=0.3,conflict=0.3,too_old=0.05", seed);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const auto rows = invite_rows(store);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].key, invite_key(printed_code(run.out)));
        auto show = invite({"show", "--code", printed_code(run.out)});
        EXPECT_EQ(show.status, 0);
        EXPECT_TRUE(testing::receipts(store).empty());
    }
}

}  // namespace
}  // namespace korvel::invite_test
