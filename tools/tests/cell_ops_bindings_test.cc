// korvel-cell-ops bind and unbind, end to end: epochs and tombstones, the
// registration check, the refusal of a binding that does not decode, and the
// epoch under injected commit faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/cellops/test_support.h"

namespace korvel::cellops {
namespace {

using admin::Binding;
using admin::CellRecord;

struct Cells {
    testing::FreshStore store;
    Cells() {
        test::put_cell(store, CellRecord{.id = "eu-1"});
        test::put_cell(store, CellRecord{.id = "eu-2"});
        test::put_cell(store, CellRecord{.id = " eu-3"});
        store.put("cells/eu-bad", R"({"id":"eu-bad","status":"Active"})");  // does not decode
    }
};

TEST(CellOpsBindings, EpochsAndTombstonesAcrossBindUnbindAndRebind) {
    Cells cells;
    struct Step {
        std::vector<std::string> args;
        std::string out;
        Binding stored;  // updated_ms checked apart
    };
    const std::string d = "acme.example";
    const Step steps[] = {
        {{"unbind", "--domain", d, "--yes"},
         d + ": was not bound here; wrote a tombstone at epoch 1 anyway, so a peer's copy cannot bring it back\n",
         {d, "", 1, 0, true}},
        {{"bind", "--domain", " Acme.EXAMPLE ", "--cell", "eu-1", "--yes"},
         "\\u{20}Acme.EXAMPLE\\u{20}: bound to eu-1 (epoch 2)\n",
         {d, "eu-1", 2, 0, false}},
        {{"bind", "--yes", "--domain", d, "--cell", "eu-1"}, d + ": already eu-1 (epoch 3)\n", {d, "eu-1", 3, 0, false}},
        {{"bind", "--domain", d, "--cell", "eu-2", "--yes"}, d + ": eu-1 -> eu-2 (epoch 4)\n", {d, "eu-2", 4, 0, false}},
        {{"bind", "--domain", d, "--cell", " eu-3", "--yes"}, d + ": eu-2 -> \\u{20}eu-3 (epoch 5)\n",
         {d, " eu-3", 5, 0, false}},
        {{"unbind", "--domain", "ACME.example", "--yes"}, "ACME.example: unbound from \\u{20}eu-3 (tombstone at epoch 6)\n",
         {d, " eu-3", 6, 0, true}},
        {{"unbind", "--domain", d, "--yes"},
         d + ": was not bound here; wrote a tombstone at epoch 7 anyway, so a peer's copy cannot bring it back\n",
         {d, " eu-3", 7, 0, true}},
        {{"bind", "--domain", d, "--cell", "eu-2", "--yes"}, d + ": bound to eu-2 (epoch 8)\n", {d, "eu-2", 8, 0, false}},
    };
    for (const Step& step : steps) {
        const std::string trace = ::testing::PrintToString(step.args);
        const std::uint64_t before = admin::cells::now_ms();
        const auto run = test::run(step.args);
        EXPECT_EQ(run.out, step.out) << trace;
        EXPECT_EQ(run.err, "") << trace;
        EXPECT_EQ(run.status, 0) << trace;
        const auto raw = cells.store.get(store::Keyspace::cell_domain(d));
        ASSERT_TRUE(raw) << trace;
        auto stored = Binding::decode(*raw);
        ASSERT_TRUE(stored) << *raw;
        EXPECT_EQ(json::encode(*stored), *raw) << trace;
        EXPECT_GE(stored->updated_ms, before) << trace;
        EXPECT_LE(stored->updated_ms, admin::cells::now_ms()) << trace;
        Binding expected = step.stored;
        expected.updated_ms = stored->updated_ms;
        EXPECT_EQ(*stored, expected) << trace;
    }
    EXPECT_EQ(cells.store.dump().size(), 5u) << "four cell keys and one binding key";
}

TEST(CellOpsBindings, RefusalsWriteNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string stored;  // the binding value before the run ("" for none)
        std::string out;
        std::string err;
    };
    const std::string undecodable =
        "Error: Invalid(\"the stored binding of acme.example does not decode; nothing was written, so its epoch "
        "cannot restart\")\n";
    const std::string live = R"({"tenant":"acme.example","cell":"eu-1","epoch":4,"updated_ms":5,"deleted":false})";
    const Case cases[] = {
        {{"bind", "--domain", "acme.example", "--cell", "eu-9", "--yes"}, live,
         "refusing: no cell \"eu-9\" is registered. Add it with `put` first.\n", ""},
        {{"bind", "--domain", "acme.example", "--cell", "EU-1", "--yes"}, "",
         "refusing: no cell \"EU-1\" is registered. Add it with `put` first.\n", ""},
        {{"bind", "--domain", "acme.example", "--cell", "eu-bad", "--yes"}, live,
         "refusing: no cell \"eu-bad\" is registered. Add it with `put` first.\n", ""},
        {{"bind", "--domain", "acme.example", "--cell", "", "--yes"}, "",
         "refusing: no cell \"\" is registered. Add it with `put` first.\n", ""},
        {{"bind", "--domain", " \t", "--cell", "eu-1", "--yes"}, "", "",
         "Error: Invalid(\"domain and cell must not be empty\")\n"},
        {{"unbind", "--domain", "\u3000", "--yes"}, "", "", "Error: Invalid(\"domain must not be empty\")\n"},
        // A binding that does not decode is never overwritten: its epoch would restart.
        {{"bind", "--domain", "acme.example", "--cell", "eu-1", "--yes"}, "{not json", "", undecodable},
        {{"bind", "--domain", "Acme.Example", "--cell", "eu-2", "--yes"},
         R"({"tenant":"acme.example","cell":"eu-1","epoch":"9"})", "", undecodable},
        {{"unbind", "--domain", "acme.example", "--yes"}, R"({"tenant":"acme.example","cell":"eu-1"})", "",
         undecodable},
        {{"unbind", "--domain", "acme.example", "--yes"},
         R"({"tenant":"acme.example","cell":"eu-1","epoch":1,"epoch":2})", "", undecodable},
    };
    for (const Case& c : cases) {
        const std::string trace = ::testing::PrintToString(c.args);
        Cells cells;
        if (!c.stored.empty()) cells.store.put("cellmap-dom/acme.example", c.stored);
        const auto before = cells.store.dump();
        const auto run = test::run(c.args);
        EXPECT_EQ(run.out, c.out) << trace;
        EXPECT_EQ(run.err, c.err) << trace;
        EXPECT_EQ(run.status, 1) << trace;
        EXPECT_EQ(cells.store.dump(), before) << trace;
    }
}

TEST(CellOpsBindings, ConflictsEndWithExactlyOneEpochMore) {
    for (unsigned seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Cells cells;
        test::put_binding(cells.store, "acme.example", "eu-1", 41);
        const auto run = test::run({"bind", "--domain", "acme.example", "--cell", "eu-2", "--yes"},
                                   test::faults("conflict=0.6,too_old=0.1", seed));
        EXPECT_EQ(run.out, "acme.example: eu-1 -> eu-2 (epoch 42)\n");
        EXPECT_EQ(run.status, 0) << run.err;
        auto stored = test::binding(cells.store, "acme.example");
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->epoch, 42u);
        EXPECT_EQ(stored->cell, "eu-2");
        EXPECT_FALSE(stored->deleted);

        const auto unbound = test::run({"unbind", "--domain", "acme.example", "--yes"},
                                       test::faults("conflict=0.6", seed));
        EXPECT_EQ(unbound.out, "acme.example: unbound from eu-2 (tombstone at epoch 43)\n");
        EXPECT_EQ(test::binding(cells.store, "acme.example")->epoch, 43u);
    }
}

// A commit reported as unknown that in fact applied is recognised by the
// retry (its receipt), which writes nothing more, and one that did not apply
// is made again, also into a binding never stored: every bind and unbind
// ends as asked and raises the epoch by exactly one, also when every commit
// is reported unknown.
TEST(CellOpsBindings, UnknownCommitResultsRaiseTheEpochByExactlyOne) {
    struct Step {
        std::vector<std::string> args;
        std::string domain;  // whose binding is checked
        std::string out;
        Binding stored;  // updated_ms checked apart
    };
    const std::vector<Step> steps = {
        {{"bind", "--domain", "acme.example", "--cell", "eu-2", "--yes"},
         "acme.example",
         "acme.example: eu-1 -> eu-2 (epoch 11)\n",
         {"acme.example", "eu-2", 11, 0, false}},
        {{"bind", "--domain", "new.example", "--cell", "eu-1", "--yes"},
         "new.example",
         "new.example: bound to eu-1 (epoch 1)\n",
         {"new.example", "eu-1", 1, 0, false}},
        {{"unbind", "--domain", "acme.example", "--yes"},
         "acme.example",
         "acme.example: unbound from eu-2 (tombstone at epoch 12)\n",
         {"acme.example", "eu-2", 12, 0, true}},
        {{"bind", "--domain", "acme.example", "--cell", "eu-2", "--yes"},
         "acme.example",
         "acme.example: bound to eu-2 (epoch 13)\n",
         {"acme.example", "eu-2", 13, 0, false}},
        {{"bind", "--domain", "acme.example", "--cell", "eu-2", "--yes"},
         "acme.example",
         "acme.example: already eu-2 (epoch 14)\n",
         {"acme.example", "eu-2", 14, 0, false}},
    };
    struct Faults {
        const char* faults;
        unsigned seeds;
    };
    for (const Faults f :
         {Faults{"unknown_applied=1", 1}, Faults{"unknown_plan=u", 1}, Faults{"unknown_applied=0.3", 6},
          Faults{"unknown_applied=0.4,unknown_unapplied=0.3,conflict=0.2", 4}}) {
        for (unsigned seed = 1; seed <= f.seeds; ++seed) {
            Cells cells;
            test::put_binding(cells.store, "acme.example", "eu-1", 10);
            for (const Step& step : steps) {
                const std::string trace = std::string(f.faults) + " seed " + std::to_string(seed) + ": " +
                                          ::testing::PrintToString(step.args);
                const auto run = test::run(step.args, test::faults(f.faults, seed));
                EXPECT_EQ(run.out, step.out) << trace;
                EXPECT_EQ(run.err, "") << trace;
                EXPECT_EQ(run.status, 0) << trace;
                const auto raw = cells.store.get(store::Keyspace::cell_domain(step.domain));
                ASSERT_TRUE(raw) << trace;
                auto stored = Binding::decode(*raw);
                ASSERT_TRUE(stored) << *raw;
                EXPECT_EQ(json::encode(*stored), *raw) << trace;
                Binding expected = step.stored;
                expected.updated_ms = stored->updated_ms;
                EXPECT_EQ(*stored, expected) << trace;
            }
            EXPECT_EQ(cells.store.dump().size(), 6u) << "four cell keys and two binding keys";
        }
    }
}

TEST(CellOpsBindings, ConcurrentRunsNeverWriteTheSameEpoch) {
    Cells cells;
    test::put_binding(cells.store, "acme.example", "eu-1", 100);
    const std::vector<std::vector<std::string>> runs = {
        {"bind", "--domain", "acme.example", "--cell", "eu-2", "--yes"},
        {"bind", "--domain", "acme.example", "--cell", "eu-1", "--yes"},
        {"unbind", "--domain", "acme.example", "--yes"},
        {"bind", "--domain", "ACME.example", "--cell", " eu-3", "--yes"},
        {"bind", "--domain", "acme.example", "--cell", "eu-2", "--yes"},
        {"unbind", "--domain", " acme.example", "--yes"},
    };
    std::vector<testing::ProgramRun> results(runs.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        threads.emplace_back([&, i] { results[i] = test::run(runs[i], test::faults("conflict=0.2", 1 + i)); });
    }
    for (std::thread& t : threads) t.join();

    std::set<std::string> epochs;
    for (const testing::ProgramRun& r : results) {
        EXPECT_EQ(r.status, 0) << test::describe_run(r);
        const std::size_t at = r.out.rfind("epoch ");
        ASSERT_NE(at, std::string::npos) << r.out;
        epochs.insert(r.out.substr(at + 6, r.out.find_first_not_of("0123456789", at + 6) - at - 6));
    }
    EXPECT_EQ(epochs, (std::set<std::string>{"101", "102", "103", "104", "105", "106"}));
    auto stored = test::binding(cells.store, "acme.example");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->epoch, 106u);
}

}  // namespace
}  // namespace korvel::cellops
