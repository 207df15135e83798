// korvel-backfill-domainids end to end: the built program against a fresh
// store, its report on standard error, its status and the stored bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "admin/domain_record.h"
#include "demo/deployment.h"
#include "store/keyspace.h"
#include "store/runner.h"
#include "testing/held_run.h"
#include "testing/paced.h"
#include "testing/run_program.h"
#include "testing/store_fixture.h"
#include "tools/tests/backfill_support.h"
#include "testing/receipts.h"

namespace korvel {
namespace {

using store::Keyspace;

const std::string kProgram = std::string(KORVEL_TOOLS_DIR) + "/korvel-backfill-domainids";

testing::ProgramRun backfill(const std::vector<std::string>& args = {}, const std::string& faults = "",
                             unsigned long seed = 1) {
    testing::ProgramOptions options{.kill_after = std::chrono::seconds(60)};
    if (!faults.empty()) options.env = testing::engine_faults(faults, seed);
    options.env["NO_COLOR"] = "1";
    return testing::run_program(kProgram, args, options);
}

std::string summary(int scanned, int assigned, bool dry_run, int already, int errors) {
    return "done: " + std::to_string(scanned) + " domains scanned, " + std::to_string(assigned) + " assigned" +
           (dry_run ? " (dry-run)" : "") + ", " + std::to_string(already) + " already had an id, " +
           std::to_string(errors) + " errors\n";
}

admin::DomainRecord domain(const std::string& name, const std::string& tenant, const std::string& id) {
    admin::DomainRecord d = demo::domain(name, tenant, id);
    d.created_at = 1718438400;
    d.selectors = {"s1"};
    return d;
}

// Three domains (b.example has an id), and an index value that is no record.
void seed_three(testing::FreshStore& store) {
    demo::Seed seed;
    seed.domain(domain("a.example", "t1", ""));
    seed.domain(domain("b.example", "t1", "id-b"));
    seed.domain(domain("c.example", "t2", ""));
    seed.put(Keyspace::domain_index("junk.example"), "not a record");
    ASSERT_TRUE(seed.write(*store.db()));
}

// The ids the "->" lines report, by domain.
std::map<std::string, std::string> reported_ids(const std::string& err) {
    std::map<std::string, std::string> ids;
    static const std::regex line("  (\\S+) -> domainId (\\S+)\n");
    for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it) ids[(*it)[1]] = (*it)[2];
    return ids;
}

TEST(BackfillDomainIds, EmptyIndex) {
    testing::FreshStore store;
    auto run = backfill();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, summary(0, 0, false, 0, 0));
}

TEST(BackfillDomainIds, DryRunNamesTheDomainsAndWritesNothing) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--dry-run"}, {"--dry-run", "--dry-run"}}) {
        testing::FreshStore store;
        seed_three(store);
        const auto before = store.dump();
        auto run = backfill(args);
        EXPECT_EQ(run.status, 0) << args.size();
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err,
                  "  would assign domainId to a.example (tenant t1)\n"
                  "  would assign domainId to c.example (tenant t2)\n" +
                      summary(3, 2, true, 1, 0));
        EXPECT_EQ(store.dump(), before);
    }
}

TEST(BackfillDomainIds, AnyOtherArgumentIsRefusedBeforeAnythingIsWritten) {
    testing::FreshStore store;
    seed_three(store);
    backfill_test::expect_only_dry_run_accepted(store, "korvel-backfill-domainids",
                                                [](std::vector<std::string> args) { return backfill(args); });
}

TEST(BackfillDomainIds, AssignsIdsToAllThreeCopiesOnceOnly) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{std::vector<std::string>{}}) {
        testing::FreshStore store;
        seed_three(store);
        auto run = backfill(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "");
        const auto ids = reported_ids(run.err);
        ASSERT_EQ(ids.size(), 2u) << run.err;
        EXPECT_EQ(run.err, "  a.example -> domainId " + ids.at("a.example") + "\n  c.example -> domainId " +
                               ids.at("c.example") + "\n" + summary(3, 2, false, 1, 0));
        EXPECT_THAT(ids.at("a.example"),
                    ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
        EXPECT_NE(ids.at("a.example"), ids.at("c.example"));

        const std::string a = domain("a.example", "t1", ids.at("a.example")).serialize();
        const std::string b = domain("b.example", "t1", "id-b").serialize();
        const std::string c = domain("c.example", "t2", ids.at("c.example")).serialize();
        std::vector<fdb::KeyValue> expected = {
            {Keyspace::domain_by_id(ids.at("a.example")), a},
            {Keyspace::domain_by_id(ids.at("c.example")), c},
            {Keyspace::domain_by_id("id-b"), b},
            {Keyspace::domain_index("a.example"), a},
            {Keyspace::domain_index("b.example"), b},
            {Keyspace::domain_index("c.example"), c},
            {Keyspace::domain_index("junk.example"), "not a record"},
            {Keyspace::domain("t1", "a.example"), a},
            {Keyspace::domain("t1", "b.example"), b},
            {Keyspace::domain("t2", "c.example"), c},
        };
        std::sort(expected.begin(), expected.end(), [](auto& x, auto& y) { return x.key < y.key; });
        EXPECT_EQ(store.dump(), expected);

        // A second run finds nothing left to assign.
        auto again = backfill();
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.err, summary(3, 0, false, 3, 0));
        EXPECT_EQ(store.dump(), expected);
    }
}

TEST(BackfillDomainIds, AFailedDomainIsReportedAndTheRestAreWritten) {
    testing::FreshStore store;
    demo::Seed seed;
    seed.domain(domain("a.example", "t1", ""));
    // The index row of "alias.example" holds a record of real.example under
    // t1, while real.example's own index row names t2: the upsert of that
    // record refuses to re-key real.example.
    seed.put(Keyspace::domain_index("alias.example"), domain("real.example", "t1", "").serialize());
    seed.domain(domain("real.example", "t2", "id-real"));
    seed.domain(domain("z.example", "t3", ""));
    ASSERT_TRUE(seed.write(*store.db()));
    const auto real_before = store.get(Keyspace::domain_index("real.example"));

    auto run = backfill();
    EXPECT_EQ(run.status, 1);
    const auto ids = reported_ids(run.err);
    ASSERT_EQ(ids.size(), 2u) << run.err;
    EXPECT_EQ(run.err,
              "  a.example -> domainId " + ids.at("a.example") +
                  "\n"
                  "  ERROR real.example: fdb: Custom { kind: Other, error: \"domain \\\"real.example\\\" already "
                  "belongs to tenant \\\"t2\\\"; refusing to re-key it under \\\"t1\\\" — a re-key mints a new "
                  "domainId and drops the DNS mode, custom records, at-rest mandate and status override. Use "
                  "korvel-domain-reparent to move it.\" }\n"
                  "  z.example -> domainId " +
                  ids.at("z.example") + "\n" + summary(4, 2, false, 1, 1));
    EXPECT_EQ(store.get(Keyspace::domain_index("real.example")), real_before);
    EXPECT_EQ(store.get(Keyspace::domain("t1", "real.example")), std::nullopt);
    EXPECT_EQ(store.get(Keyspace::domain_index("z.example")),
              domain("z.example", "t3", ids.at("z.example")).serialize());
    // Ending at once with status 1, it still cleared its receipts first.
    EXPECT_EQ(testing::receipts(store), std::vector<fdb::KeyValue>());
}

TEST(BackfillDomainIds, AStoreThatCannotBeReadEndsWithTheError) {
    testing::FreshStore store;
    testing::ProgramOptions options;
    options.env["NO_COLOR"] = "1";
    options.env["FDB_CLUSTER_FILE"] = store.dir() + "/missing.cluster";
    auto run = testing::run_program(kProgram, {}, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: Fdb(\"FdbError { error_code: 1515 }\")\n");
}

// Every domain's id, replaced by a name of its own, so that two runs compare.
std::vector<fdb::KeyValue> normalized(testing::FreshStore& store) {
    auto rows = store.dump();
    std::map<std::string, std::string> names;
    for (const auto& row : rows) {
        if (!row.key.starts_with(Keyspace::domain_index_prefix())) continue;
        if (auto record = admin::DomainRecord::decode(row.value))
            names[record->domain_id] = "<id of " + record->domain + ">";
    }
    for (auto& row : rows) {
        for (const auto& [id, name] : names) {
            if (id.empty()) continue;
            if (row.key == Keyspace::domain_by_id(id)) row.key = Keyspace::domain_by_id(name);
            for (std::size_t at; (at = row.value.find(id)) != std::string::npos;)
                row.value.replace(at, id.size(), name);
        }
    }
    std::sort(rows.begin(), rows.end(), [](auto& x, auto& y) { return x.key < y.key; });
    return rows;
}

// Forty domains, every third with an id already, under four tenants.
void seed_many(testing::FreshStore& store) {
    demo::Seed seed;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "d" + std::to_string(100 + i) + ".example";
        seed.domain(domain(name, "t" + std::to_string(i % 4), i % 3 == 0 ? "id-" + name : ""));
    }
    ASSERT_TRUE(seed.write(*store.db()));
}

// Each domain has exactly one id, held by its index copy, its tenant copy and
// one by-id copy, all the same bytes.
void expect_one_id_each(testing::FreshStore& store) {
    const auto by_id = store.dump(Keyspace::domain_by_id(""), Keyspace::prefix_end(Keyspace::domain_by_id("")));
    const auto index =
        store.dump(Keyspace::domain_index_prefix(), Keyspace::prefix_end(Keyspace::domain_index_prefix()));
    EXPECT_EQ(by_id.size(), index.size());
    for (const auto& row : index) {
        auto record = admin::DomainRecord::decode(row.value);
        ASSERT_TRUE(record);
        ASSERT_FALSE(record->domain_id.empty()) << record->domain;
        EXPECT_EQ(store.get(Keyspace::domain_by_id(record->domain_id)), row.value) << record->domain;
        EXPECT_EQ(store.get(Keyspace::domain(record->tenant, record->domain)), row.value) << record->domain;
    }
}

const std::vector<fdb::KeyValue>& clean_run() {
    static const std::vector<fdb::KeyValue> rows = [] {
        testing::FreshStore store;
        seed_many(store);
        auto run = backfill();
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.substr(run.err.rfind("done:")), summary(40, 26, false, 14, 0));
        return normalized(store);
    }();
    return rows;
}

TEST(BackfillDomainIds, InjectedFaultsEndInTheStateOfACleanRun) {
    ASSERT_FALSE(clean_run().empty());
    for (const char* faults : {"short_batch=0.7,conflict=0.3", "unknown_applied=0.3,short_batch=0.3",
                               "unknown_unapplied=0.3,conflict=0.2,too_old=0.05"}) {
        for (unsigned long seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(std::string(faults) + " seed " + std::to_string(seed));
            testing::FreshStore store;
            seed_many(store);
            auto run = backfill({}, faults, seed);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(reported_ids(run.err).size(), 26u);
            EXPECT_EQ(run.err.substr(run.err.rfind("done:")), summary(40, 26, false, 14, 0));
            EXPECT_EQ(normalized(store), clean_run());
            expect_one_id_each(store);
            // The ids reported are the ids stored.
            for (const auto& [name, id] : reported_ids(run.err)) {
                auto record = admin::DomainRecord::decode(store.get(Keyspace::domain_index(name)).value_or(""));
                ASSERT_TRUE(record);
                EXPECT_EQ(record->domain_id, id) << name;
            }
        }
    }
}

// A run killed right after its n-th commit leaves the receipt of that commit
// (nothing of that process is left to clear it; it ages out), and the rerun's
// commits clear only receipts of its own: so the store is compared without
// the receipts, and holds that one receipt beside.
TEST(BackfillDomainIds, ARunStoppedAfterAnyCommitIsFinishedByARerun) {
    ASSERT_FALSE(clean_run().empty());
    for (int n : {1, 2, 13, 25}) {
        SCOPED_TRACE("stopped after commit " + std::to_string(n));
        testing::FreshStore store;
        seed_many(store);
        auto stopped = backfill({}, "crash_after_commits=" + std::to_string(n));
        ASSERT_EQ(stopped.status, 128 + 9) << stopped.err;
        auto rerun = backfill();
        EXPECT_EQ(rerun.status, 0) << rerun.err;
        EXPECT_EQ(rerun.err.substr(rerun.err.rfind("done:")), summary(40, 26 - n, false, 14 + n, 0));
        EXPECT_EQ(testing::without_receipts(normalized(store)), clean_run());
        EXPECT_EQ(testing::receipts(store).size(), 1u);
        expect_one_id_each(store);
    }
}

TEST(BackfillDomainIds, TwoRunsAtOnceGiveEachDomainOneId) {
    ASSERT_FALSE(clean_run().empty());
    for (unsigned long seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        testing::FreshStore store;
        seed_many(store);
        testing::ProgramRun first, second;
        std::thread other([&] { first = backfill({}, "short_batch=0.5", seed); });
        second = backfill({}, "short_batch=0.5", seed + 100);
        other.join();
        EXPECT_EQ(first.status, 0) << first.err;
        EXPECT_EQ(second.status, 0) << second.err;
        EXPECT_EQ(normalized(store), clean_run());
        expect_one_id_each(store);
        // Each domain is assigned by exactly one of the runs; the other counts
        // it among those that had an id.
        const auto a = reported_ids(first.err), b = reported_ids(second.err);
        for (const auto& [name, id] : a) EXPECT_FALSE(b.contains(name)) << name;
        EXPECT_EQ(a.size() + b.size(), 26u);
        const int by_first = static_cast<int>(a.size()), by_second = static_cast<int>(b.size());
        EXPECT_EQ(first.err.substr(first.err.rfind("done:")), summary(40, by_first, false, 40 - by_first, 0));
        EXPECT_EQ(second.err.substr(second.err.rfind("done:")), summary(40, by_second, false, 40 - by_second, 0));
    }
}

// A run held after its first commit (the id of d101.example) while a second
// run does the rest: the held run, going on, finds every other id given and
// counts only the one it gave.
TEST(BackfillDomainIds, ARunResumedAfterAnotherCountsOnlyWhatItAssigned) {
    ASSERT_FALSE(clean_run().empty());
    testing::FreshStore store;
    seed_many(store);
    testing::ProgramRun other;
    auto held = testing::run_held(kProgram, {}, {.env = {{"NO_COLOR", "1"}}}, 1, store.dir() + "/release",
                                  [&] { other = backfill(); });
    ASSERT_TRUE(held.held);
    EXPECT_EQ(held.run.status, 0) << held.run.err;
    const auto ids = reported_ids(held.run.err);
    ASSERT_EQ(ids.size(), 1u) << held.run.err;
    EXPECT_EQ(held.run.err,
              "  d101.example -> domainId " + ids.at("d101.example") + "\n" + summary(40, 1, false, 39, 0));
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(reported_ids(other.err).size(), 25u);
    EXPECT_FALSE(reported_ids(other.err).contains("d101.example"));
    EXPECT_EQ(other.err.substr(other.err.rfind("done:")), summary(40, 25, false, 15, 0));
    EXPECT_EQ(normalized(store), clean_run());
    expect_one_id_each(store);
}

std::uint64_t wall_secs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The mail server edits a later domain's DKIM state (its selectors and
// active selector) while the run is held after its first commit, writing
// the record without a creation time: the run gives that domain its id on
// the record as edited, with the run's time as its creation time, in all
// three copies, and reverts nothing.
TEST(BackfillDomainIds, AnEditMadeWhileTheRunIsHeldIsKept) {
    testing::FreshStore store;
    seed_many(store);
    admin::DomainRecord edited = domain("d102.example", "t2", "");
    edited.selectors = {"s1", "zd2"};
    edited.active_selector = "zd2";
    edited.dkim_published = admin::DkimPublished{"zd2", 1718500000};
    edited.created_at = 0;
    const std::uint64_t started = wall_secs();
    auto held = testing::run_held(kProgram, {}, {.env = {{"NO_COLOR", "1"}}}, 1, store.dir() + "/release", [&] {
        demo::Seed seed;
        seed.domain(edited);  // the index copy and the tenant copy, as the mail server writes them
        ASSERT_TRUE(seed.write(*store.db()));
    });
    ASSERT_TRUE(held.held);
    EXPECT_EQ(held.run.status, 0) << held.run.err;
    const auto ids = reported_ids(held.run.err);
    ASSERT_EQ(ids.size(), 26u) << held.run.err;
    EXPECT_EQ(held.run.err.substr(held.run.err.rfind("done:")), summary(40, 26, false, 14, 0));
    edited.domain_id = ids.at("d102.example");
    auto stored = admin::DomainRecord::decode(store.get(Keyspace::domain_index("d102.example")).value_or(""));
    ASSERT_TRUE(stored);
    EXPECT_GE(stored->created_at, started);
    EXPECT_LE(stored->created_at, wall_secs());
    edited.created_at = stored->created_at;
    const std::string json = edited.serialize();
    EXPECT_EQ(store.get(Keyspace::domain_index("d102.example")), json);
    EXPECT_EQ(store.get(Keyspace::domain("t2", "d102.example")), json);
    EXPECT_EQ(store.get(Keyspace::domain_by_id(edited.domain_id)), json);
    expect_one_id_each(store);
}

// More domains than one page of the walk holds, the last row of the first page
// not a record: every domain is reached once, across the page boundaries too.
TEST(BackfillDomainIds, TheWalkCrossesPagesWithoutSkippingOrRepeatingADomain) {
    testing::FreshStore store;
    demo::Seed seed;
    int without_id = 0;
    for (int i = 0; i < 2001; ++i) {
        const std::string name = "p" + std::to_string(10000 + i) + ".example";
        if (i == 999) {
            seed.put(Keyspace::domain_index(name), "not a record");
            continue;
        }
        const bool has_id = i % 2 == 0;
        if (!has_id) ++without_id;
        seed.domain(domain(name, "t" + std::to_string(i % 3), has_id ? "id-" + name : ""));
    }
    ASSERT_TRUE(seed.write(*store.db()));
    // A dry run names each of them once, in key order, whatever pages and
    // batches its lines come in.
    std::string named;
    for (int i = 1; i < 2001; i += 2) {
        if (i == 999) continue;
        named += "  would assign domainId to p" + std::to_string(10000 + i) + ".example (tenant t" +
                 std::to_string(i % 3) + ")\n";
    }
    auto dry = backfill({"--dry-run"}, "short_batch=0.5,conflict=0.1", 7);
    EXPECT_EQ(dry.status, 0);
    EXPECT_EQ(dry.err, named + summary(2000, without_id, true, 2000 - without_id, 0));
    auto run = backfill({}, "short_batch=0.5,conflict=0.1,unknown_applied=0.05", 7);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(reported_ids(run.err).size(), static_cast<std::size_t>(without_id));
    EXPECT_EQ(run.err.substr(run.err.rfind("done:")), summary(2000, without_id, false, 2000 - without_id, 0));
    EXPECT_EQ(store.get(Keyspace::domain_index("p10999.example")), "not a record");
    store.erase(Keyspace::domain_index("p10999.example"));
    expect_one_id_each(store);
}

// Stands in for the mail server: in transactions of its own, bumps a setting
// of one domain after another, reading the index copy and writing it back to
// the index and the other copies it has. It makes the bumps it is told to,
// now or at a steady pace beside the caller, so the work is the same however
// long the program beside it takes.
class SettingsWriter {
public:
    explicit SettingsWriter(std::shared_ptr<fdb::Database> db) : db_(std::move(db)) {}

    // Makes `times` bumps now, on the caller's thread.
    void bump(int times) {
        for (int n = 0; n < times; ++n) bump_next();
    }
    // Makes `times` bumps on a thread of its own, one every `every`, while
    // the caller goes on; finish() waits for the last.
    void start(int times, std::chrono::milliseconds every) {
        paced_.start(times, every, [this] { bump_next(); });
    }
    void finish() { paced_.finish(); }
    const std::map<std::string, std::int64_t>& bumps() const { return bumps_; }

private:
    void bump_next() {
        const std::string name = "d" + std::to_string(100 + next_++ % 40) + ".example";
        auto done =
            store::run(*db_, [&](fdb::Transaction& tx) -> std::expected<void, store::TxError<store::NoBodyError>> {
                auto value = tx.get(Keyspace::domain_index(name));
                if (!value) return std::unexpected(value.error());
                auto record = admin::DomainRecord::decode(value->value_or(""));
                if (!record) return {};
                auto& layer = record->settings["bumps"];
                layer.value = std::get<std::int64_t>(layer.value) + 1;
                const std::string json = record->serialize();
                tx.set(Keyspace::domain_index(name), json);
                tx.set(Keyspace::domain(record->tenant, name), json);
                if (!record->domain_id.empty()) tx.set(Keyspace::domain_by_id(record->domain_id), json);
                return {};
            });
        ASSERT_TRUE(done);
        ++bumps_[name];
    }

    std::shared_ptr<fdb::Database> db_;
    int next_ = 0;
    std::map<std::string, std::int64_t> bumps_;
    testing::Paced paced_;  // last: its thread ends before the rest goes
};

// The mail server bumps every domain once while the run is held after its
// first commit (the walk has read them all), then goes on bumping at a steady
// pace while the run gives the rest their ids: every bump is kept.
TEST(BackfillDomainIds, ChangesTheMailServerMakesMeanwhileAreKept) {
    constexpr int kSteadyBumps = 80;
    constexpr auto kEvery = std::chrono::milliseconds(1);
    for (unsigned long seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        testing::FreshStore store;
        demo::Seed seeded;
        for (int i = 0; i < 40; ++i) {
            admin::DomainRecord d = domain("d" + std::to_string(100 + i) + ".example", "t" + std::to_string(i % 4), "");
            d.settings["bumps"] = settings::Layer{std::int64_t{0}, false};
            seeded.domain(d);
        }
        ASSERT_TRUE(seeded.write(*store.db()));
        SettingsWriter writer(store.db());
        testing::ProgramOptions options{.env = testing::engine_faults("short_batch=0.5,conflict=0.1", seed)};
        options.env["NO_COLOR"] = "1";
        auto held = testing::run_held(kProgram, {}, options, 1, store.dir() + "/release", [&] {
            writer.bump(40);
            writer.start(kSteadyBumps, kEvery);
        });
        ASSERT_TRUE(held.held);
        writer.finish();
        const testing::ProgramRun& run = held.run;
        EXPECT_FALSE(writer.bumps().empty());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(reported_ids(run.err).size(), 40u);
        expect_one_id_each(store);
        for (int i = 0; i < 40; ++i) {
            const std::string name = "d" + std::to_string(100 + i) + ".example";
            auto record = admin::DomainRecord::decode(store.get(Keyspace::domain_index(name)).value_or(""));
            ASSERT_TRUE(record) << name;
            const auto bumps = writer.bumps().contains(name) ? writer.bumps().at(name) : 0;
            EXPECT_EQ(std::get<std::int64_t>(record->settings.at("bumps").value), bumps) << name;
        }
    }
}

TEST(BackfillDomainIds, StoredTextReachesTheTerminalWithItsControlCharactersVisible) {
    testing::FreshStore store;
    demo::Seed seed;
    seed.domain(domain("evil\x1b]0;x\x07.example", "t\x1b[2J", ""));
    ASSERT_TRUE(seed.write(*store.db()));
    auto run = backfill({"--dry-run"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "  would assign domainId to evil\\u{1b}]0;x\\u{7}.example (tenant t\\u{1b}[2J)\n" +
                           summary(1, 1, true, 0, 0));
}

TEST(BackfillDomainIds, AnArgumentThatIsNotUtf8EndsTheProcess) {
    testing::FreshStore store;
    store.put("k", "v");
    const auto before = store.dump();
    auto run = testing::run_program(kProgram, {"--dry-run", "\xff"}, {.env = {{"NO_COLOR", "1"}}, .input = {}});
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "a command-line argument is not valid UTF-8\n");
    EXPECT_EQ(store.dump(), before);
}

}  // namespace
}  // namespace korvel
