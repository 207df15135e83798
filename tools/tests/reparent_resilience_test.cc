// korvel-domain-reparent is safe to run again after any failure, while the
// mail server writes the same keys: under injected client faults, after a
// crash following each of its commits, and next to a concurrent writer, a
// move ends in the state of an undisturbed one and loses no row.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "demo/deployment.h"
#include "store/keyspace.h"
#include "store/runner.h"
#include "testing/store_fixture.h"
#include "tools/reparent/test_support.h"

namespace korvel::reparent {
namespace {

using store::Keyspace;

const admin::MasterKey& master() {
    static const admin::MasterKey key = *admin::MasterKey::from_hex(test::kMasterHex);
    return key;
}

// The demonstration deployment, minted once: every store of these tests
// starts from the same bytes.
const demo::Seed& deployment() {
    static const demo::Seed seed = *demo::demo_deployment(master());
    return seed;
}

const std::string kDomain(demo::kDemoDomain);
const std::vector<std::string> kApply = {"--domain", kDomain, "--to-tenant", "acme", "--apply", "--confirm", kDomain};

struct Seeded {
    testing::FreshStore store;
    std::string key_file = test::write_master_key(store);

    Seeded() { EXPECT_TRUE(deployment().write(*store.db())); }

    testing::ProgramRun move(const std::string& faults = "", const std::string& seed = "1") {
        std::map<std::string, std::optional<std::string>> env = {{"KORVEL_DNS_MASTER_KEY_FILE", key_file}};
        if (!faults.empty()) {
            env["KORVEL_ENGINE_FAULTS"] = faults;
            env["KORVEL_ENGINE_SEED"] = seed;
        }
        return test::run(kApply, env);
    }
};

// The state an undisturbed move leaves.
const std::vector<fdb::KeyValue>& reference() {
    static const std::vector<fdb::KeyValue> rows = [] {
        Seeded s;
        auto result = s.move();
        EXPECT_EQ(result.status, 0) << result.err;
        return test::normalized(s.store);
    }();
    return rows;
}

TEST(ReparentResilience, InjectedFaultsEndInTheSameState) {
    ASSERT_FALSE(reference().empty());
    for (int seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Seeded s;
        auto result =
            s.move("conflict=0.3,unknown_applied=0.15,unknown_unapplied=0.15,short_batch=0.5", std::to_string(seed));
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(test::normalized(s.store), reference());
        EXPECT_TRUE(test::keys_open_under(*s.store.db(), master(), "t-acme", kDomain));
    }
}

TEST(ReparentResilience, AMoveStoppedAfterAnyCommitIsFinishedByARerun) {
    ASSERT_FALSE(reference().empty());
    int commits = 0;
    for (int n = 1;; ++n) {
        SCOPED_TRACE("stopped after commit " + std::to_string(n));
        Seeded s;
        auto stopped = s.move("crash_after_commits=" + std::to_string(n));
        if (stopped.status == 0) break;  // the whole move took fewer commits
        ASSERT_EQ(stopped.status, 128 + 9) << stopped.out << stopped.err;
        commits = n;
        auto rerun = s.move();
        EXPECT_EQ(rerun.status, 0) << rerun.out << rerun.err;
        EXPECT_EQ(test::normalized(s.store), reference());
        EXPECT_TRUE(test::keys_open_under(*s.store.db(), master(), "t-acme", kDomain));
    }
    // Copies (3), keys (2), the audit row, the flip, the clearing, two accounts.
    EXPECT_EQ(commits, 10);
}

// Stands in for the mail server: adds a custom record and an audit row to
// the zone under whichever tenant the index names, in one transaction.
class ZoneWriter {
public:
    explicit ZoneWriter(std::shared_ptr<fdb::Database> db) : db_(std::move(db)) {}

    void start() {
        thread_ = std::thread([this] {
            for (int i = 0; !stop_; ++i) write(i);
        });
    }
    void stop() {
        stop_ = true;
        thread_.join();
    }
    // The suffixes written, by the tenant they were written under.
    const std::map<std::string, std::vector<std::string>>& written() const { return written_; }

private:
    void write(int i) {
        const std::string suffix = "w" + std::to_string(100000 + i);
        std::string tenant;
        auto done =
            store::run(*db_, [&](fdb::Transaction& tx) -> std::expected<void, store::TxError<store::NoBodyError>> {
                auto index = tx.get(Keyspace::domain_index(kDomain));
                if (!index) return std::unexpected(index.error());
                tenant = admin::DomainRecord::decode(index->value_or(""))->tenant;
                tx.set(Keyspace::dns_rrset_prefix(tenant, kDomain) + suffix, "rr");
                tx.set(Keyspace::dns_audit(tenant, kDomain, 2000000000000 + i, 7), "audit");
                return {};
            });
        ASSERT_TRUE(done);
        written_[tenant].push_back(suffix);
    }

    std::shared_ptr<fdb::Database> db_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::map<std::string, std::vector<std::string>> written_;
};

TEST(ReparentResilience, RowsWrittenDuringTheMoveAreNotLost) {
    std::size_t under_source = 0, under_destination = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Seeded s;
        ZoneWriter writer(s.store.db());
        writer.start();
        auto result = s.move("conflict=0.2,short_batch=0.3", std::to_string(round + 1));
        writer.stop();
        EXPECT_EQ(result.status, 0) << result.out << result.err;

        const std::string rr = Keyspace::dns_rrset_prefix("t-acme", kDomain);
        const std::string audit = Keyspace::dns_audit_prefix("t-acme", kDomain);
        std::size_t i = 0;
        for (const auto& [tenant, suffixes] : writer.written()) {
            (tenant == "t-acme" ? under_destination : under_source) += suffixes.size();
            for (const std::string& suffix : suffixes) {
                EXPECT_EQ(s.store.get(rr + suffix), "rr") << tenant << " " << suffix;
                const int n = std::stoi(suffix.substr(1)) - 100000;
                EXPECT_EQ(s.store.get(Keyspace::dns_audit("t-acme", kDomain, 2000000000000 + n, 7)), "audit")
                    << tenant << " " << suffix;
                ++i;
            }
        }
        (void)audit;
        const std::string source_zone = Keyspace::dns_rrset_prefix("t-acme-legacy", kDomain);
        EXPECT_TRUE(s.store.dump(source_zone, Keyspace::prefix_end(source_zone)).empty());
    }
    // The writer was at work on both sides of the flip.
    EXPECT_GT(under_source, 0u);
    EXPECT_GT(under_destination, 0u);
}

}  // namespace
}  // namespace korvel::reparent
