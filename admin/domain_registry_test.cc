#include "admin/domain_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/keyspace.h"
#include "testing/store_fixture.h"

namespace korvel::admin {
namespace {

using store::Keyspace;

DomainRecord record(std::string domain, std::string tenant, std::string id = "") {
    DomainRecord r;
    r.domain_id = std::move(id);
    r.domain = std::move(domain);
    r.tenant = std::move(tenant);
    return r;
}

// Stores a record's copies as the registry does.
void put_domain(testing::FreshStore& store, const DomainRecord& r) {
    const std::string json = r.serialize();
    store.put(Keyspace::domain_index(r.domain), json);
    store.put(Keyspace::domain(r.tenant, r.domain), json);
    if (!r.domain_id.empty()) store.put(Keyspace::domain_by_id(r.domain_id), json);
}

TEST(DomainRegistry, GetByNameReadsTheIndexCopy) {
    testing::FreshStore store;
    DomainRegistry registry{store.db()};
    DomainRecord full = record("a.b", "t1", "i1");
    full.selectors = {"s1"};
    full.settings["x"] = settings::Layer{std::int64_t{3}, true};
    put_domain(store, full);
    store.put(Keyspace::domain_index("empty.obj"), "{}");
    store.put(Keyspace::domain_index("no.tenant"), R"({"domain":"no.tenant"})");
    store.put(Keyspace::domain_index("garbage"), "\xff\x00");

    EXPECT_EQ(registry.get_by_name("a.b"), full);
    for (const char* name : {"missing", "empty.obj", "no.tenant", "garbage", "A.B", " a.b"}) {
        auto r = registry.get_by_name(name);
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(*r, std::nullopt) << name;
    }
}

TEST(DomainRegistry, ReparentOutcomes) {
    struct Case {
        const char* name;
        std::optional<std::string> index;  // the stored index value
        const char* from;
        const char* to;
        int kind;  // index into Reparent::outcome
        std::string elsewhere;
        std::string failure{};  // when not empty: the error shown instead of an outcome
    };
    const std::string t1 = record("a.b", "t1", "i1").serialize();
    const Case cases[] = {
        {"missing", std::nullopt, "t1", "t2", 3, ""},
        {"unreadable", R"({"domain":"a.b"})", "t1", "t2", 4, ""},
        {"already there", t1, "t0", "t1", 1, ""},
        {"source equals destination", t1, "t1", "t1", 1, ""},
        {"elsewhere", t1, "t0", "t2", 2, "t1"},
        {"tenant differs in case", t1, "T1", "t2", 2, "t1"},
        {"tenant differs by a space", t1, "t1 ", "t2", 2, "t1"},
        // A destination that is not text would be written as JSON no reader accepts.
        {"destination not UTF-8", t1, "t1", "t\xff", 0, "",
         R"(fdb: Internal("a text of the record is not valid UTF-8"))"},
    };
    for (const auto& c : cases) {
        testing::FreshStore store;
        if (c.index) store.put(Keyspace::domain_index("a.b"), *c.index);
        const auto before = store.dump();
        auto r = DomainRegistry{store.db()}.reparent("a.b", c.from, c.to);
        EXPECT_EQ(store.dump(), before) << c.name << ": nothing is written";
        if (!c.failure.empty()) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().display(), c.failure) << c.name;
            continue;
        }
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->outcome.index(), static_cast<std::size_t>(c.kind)) << c.name;
        if (auto* e = r->get_if<Reparent::Elsewhere>()) {
            EXPECT_EQ(e->tenant, c.elsewhere) << c.name;
        }
    }
}

TEST(DomainRegistry, ReparentMovesEveryCopyInOneStep) {
    for (const std::string id : {"i1", ""}) {
        testing::FreshStore store;
        DomainRecord r = record("a.b", "t1", id);
        r.selectors = {"s"};
        r.dkim_published = DkimPublished{"s", 42};
        r.created_at = 7;
        r.dns_mode = DnsMode::Internal;
        r.status_override = OperatorStatus::Disabled;
        r.settings["k"] = settings::Layer{true, true};
        put_domain(store, r);
        store.put(Keyspace::domain("t1", "other.b"), "untouched");

        DomainRegistry registry{store.db()};
        auto moved = registry.reparent("a.b", "t1", "t2");
        ASSERT_TRUE(moved);
        auto* m = moved->get_if<Reparent::Moved>();
        ASSERT_TRUE(m);
        DomainRecord expected = r;
        expected.tenant = "t2";
        EXPECT_EQ(m->record, expected);

        std::vector<fdb::KeyValue> rows = {
            {Keyspace::domain_index("a.b"), expected.serialize()},
            {Keyspace::domain("t1", "other.b"), "untouched"},
            {Keyspace::domain("t2", "a.b"), expected.serialize()},
        };
        if (!id.empty()) rows.push_back({Keyspace::domain_by_id(id), expected.serialize()});
        std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.key < b.key; });
        EXPECT_EQ(store.dump(), rows) << "id " << id;

        // Run again: already there, and nothing changes.
        auto again = registry.reparent("a.b", "t1", "t2");
        ASSERT_TRUE(again);
        auto* there = again->get_if<Reparent::AlreadyThere>();
        ASSERT_TRUE(there);
        EXPECT_EQ(there->record, expected);
        EXPECT_EQ(store.dump(), rows);
    }
}

TEST(DomainRegistry, ReparentUsesTheRecordsNameForTenantRows) {
    testing::FreshStore store;
    DomainRecord r = record("real.name", "t1");
    store.put(Keyspace::domain_index("looked.up"), r.serialize());
    store.put(Keyspace::domain("t1", "real.name"), r.serialize());
    store.put(Keyspace::domain("t1", "looked.up"), "stays");

    auto moved = DomainRegistry{store.db()}.reparent("looked.up", "t1", "t2");
    ASSERT_TRUE(moved && moved->get_if<Reparent::Moved>());
    r.tenant = "t2";
    EXPECT_EQ(store.get(Keyspace::domain("t1", "real.name")), std::nullopt);
    EXPECT_EQ(store.get(Keyspace::domain("t2", "real.name")), r.serialize());
    EXPECT_EQ(store.get(Keyspace::domain_index("looked.up")), r.serialize());
    EXPECT_EQ(store.get(Keyspace::domain_index("real.name")), std::nullopt);
    EXPECT_EQ(store.get(Keyspace::domain("t1", "looked.up")), "stays");
}

TEST(DomainRegistry, ReparentWithAnUnknownCommitResultEndsInTheMovedState) {
    struct Case {
        const char* faults;
        std::size_t outcome;  // Moved when no write was applied unseen, AlreadyThere when one was
    };
    const Case cases[] = {
        {"unknown_applied=1", 1},
        {"unknown_unapplied=0.6,conflict=0.3", 0},
    };
    for (const auto& c : cases) {
        for (unsigned long seed = 1; seed <= 5; ++seed) {
            testing::FreshStore store;
            DomainRecord r = record("a.b", "t1", "i1");
            put_domain(store, r);
            auto out = DomainRegistry{store.db_with_faults(c.faults, seed)}.reparent("a.b", "t1", "t2");
            ASSERT_TRUE(out) << c.faults << ": " << out.error().display();
            EXPECT_EQ(out->outcome.index(), c.outcome) << c.faults << " seed " << seed;
            r.tenant = "t2";
            const std::string json = r.serialize();
            EXPECT_EQ(store.dump(), (std::vector<fdb::KeyValue>{{Keyspace::domain_by_id("i1"), json},
                                                                {Keyspace::domain_index("a.b"), json},
                                                                {Keyspace::domain("t2", "a.b"), json}}))
                << c.faults << " seed " << seed;
        }
    }
}

TEST(DomainRegistry, ScanBoundsDecodedRecords) {
    struct Case {
        const char* name;
        std::vector<bool> rows;  // in key order: decodable or not
        std::uint64_t bound;
        std::size_t domains;
        std::uint64_t undecodable;
        bool truncated;
    };
    const Case cases[] = {
        {"empty index, bound 0", {}, 0, 0, 0, false},
        {"bound 0 on rows", {true}, 0, 0, 0, true},
        {"bound 0, undecodable first", {false}, 0, 0, 0, true},
        {"last row is the bound-th", {false, false, true, false, true}, 2, 2, 3, false},
        {"a decodable row after the bound", {true, true, true}, 2, 2, 0, true},
        {"an undecodable row after the bound", {true, true, false}, 2, 2, 0, true},
        {"no bound", {true, false, true, false}, UINT64_MAX, 2, 2, false},
    };
    for (const auto& c : cases) {
        testing::FreshStore store;
        std::vector<std::string> names;
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            std::string name = "d" + std::to_string(i) + ".x";
            store.put(Keyspace::domain_index(name), c.rows[i] ? record(name, "t").serialize() : "not json");
            if (c.rows[i]) names.push_back(name);
        }
        // Rows outside the index are not part of it.
        store.put("domidw", record("w", "t").serialize());
        store.put(std::string("domidx\x01", 7), record("y", "t").serialize());
        auto scan = DomainRegistry{store.db()}.scan(c.bound);
        ASSERT_TRUE(scan) << c.name;
        ASSERT_EQ(scan->domains.size(), c.domains) << c.name;
        for (std::size_t i = 0; i < c.domains; ++i) EXPECT_EQ(scan->domains[i].domain, names[i]) << c.name;
        EXPECT_EQ(scan->undecodable, c.undecodable) << c.name;
        EXPECT_EQ(scan->truncated, c.truncated) << c.name;
    }
}

TEST(DomainRegistry, ScanUnderShortBatchesAndRetriesSeesEveryRecordOnce) {
    testing::FreshStore store;
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        std::string name = "dom" + std::to_string(1000 + i) + ".x";
        store.put(Keyspace::domain_index(name), record(name, "t").serialize());
        names.push_back(name);
    }
    for (unsigned long seed = 1; seed <= 3; ++seed) {
        auto db = store.db_with_faults("short_batch=0.8,conflict=0.3,unknown_unapplied=0.2", seed);
        auto scan = DomainRegistry{db}.scan(UINT64_MAX);
        ASSERT_TRUE(scan);
        std::vector<std::string> seen;
        for (const auto& d : scan->domains) seen.push_back(d.domain);
        EXPECT_EQ(seen, names) << "seed " << seed;
        EXPECT_FALSE(scan->truncated);
    }
}

}  // namespace
}  // namespace korvel::admin
