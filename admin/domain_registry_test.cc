#include "admin/domain_registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "admin/webhooks.h"
#include "store/keyspace.h"
#include "testing/held_run.h"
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

// After a commit of unknown result, its receipt tells whether it applied:
// applied, the move ends Moved and writes nothing more; not applied, the
// retry decides again from the record as it was and moves it. Either way the
// move is made once and ends as it does without faults.
TEST(DomainRegistry, ReparentAfterAnUnknownCommitResultMovesOnlyOnce) {
    struct Case {
        const char* faults;
        unsigned long seed;
    };
    const Case cases[] = {
        {"unknown_plan=a", 1},
        {"unknown_plan=u", 1},
        {"unknown_plan=uua", 1},
        {"unknown_applied=1", 1},
        {"unknown_unapplied=0.5", 8},
        {"unknown_applied=0.5,unknown_unapplied=0.5,conflict=0.3", 1},
        {"unknown_applied=0.5,unknown_unapplied=0.5,conflict=0.3", 2},
        {"unknown_applied=0.5,unknown_unapplied=0.5,conflict=0.3", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.faults) + " seed " + std::to_string(c.seed));
        testing::FreshStore store;
        DomainRecord r = record("a.b", "t1", "i1");
        put_domain(store, r);
        auto out = DomainRegistry{store.db_with_faults(c.faults, c.seed)}.reparent("a.b", "t1", "t2");
        ASSERT_TRUE(out) << out.error().display();
        auto* moved = out->get_if<Reparent::Moved>();
        ASSERT_TRUE(moved);
        r.tenant = "t2";
        EXPECT_EQ(moved->record, r);
        const std::string json = r.serialize();
        EXPECT_EQ(store.dump(), (std::vector<fdb::KeyValue>{{Keyspace::domain_by_id("i1"), json},
                                                            {Keyspace::domain_index("a.b"), json},
                                                            {Keyspace::domain("t2", "a.b"), json}}));
    }
}

// The held moves below run in a process of their own, which the engine holds
// while this one writes: the engine's pause stops the network thread of the
// process it holds, and with it every read and write of that process. That
// process is this test binary again, running DISABLED_HeldReparent alone on
// the store the environment names; it writes what the move gave to the file
// this variable names.
constexpr const char* kReparentReport = "KORVEL_TEST_REPARENT_REPORT";

// What a move gave, in a few words.
std::string outcome_text(const std::expected<Reparent, AdminError>& out) {
    if (!out) return "failed: " + out.error().display();
    if (const auto* moved = out->get_if<Reparent::Moved>()) return "moved to " + moved->record.tenant;
    if (out->get_if<Reparent::AlreadyThere>()) return "already there";
    if (const auto* elsewhere = out->get_if<Reparent::Elsewhere>()) return "elsewhere: " + elsewhere->tenant;
    if (out->get_if<Reparent::Missing>()) return "missing";
    return "unreadable";
}

// The move of "a.b" from t1 to t2 of the test below, and of nothing else:
// skipped unless that test runs it. Its handle closes (clearing its
// receipts) before the report is written.
TEST(DomainRegistry, DISABLED_HeldReparent) {
    const char* report = getenv(kReparentReport);
    if (report == nullptr) GTEST_SKIP() << "run by ReparentDecidesAgainOnlyWhenItsCommitDidNotApply";
    std::string text;
    {
        const DomainRegistry registry{testing::open_inherited_store()};
        text = outcome_text(registry.reparent("a.b", "t1", "t2"));
    }
    std::ofstream(report, std::ios::binary) << text;
    std::_Exit(0);
}

// A move whose first commit is reported unknown, with the store changed by
// another writer before the move decides again. The receipt alone decides: a commit that did not apply
// leaves the retry to decide from what the store holds then, so a domain
// removed meanwhile is Missing, never Moved, and no copy of it comes back; a
// commit that applied is the move, made once, whatever the store holds
// since: a domain moved back meanwhile is not moved again.
TEST(DomainRegistry, ReparentDecidesAgainOnlyWhenItsCommitDidNotApply) {
    const DomainRecord at_t1 = record("a.b", "t1", "i1");
    // Every copy of the domain removed, as the mail server removes a domain.
    auto remove = [](testing::FreshStore& store) {
        store.erase(Keyspace::domain_index("a.b"));
        store.erase(Keyspace::domain("t1", "a.b"));
        store.erase(Keyspace::domain("t2", "a.b"));
        store.erase(Keyspace::domain_by_id("i1"));
    };
    // The domain moved back to t1 by another writer.
    auto move_back = [&](testing::FreshStore& store) {
        store.erase(Keyspace::domain("t2", "a.b"));
        put_domain(store, at_t1);
    };
    const std::string t1_json = at_t1.serialize();
    const std::vector<fdb::KeyValue> back_at_t1 = {{Keyspace::domain_by_id("i1"), t1_json},
                                                   {Keyspace::domain_index("a.b"), t1_json},
                                                   {Keyspace::domain("t1", "a.b"), t1_json}};
    struct Case {
        const char* name;
        const char* faults;
        // Where the engine holds the move; see each case.
        const char* hold;
        std::function<void(testing::FreshStore&)> meanwhile;
        std::string outcome;
        std::vector<fdb::KeyValue> rows;  // the whole store afterwards
    };
    const Case cases[] = {
        // The first get is the first attempt's read of the index: the attempt
        // decides Moved from what it read, and its commit, reported unknown,
        // does not apply.
        {"removed once the first attempt read it", "unknown_plan=u", "pause_after_gets=1", remove, "missing", {}},
        // The second get is the retry's read of the first commit's receipt:
        // the retry reads the domain as it was, and its commit conflicts with
        // the removal; the attempt after it finds the domain gone.
        {"removed while the retry is open", "unknown_plan=u", "pause_after_gets=2", remove, "missing", {}},
        // Held after the first durable commit, which applied and is then
        // reported unknown.
        {"moved back once the move applied unseen", "unknown_plan=a", "pause_after_commits=1", move_back, "moved to t2",
         back_at_t1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FreshStore store;
        put_domain(store, at_t1);
        const std::string report = store.dir() + "/reparent";
        testing::ProgramOptions options;
        options.env = {{"KORVEL_ENGINE_FAULTS", c.faults}, {kReparentReport, report}};
        // Nothing of how this process's tests run (a filter, a shard, a
        // report) may change what the child runs.
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry = *e;
            if (entry.starts_with("GTEST_")) options.env[std::string(entry.substr(0, entry.find('=')))] = std::nullopt;
        }
        const auto held = testing::run_held_at(
            "/proc/self/exe",
            {"--gtest_filter=DomainRegistry.DISABLED_HeldReparent", "--gtest_also_run_disabled_tests"}, options, c.hold,
            store.dir() + "/release", [&] { c.meanwhile(store); });
        EXPECT_TRUE(held.held) << "the move was not held";
        EXPECT_EQ(held.run.status, 0) << held.run.out << held.run.err;
        std::ifstream in(report, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), c.outcome);
        EXPECT_EQ(store.dump(), c.rows);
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

TEST(DomainRegistry, ScanPagesWalkTheIndexInShortTransactions) {
    testing::FreshStore store;
    std::vector<std::string> names;
    // "a.x" is a prefix of "a.x.y": the page after it must not skip or repeat either.
    for (std::string name : {"a.x", "a.x.y", "b.x", "c.x", "d.x", "e.x", "f.x"}) {
        store.put(Keyspace::domain_index(name), record(name, "t").serialize());
        names.push_back(name);
    }
    store.put(Keyspace::domain_index("bad.x"), "not json");
    store.put("domidw", record("w", "t").serialize());
    store.put(std::string("domidx\x01", 7), record("y", "t").serialize());

    for (std::uint64_t rows : {1, 2, 3, 8, 9, 100}) {
        for (const char* faults : {"", "short_batch=0.8,conflict=0.3,unknown_unapplied=0.2,too_old=0.1"}) {
            SCOPED_TRACE(std::string("rows ") + std::to_string(rows) + " faults " + faults);
            DomainRegistry registry{*faults ? store.db_with_faults(faults, rows) : store.db()};
            std::vector<std::string> seen;
            std::optional<std::string> cursor;
            int pages = 0;
            do {
                auto page = registry.scan_page(cursor, rows);
                ASSERT_TRUE(page) << page.error().display();
                for (const auto& d : page->items) seen.push_back(d.domain);
                cursor = page->next_cursor;
                ++pages;
            } while (cursor);
            EXPECT_EQ(seen, names);
            // 8 index rows: full pages are followed by one more read.
            EXPECT_EQ(pages, static_cast<int>(8 / rows + 1));
            // The walk over the same pages gives the same records.
            std::vector<std::string> walked;
            ASSERT_TRUE(registry.walk(rows, [&](DomainRecord&& d) { walked.push_back(d.domain); }));
            EXPECT_EQ(walked, names);
            // And the walk of their keys, with the bytes of each.
            std::vector<std::string> keyed;
            ASSERT_TRUE(registry.walk_keys(rows, [&](const DomainKeys& keys, std::string_view bytes) {
                keyed.emplace_back(keys.domain());
                EXPECT_EQ(DomainRecord::decode(bytes), record(std::string(keys.domain()), "t"));
            }));
            EXPECT_EQ(keyed, names);
        }
    }
    auto one = DomainRegistry{store.db()}.scan_page(std::nullopt, 0);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->items.size(), 1u) << "a page holds at least one row";
    EXPECT_EQ(one->next_cursor, "a.x");
}

// ---- upsert ------------------------------------------------------------------

// The refusal an upsert shows when the index names another tenant.
std::string rekey_refusal(const std::string& domain, const std::string& stored, const std::string& given) {
    return "fdb: Custom { kind: Other, error: \"domain \\\"" + domain + "\\\" already belongs to tenant \\\"" + stored +
           "\\\"; refusing to re-key it under \\\"" + given +
           "\\\" — a re-key mints a new domainId and drops the DNS mode, custom records, at-rest mandate and status "
           "override. Use korvel-domain-reparent to move it.\" }";
}

bool is_uuid_v4(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (s[i] == '-')) return false;
        if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
        if (!dash && std::isupper(static_cast<unsigned char>(s[i]))) return false;
    }
    return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

// A record carrying state of its own in every field the upsert decides on.
DomainRecord stored_state(std::string tenant, std::string id) {
    DomainRecord r = record("a.b", std::move(tenant), std::move(id));
    r.selectors = {"old"};
    r.active_selector = "old";
    r.dkim_published = DkimPublished{"old", 11};
    r.created_at = 100;
    r.at_rest = DomainAtRest::Required;
    r.settings["stored"] = settings::Layer{true, true};
    r.dns_mode = DnsMode::Internal;
    r.status_override = OperatorStatus::Disabled;
    return r;
}

DomainRecord given_state(std::string tenant, std::string id) {
    DomainRecord r = record("a.b", std::move(tenant), std::move(id));
    r.selectors = {"new1", "new2"};
    r.active_selector = "new1";
    r.dkim_published = DkimPublished{"new1", 22};
    r.created_at = 200;
    r.settings["given"] = settings::Layer{std::int64_t{5}, false};
    return r;
}

// The rows under the webhook queue prefix.
std::vector<fdb::KeyValue> queue_rows(testing::FreshStore& store) {
    const std::string prefix("wh\0q\0", 5);
    return store.dump(prefix, Keyspace::prefix_end(prefix));
}

std::uint64_t big_endian(std::string_view bytes) {
    std::uint64_t n = 0;
    for (unsigned char c : bytes) n = (n << 8) | c;
    return n;
}

TEST(DomainUpsert, DecisionTable) {
    enum class Expect {
        Written,  // under the three keys, the id given by this transaction
        Kept,     // the stored record has an id: returned, nothing written
        Refused,
    };
    struct Case {
        const char* name;
        std::optional<std::string> index;  // the stored index value
        DomainRecord given;
        Expect expect;
        std::optional<DomainRecord> result;  // with an empty id: a new one is minted
        std::string failure = {};
        bool created_now = false;  // the creation time is the current time
    };
    const DomainRecord t1_x = stored_state("t1", "X");
    const DomainRecord empty_x = stored_state("", "X");
    DomainRecord no_published = stored_state("t1", "X");
    no_published.dkim_published.reset();
    no_published.settings.clear();
    DomainRecord zero_created = given_state("t1", "");
    zero_created.created_at = 0;
    DomainRecord stored_zero_created = stored_state("t1", "");
    stored_zero_created.created_at = 0;
    DomainRecord not_text = given_state("t1", "");
    not_text.selectors = {"\xff"};

    const Case cases[] = {
        {"absent", std::nullopt, given_state("t1", ""), Expect::Written, given_state("t1", "")},
        {"absent, id given", std::nullopt, given_state("t1", "G"), Expect::Written, given_state("t1", "G")},
        {"absent, created_at 0 takes the time", std::nullopt, zero_created, Expect::Written, zero_created, {}, true},
        // A stored record without an id gets one; every stored field stays
        // as stored, whatever the given record says.
        {"same tenant, stored id empty", stored_state("t1", "").serialize(), given_state("t1", ""), Expect::Written,
         stored_state("t1", "")},
        {"same tenant, stored id empty, an id given", stored_state("t1", "").serialize(), given_state("t1", "Y"),
         Expect::Written, stored_state("t1", "")},
        {"stored created_at 0 takes the time", stored_zero_created.serialize(), given_state("t1", ""),
         Expect::Written, stored_zero_created, {}, true},
        {"both tenants empty", stored_state("", "").serialize(), given_state("", ""), Expect::Written,
         stored_state("", "")},
        {"stored tenant empty, given one", stored_state("", "").serialize(), given_state("t2", ""), Expect::Written,
         stored_state("", "")},
        // A stored record that has an id has nothing to add.
        {"same tenant, stored id", t1_x.serialize(), given_state("t1", ""), Expect::Kept, t1_x},
        {"same tenant, stored id and another given", t1_x.serialize(), given_state("t1", "Y"), Expect::Kept, t1_x},
        {"same tenant, stored id, absent state", no_published.serialize(), given_state("t1", ""), Expect::Kept,
         no_published},
        {"stored tenant empty with an id", empty_x.serialize(), given_state("t2", ""), Expect::Kept, empty_x},
        {"different tenants", t1_x.serialize(), given_state("t2", ""), Expect::Refused, std::nullopt,
         rekey_refusal("a.b", "t1", "t2")},
        {"tenants differ in case", stored_state("t1", "").serialize(), given_state("T1", ""), Expect::Refused,
         std::nullopt, rekey_refusal("a.b", "t1", "T1")},
        // A stored tenant is never dropped by a record that names none.
        {"given tenant empty", t1_x.serialize(), given_state("", ""), Expect::Refused, std::nullopt,
         rekey_refusal("a.b", "t1", "")},
        // A value that cannot be read is not overwritten.
        {"undecodable", std::string("{\"domain\":\"a.b\"}"), given_state("t1", ""), Expect::Refused, std::nullopt,
         "fdb: Custom { kind: Other, error: \"domain \\\"a.b\\\" has an index record that cannot be read; refusing "
         "to overwrite it — repair or remove that value first.\" }"},
        // Text that is not UTF-8 cannot be written as JSON: nothing is written.
        {"record not UTF-8", std::nullopt, not_text, Expect::Refused, std::nullopt,
         R"(fdb: Internal("a text of the record is not valid UTF-8"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FreshStore store;
        if (c.index) store.put(Keyspace::domain_index("a.b"), *c.index);
        store.put(Keyspace::domain_by_id("OLD"), "earlier copy");
        store.put(Keyspace::domain("t0", "a.b"), "other tenant's copy");
        const auto before = store.dump();

        // A registry with an endpoint for every event: only a created domain queues one.
        auto hooks = std::make_shared<WebhookRegistry>(store.db());
        hooks->publish(EndpointSnapshot{{{"ep", "platform", "", {EventKind::DomainCreated}, true}}, true});

        const auto started = std::chrono::system_clock::now();
        auto out = DomainRegistry{store.db(), hooks}.upsert(c.given);
        if (c.expect == Expect::Refused) {
            ASSERT_FALSE(out);
            ASSERT_TRUE(out.error().get_if<AdminError::Fdb>());
            EXPECT_EQ(out.error().display(), c.failure);
            EXPECT_EQ(store.dump(), before);
            continue;
        }
        ASSERT_TRUE(out) << out.error().display();
        if (c.expect == Expect::Kept) {
            EXPECT_FALSE(out->assigned);
            EXPECT_EQ(out->record, *c.result);
            EXPECT_EQ(store.dump(), before);
            continue;
        }
        EXPECT_TRUE(out->assigned);
        const auto queued = queue_rows(store);
        ASSERT_EQ(queued.size(), c.index ? 0u : 1u);
        for (const auto& row : queued) {
            auto delivery = json::decode<Delivery>(row.value);
            ASSERT_TRUE(delivery);
            EXPECT_EQ(delivery->endpoint_id, "ep");
            EXPECT_NE(delivery->payload.find("\"domainId\":\"" + out->record.domain_id + "\""), std::string::npos);
        }
        DomainRecord expected = *c.result;
        if (expected.domain_id.empty()) {
            EXPECT_TRUE(is_uuid_v4(out->record.domain_id)) << out->record.domain_id;
            expected.domain_id = out->record.domain_id;
        }
        if (c.created_now) {
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count();
            EXPECT_GE(out->record.created_at, static_cast<std::uint64_t>(secs));
            EXPECT_LE(out->record.created_at, static_cast<std::uint64_t>(secs) + 60);
            expected.created_at = out->record.created_at;
        }
        EXPECT_EQ(out->record, expected);
        // The three copies hold the same bytes; nothing else changed.
        const std::string json = expected.serialize();
        std::vector<fdb::KeyValue> rows = before;
        std::erase_if(rows, [](const fdb::KeyValue& kv) { return kv.key == Keyspace::domain_index("a.b"); });
        rows.push_back({Keyspace::domain_index("a.b"), json});
        rows.push_back({Keyspace::domain(expected.tenant, "a.b"), json});
        rows.push_back({Keyspace::domain_by_id(expected.domain_id), json});
        for (const auto& row : queued) rows.push_back(row);
        std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.key < b.key; });
        EXPECT_EQ(store.dump(), rows);
    }
}

TEST(DomainUpsert, RetriedAttemptsReturnTheIdThatWasStored) {
    for (const char* faults : {"unknown_applied=0.5", "unknown_unapplied=0.5", "conflict=0.5", "unknown_applied=1"}) {
        for (unsigned long seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE(std::string(faults) + " seed " + std::to_string(seed));
            testing::FreshStore store;
            store.put(Keyspace::domain_index("a.b"), record("a.b", "t1").serialize());
            auto out = DomainRegistry{store.db_with_faults(faults, seed)}.upsert(record("a.b", "t1"));
            ASSERT_TRUE(out) << out.error().display();
            ASSERT_TRUE(is_uuid_v4(out->record.domain_id));
            // An attempt applied unseen already stored an id: the retry takes
            // it as its own.
            EXPECT_TRUE(out->assigned);
            const std::string json = out->record.serialize();
            EXPECT_EQ(store.dump(), (std::vector<fdb::KeyValue>{{Keyspace::domain_by_id(out->record.domain_id), json},
                                                                {Keyspace::domain_index("a.b"), json},
                                                                {Keyspace::domain("t1", "a.b"), json}}));
        }
    }
}

TEST(DomainUpsert, QueuesOneDomainCreatedRowPerInterestedEndpoint) {
    auto hooks_for = [](testing::FreshStore& store, bool loaded) {
        auto hooks = std::make_shared<WebhookRegistry>(store.db());
        EndpointSnapshot snapshot;
        snapshot.loaded = loaded;
        snapshot.endpoints = {
            {"ep-platform", "platform", "", {EventKind::DomainCreated}, true},
            {"ep-t1", "tenant", "t1", {EventKind::DomainCreated, EventKind::DomainCreated}, true},
            {"ep-t2", "tenant", "t2", {EventKind::DomainCreated}, true},
            {"ep-other-kind", "platform", "", {EventKind::DomainDeleted}, true},
            {"ep-inactive", "platform", "", {EventKind::DomainCreated}, false},
        };
        hooks->publish(std::move(snapshot));
        return hooks;
    };

    // Created, with endpoints loaded: rows for ep-platform and ep-t1.
    {
        testing::FreshStore store;
        const auto before_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        auto out = DomainRegistry{store.db(), hooks_for(store, true)}.upsert(record("a.b", "t1"));
        ASSERT_TRUE(out) << out.error().display();
        const auto rows = queue_rows(store);
        ASSERT_EQ(rows.size(), 2u);
        std::set<std::string> endpoints;
        std::string first_payload;
        for (const auto& row : rows) {
            // Key: "wh" 00 "q" 00, due time, 00, delivery id.
            ASSERT_EQ(row.key.size(), 50u);
            const std::uint64_t due = big_endian(std::string_view(row.key).substr(5, 8));
            EXPECT_GE(due, before_ms);
            EXPECT_LE(due, before_ms + 60000);
            EXPECT_EQ(row.key[13], '\0');
            const std::string delivery_id = row.key.substr(14);
            EXPECT_TRUE(is_uuid_v4(delivery_id));
            auto delivery = json::decode<Delivery>(row.value);
            ASSERT_TRUE(delivery);
            endpoints.insert(delivery->endpoint_id);
            // The envelope's own id and time, read back to build the expected bytes.
            auto envelope = json::parse(delivery->payload);
            ASSERT_TRUE(envelope);
            const std::string envelope_id = envelope->find("id")->text;
            EXPECT_TRUE(is_uuid_v4(envelope_id));
            EXPECT_NE(envelope_id, delivery_id);
            const std::string occurred_at = envelope->find("occurredAt")->text;
            const std::string payload = "{\"data\":{\"domain\":\"a.b\",\"domainId\":\"" + out->record.domain_id +
                                        "\",\"tenantId\":\"t1\"},\"event\":\"domain.created\",\"id\":\"" + envelope_id +
                                        "\",\"occurredAt\":\"" + occurred_at +
                                        "\",\"subject\":{\"id\":\"t1\",\"kind\":\"tenant\"}}";
            EXPECT_EQ(delivery->payload, payload);
            std::string escaped;
            json::write_string(escaped, payload);
            const std::string d = std::to_string(due);
            EXPECT_EQ(row.value, "{\"id\":\"" + delivery_id + "\",\"endpoint_id\":\"" + delivery->endpoint_id +
                                     "\",\"event\":\"DomainCreated\",\"payload\":" + escaped +
                                     ",\"attempts\":0,\"due_ms\":" + d + ",\"lease_until_ms\":0,\"occurred_ms\":" + d +
                                     "}");
            if (first_payload.empty()) first_payload = delivery->payload;
            EXPECT_EQ(delivery->payload, first_payload) << "one envelope for the event";
        }
        EXPECT_EQ(endpoints, (std::set<std::string>{"ep-platform", "ep-t1"}));
    }
    // An existing domain, an unreadable index value, a registry not loaded: no rows.
    struct Case {
        const char* name;
        std::optional<std::string> index;
        bool loaded;
        bool succeeds;
    };
    const Case cases[] = {
        {"existing", record("a.b", "t1", "X").serialize(), true, true},
        {"unreadable", "not json", true, false},
        {"not loaded", std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        testing::FreshStore store;
        if (c.index) store.put(Keyspace::domain_index("a.b"), *c.index);
        const auto dropped = metrics::WEBHOOK_DROPPED.load();
        auto out = DomainRegistry{store.db(), hooks_for(store, c.loaded)}.upsert(record("a.b", "t1"));
        EXPECT_EQ(out.has_value(), c.succeeds) << c.name;
        EXPECT_TRUE(queue_rows(store).empty()) << c.name;
        EXPECT_EQ(metrics::WEBHOOK_DROPPED.load() - dropped, c.loaded ? 0u : 1u) << c.name;
    }
}

}  // namespace
}  // namespace korvel::admin
