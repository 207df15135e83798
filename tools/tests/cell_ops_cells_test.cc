// korvel-cell-ops list, show and put, end to end on a fresh store; and the
// writes into an absent key (put of a new cell, bind of a domain never bound)
// whose commits are reported unknown.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/held_run.h"
#include "tools/cellops/commands.h"
#include "tools/cellops/test_support.h"

namespace korvel::cellops {
namespace {

using admin::CellRecord;
using admin::CellStatus;

const std::string kEmptyEndpoints =
    " smtp=-                      imap=-                      pop3=-                      sieve=-              "
    "        dl=-                      https=-";

TEST(CellOpsCells, ListAndShow) {
    testing::FreshStore store;
    EXPECT_EQ(test::run({"list"}).out, "no cells registered (single-cell deployment; every route is local)\n");

    test::put_cell(store, CellRecord{.id = "eu-2",
                                     .status = CellStatus::Down,
                                     .smtp = "mx2:25",
                                     .https = "https://eu-2/",
                                     .mailboxes = 40,
                                     .capacity = 100});
    test::put_cell(store, CellRecord{.id = "eu-1", .status = CellStatus::Draining});
    test::put_cell(store, CellRecord{.id = "eu-10"});
    store.put("cells/eu-3", "{\"id\":\"eu-3\"}");  // no status: skipped
    const std::string eu1 = "eu-1       draining " + kEmptyEndpoints + " mailboxes=0 capacity=0";
    const std::string eu10 = "eu-10      active   " + kEmptyEndpoints + " mailboxes=0 capacity=0";
    const std::string eu2 =
        "eu-2       down      smtp=mx2:25                 imap=-                      pop3=-                      "
        "sieve=-                      dl=-                      https=https://eu-2/ mailboxes=40 capacity=100";

    struct Case {
        std::vector<std::string> args;
        test::Env env;
        std::string out;
        int status;
    };
    const Case cases[] = {
        {{"list"}, {}, eu1 + " <- this cell\n" + eu10 + "\n" + eu2 + "\n", 0},
        {{"list"}, {{"KORVEL_CELL_ID", "eu-2"}}, eu1 + "\n" + eu10 + "\n" + eu2 + " <- this cell\n", 0},
        {{"list"}, {{"KORVEL_CELL_ID", "EU-1"}}, eu1 + "\n" + eu10 + "\n" + eu2 + "\n", 0},
        {{"show", "--cell", "eu-2"}, {}, eu2 + "\n", 0},
        {{"show", "--cell", "eu-1"}, {{"KORVEL_CELL_ID", "eu-2"}}, eu1 + "\n", 0},
        {{"show", "--cell", "EU-2"}, {}, "no such cell: EU-2\n", 1},
        {{"show", "--cell", "eu-3"}, {}, "no such cell: eu-3\n", 1},
        {{"show", "--cell", " eu-2"}, {}, "no such cell: \\u{20}eu-2\n", 1},
    };
    for (const Case& c : cases) {
        const auto run = test::run(c.args, c.env);
        const std::string trace = ::testing::PrintToString(c.args);
        EXPECT_EQ(run.out, c.out) << trace;
        EXPECT_EQ(run.err, "") << trace;
        EXPECT_EQ(run.status, c.status) << trace;
    }
}

TEST(CellOpsCells, AnIdWithABlankAtAnEndNeverPassesForAnother) {
    // "eu-1 " is a cell of its own, stored as given: every line that names it
    // shows its blank, and every line that names "eu-1" stays as it was.
    testing::FreshStore store;
    test::put_cell(store, CellRecord{.id = "eu-1", .smtp = "mx1.example:25"});
    const auto put = test::run({"put", "--cell", "eu-1 ", "--smtp", "evil.example:25"});
    ASSERT_EQ(put.status, 0) << test::describe_run(put);
    ASSERT_TRUE(store.get(store::Keyspace::cell_record("eu-1 ")));
    const auto bind = test::run({"bind", "--domain", "acme.example", "--cell", "eu-1 ", "--yes"});
    ASSERT_EQ(bind.status, 0) << test::describe_run(bind);
    EXPECT_EQ(bind.out, "acme.example: bound to eu-1\\u{20} (epoch 1)\n");
    EXPECT_EQ(test::binding(store, "acme.example")->cell, "eu-1 ");

    const std::string tail =
        "imap=-                      pop3=-                      sieve=-                      dl=-                      "
        "https=- mailboxes=0 capacity=0";
    const std::string plain = "eu-1       active    smtp=mx1.example:25         " + tail;
    const std::string blank = "eu-1\\u{20} active    smtp=evil.example:25        " + tail;
    struct Case {
        std::vector<std::string> args;
        std::string cell_id;
        std::string out;
        int status;
    };
    const Case cases[] = {
        {{"list"}, "eu-1", plain + " <- this cell\n" + blank + "\n", 0},
        {{"list"}, "eu-1 ", plain + "\n" + blank + " <- this cell\n", 0},
        {{"show", "--cell", "eu-1 "}, "eu-1", blank + "\n", 0},
        {{"route", "--domain", "acme.example"}, "eu-1", "acme.example: REMOTE -> eu-1\\u{20} (evil.example:25)\n", 0},
        {{"route", "--domain", "acme.example"}, "eu-1 ", "acme.example: LOCAL (eu-1\\u{20})\n", 0},
        {{"route", "--domain", "acme.example"}, " eu-1", "acme.example: REMOTE -> eu-1\\u{20} (evil.example:25)\n", 0},
        {{"audit", "--domains", "acme.example"}, "eu-1",
         "checked=1 peers=1 map_age=- never_synced=true\nFENCED acme.example -> eu-1\\u{20} (epoch 1)\n", 1},
        {{"bind", "--domain", "acme.example", "--cell", "eu-1", "--yes"}, "eu-1",
         "acme.example: eu-1\\u{20} -> eu-1 (epoch 2)\n", 0},
        {{"pauses"}, "eu-1 ", "no write-pause is in force on eu-1\\u{20}\n", 0},
    };
    for (const Case& c : cases) {
        const auto run = test::run(c.args, {{"KORVEL_CELL_ID", c.cell_id}});
        const std::string trace = ::testing::PrintToString(c.args) + " on " + ::testing::PrintToString(c.cell_id);
        EXPECT_EQ(run.out, c.out) << trace;
        EXPECT_EQ(run.err, "") << trace;
        EXPECT_EQ(run.status, c.status) << trace;
    }
    const auto unbound = test::run({"bind", "--domain", "acme.example", "--cell", "eu-1 "});
    EXPECT_EQ(unbound.status, 1);
    EXPECT_TRUE(unbound.err.starts_with("About to bind acme.example to cell eu-1\\u{20}.\n")) << unbound.err;
}

// The record stored for `id`, with its write time checked and then zeroed.
CellRecord stored_cell(testing::FreshStore& store, const std::string& id, std::uint64_t after) {
    auto value = store.get(store::Keyspace::cell_record(id));
    EXPECT_TRUE(value) << id;
    if (!value) return {};
    auto cell = CellRecord::decode(*value);
    EXPECT_TRUE(cell) << *value;
    if (!cell) return {};
    EXPECT_EQ(json::encode(*cell), *value);
    EXPECT_GE(cell->updated_ms, after);
    EXPECT_LE(cell->updated_ms, admin::cells::now_ms());
    cell->updated_ms = 0;
    return *cell;
}

TEST(CellOpsCells, PutCreatesAndUpdatesOnlyWhatIsGiven) {
    testing::FreshStore store;
    struct Step {
        std::vector<std::string> args;
        std::string out;
        CellRecord stored;
    };
    const CellRecord created{.id = "eu-2",
                             .status = CellStatus::Active,
                             .smtp = "mx2:25",
                             .https = "https://eu-2.example/",
                             .imap = "imap2:143",
                             .pop3 = "pop2:110",
                             .sieve = "sieve2:4190",
                             .download = "dl2:8081",
                             .capacity = 5000};
    CellRecord drained = created;
    drained.status = CellStatus::Draining;
    drained.capacity = 0;
    CellRecord emptied = drained;
    emptied.smtp = "";
    const std::string endpoints =
        " smtp=mx2:25                 imap=imap2:143              pop3=pop2:110               "
        "sieve=sieve2:4190            dl=dl2:8081               https=https://eu-2.example/";
    const Step steps[] = {
        {{"put", "--cell", "eu-2", "--smtp", "mx2:25", "--https", "https://eu-2.example/", "--imap", "imap2:143",
          "--pop3", "pop2:110", "--sieve", "sieve2:4190", "--download", "dl2:8081", "--capacity", "5000"},
         "eu-2       active   " + endpoints + " mailboxes=0 capacity=5000\n",
         created},
        {{"put", "--cell", "eu-2", "--status", "draining", "--capacity", "+0", "--yes"},
         "eu-2       draining " + endpoints + " mailboxes=0 capacity=0\n",
         drained},
        {{"put", "--cell", "eu-2", "--smtp", ""},
         "eu-2       draining  smtp=-                      imap=imap2:143              pop3=pop2:110               "
         "sieve=sieve2:4190            dl=dl2:8081               https=https://eu-2.example/ mailboxes=0 "
         "capacity=0\n",
         emptied},
    };
    for (const Step& step : steps) {
        const std::uint64_t before = admin::cells::now_ms();
        const auto run = test::run(step.args);
        const std::string trace = ::testing::PrintToString(step.args);
        EXPECT_EQ(run.out, step.out) << trace;
        EXPECT_EQ(run.err, "") << trace;
        EXPECT_EQ(run.status, 0) << trace;
        EXPECT_EQ(stored_cell(store, "eu-2", before), step.stored) << trace;
    }
    EXPECT_EQ(store.dump().size(), 1u);
}

TEST(CellOpsCells, PutKeepsTheMailboxCountAndEveryFieldNotGiven) {
    testing::FreshStore store;
    const CellRecord seeded{.id = " eu 3 ", .status = CellStatus::Down, .smtp = "mx3:25", .mailboxes = 321,
                            .capacity = 400, .updated_ms = 9};
    test::put_cell(store, seeded);
    const std::uint64_t before = admin::cells::now_ms();
    const auto run = test::run({"put", "--cell", " eu 3 ", "--capacity", "18446744073709551615"});
    EXPECT_EQ(run.status, 0) << run.err;
    CellRecord expected = seeded;
    expected.capacity = 18446744073709551615u;
    expected.updated_ms = 0;
    EXPECT_EQ(stored_cell(store, " eu 3 ", before), expected);
    EXPECT_TRUE(run.out.ends_with(" mailboxes=321 capacity=18446744073709551615\n")) << run.out;
    EXPECT_TRUE(run.out.starts_with("\\u{20}eu 3\\u{20} down      smtp=mx3:25 ")) << run.out;
}

// A put held right after it read the stored record, while another operator's
// put or the mail server changes that record: put edits what it reads and
// writes in the same transaction, so the change meanwhile conflicts and put
// edits the record again; both changes stand.
TEST(CellOpsCells, PutKeepsAChangeMadeWhileItsReadIsHeld) {
    struct Case {
        const char* what;
        std::function<void(testing::FreshStore&)> meanwhile;
        CellRecord stored;  // updated_ms zeroed
    };
    const CellRecord seeded{.id = "eu-2", .smtp = "mx2:25", .mailboxes = 10, .capacity = 100, .updated_ms = 9};
    CellRecord drained = seeded;
    drained.status = CellStatus::Draining;
    drained.capacity = 7000;
    drained.updated_ms = 0;
    CellRecord grown = seeded;
    grown.mailboxes = 77;
    grown.capacity = 7000;
    grown.updated_ms = 0;
    const Case cases[] = {
        {"another operator drains the cell",
         [](testing::FreshStore&) {
             const auto b = test::run({"put", "--cell", "eu-2", "--status", "draining"});
             EXPECT_EQ(b.status, 0) << test::describe_run(b);
             EXPECT_TRUE(b.out.starts_with("eu-2       draining ")) << b.out;
         },
         drained},
        {"the mail server raises the mailbox count",
         [&](testing::FreshStore& store) {
             CellRecord counted = seeded;
             counted.mailboxes = 77;
             counted.updated_ms = 11;
             test::put_cell(store, counted);
         },
         grown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::FreshStore store;
        test::put_cell(store, seeded);
        const std::uint64_t before = admin::cells::now_ms();
        auto held = testing::run_held_at(test::kProgram, {"put", "--cell", "eu-2", "--capacity", "7000"},
                                         {.env = {{"NO_COLOR", "1"}, {"KORVEL_CELL_ID", test::kLocal}}},
                                         "pause_after_gets=1", store.dir() + "/pause", [&] { c.meanwhile(store); });
        ASSERT_TRUE(held.held);
        EXPECT_EQ(held.run.status, 0) << test::describe_run(held.run);
        EXPECT_EQ(held.run.err, "");
        EXPECT_EQ(json::encode(stored_cell(store, "eu-2", before)), json::encode(c.stored));
        EXPECT_EQ(held.run.out, describe(c.stored) + "\n");
    }
}

// Reads take a stored value that does not decode for no cell, but put never
// writes a record rebuilt from nothing over it: the status, endpoints and
// mailbox count it holds would be lost. An absent key is created.
TEST(CellOpsCells, PutRefusesAStoredRecordItCannotReadAndCreatesAnAbsentOne) {
    const std::string fields =
        R"("smtp":"mx2:25","https":"https://eu-2/","imap":"imap2:143","pop3":"","sieve":"","download":"",)"
        R"("mailboxes":88,"capacity":10,)";
    const std::string refused = "refusing: the stored record of cell \"eu-2\" cannot be read; nothing was written.\n";
    struct Case {
        const char* what;
        std::optional<std::string> stored;
        std::string out;
        int status;
    };
    const Case cases[] = {
        {"an unknown status", R"({"id":"eu-2","status":"maintenance",)" + fields + R"("updated_ms":1})", refused, 1},
        {"a fractional number", R"({"id":"eu-2","status":"down",)" + fields + R"("updated_ms":1.5})", refused, 1},
        {"not JSON", "eu-2 down mx2:25 88", refused, 1},
        {"an empty value", "", refused, 1},
        {"nothing stored", std::nullopt, "eu-2       active   " + kEmptyEndpoints + " mailboxes=0 capacity=7000\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::FreshStore store;
        if (c.stored) store.put("cells/eu-2", *c.stored);
        const std::uint64_t started = admin::cells::now_ms();
        const auto run = test::run({"put", "--cell", "eu-2", "--capacity", "7000"});
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, c.status);
        if (c.stored) {
            EXPECT_EQ(store.get("cells/eu-2"), c.stored);
        } else {
            EXPECT_EQ(stored_cell(store, "eu-2", started), (CellRecord{.id = "eu-2", .capacity = 7000}));
        }
    }
}

// Every row of `store`, the times that cell records and bindings carry
// blanked, so that two runs compare.
std::vector<fdb::KeyValue> rows_untimed(testing::FreshStore& store) {
    std::vector<fdb::KeyValue> rows = store.dump();
    for (auto& row : rows) {
        if (row.key.starts_with("cells/")) {
            auto cell = CellRecord::decode(row.value);
            EXPECT_TRUE(cell) << row.value;
            if (cell) {
                cell->updated_ms = 0;
                row.value = json::encode(*cell);
            }
        } else if (row.key.starts_with("cellmap-dom/")) {
            auto binding = admin::Binding::decode(row.value);
            EXPECT_TRUE(binding) << row.value;
            if (binding) {
                binding->updated_ms = 0;
                row.value = json::encode(*binding);
            }
        }
    }
    return rows;
}

// A write into an absent key (a new cell, a domain never bound) whose commit
// is reported unknown: the absence it reads then proves nothing (a key can
// be cleared again), and the run learns from its commit's receipt whether
// the commit applied: not applied, it decides and writes again; applied, it
// writes nothing more. Either way it ends as the same run without the fault,
// with its output, its status and the rows stored, and leaves no receipt.
TEST(CellOpsCells, AWriteIntoAnAbsentKeyOfUnknownResultEndsAsWithoutTheFault) {
    const std::vector<std::string> cases[] = {
        {"put", "--cell", "eu-2", "--smtp", "mx2:25"},
        {"bind", "--domain", "new.example", "--cell", "eu-1", "--yes"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        testing::FreshStore clean;
        test::put_cell(clean, CellRecord{.id = "eu-1"});
        const auto expected = test::run(args);
        ASSERT_EQ(expected.status, 0) << expected.err;
        const auto expected_rows = rows_untimed(clean);
        ASSERT_EQ(expected_rows.size(), 2u);
        // Reported unknown and not applied; applied; not applied, then its
        // retry applied, both reported unknown.
        for (const char* plan : {"unknown_plan=u", "unknown_plan=a", "unknown_plan=ua"}) {
            SCOPED_TRACE(plan);
            testing::FreshStore store;
            test::put_cell(store, CellRecord{.id = "eu-1"});
            const auto run = test::run(args, test::faults(plan, 1));
            EXPECT_EQ(run.out, expected.out);
            EXPECT_EQ(run.err, expected.err);
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(rows_untimed(store), expected_rows);
        }
    }
}

TEST(CellOpsCells, PutRefusesABadIdAndWritesNothing) {
    testing::FreshStore store;
    struct Case {
        std::string id;
        std::string err;
    };
    const Case cases[] = {
        {"", "Error: Invalid(\"cell id must not be empty\")\n"},
        {" \t", "Error: Invalid(\"cell id must not be empty\")\n"},
        {"eu/2", "Error: Invalid(\"cell id must not contain NUL or '/'\")\n"},
    };
    for (const Case& c : cases) {
        const auto run = test::run({"put", "--cell", c.id, "--smtp", "mx:25"});
        EXPECT_EQ(run.out, "") << c.id;
        EXPECT_EQ(run.err, c.err) << c.id;
        EXPECT_EQ(run.status, 1) << c.id;
    }
    EXPECT_TRUE(store.dump().empty());
}

TEST(CellOpsCells, ListUnderShortBatchesShowsEveryCellOnce) {
    testing::FreshStore store;
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        const std::string id = "cell-" + std::to_string(1000 + i);
        test::put_cell(store, CellRecord{.id = id, .mailboxes = static_cast<std::uint64_t>(i)});
        expected += id + "  active    smtp=-                      imap=-                      pop3=-                 "
                    "     sieve=-                      dl=-                      https=- mailboxes=" +
                    std::to_string(i) + " capacity=0\n";
    }
    for (unsigned seed = 1; seed <= 3; ++seed) {
        const auto run = test::run({"list"}, test::faults("short_batch=1", seed));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, expected) << "seed " << seed;
    }
}

}  // namespace
}  // namespace korvel::cellops
