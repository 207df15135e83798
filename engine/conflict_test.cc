// Serializable commits: which interleavings conflict, in one process and
// across processes, and the five-second window of a read version.
#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "engine/test_client.h"
#include "engine/test_model.h"

namespace engine_test {
namespace {

using namespace std::string_literals;

// T1 reads (and maybe writes), T2 writes and commits, then T1 commits.
struct Interleaving {
    // Label printed with a failing expectation.
    const char* name;
    // Runs first on T1, which is opened before T2 exists, so T1's read version predates T2's
    // commit.
    void (*t1_reads)(Txn&);
    // Runs on T2, which commits before T1 does.
    void (*t2_writes)(Txn&);
    // Expected result of T1's commit: 0 where T2's write touches nothing T1 read, 1020 where it
    // touches something T1 read.
    int t1_commit;
};

TEST(Conflicts, TwoTransactionsInOneProcess) {
    const Interleaving cases[] = {
        {"get, same key written", [](Txn& t) { t.value("k"); }, [](Txn& t) { t.set("k", "2"); }, 1020},
        {"get, same key cleared", [](Txn& t) { t.value("k"); }, [](Txn& t) { t.clear("k"); }, 1020},
        {"get, same key range-cleared", [](Txn& t) { t.value("k"); }, [](Txn& t) { t.clear_range("j", "l"); }, 1020},
        {"get, other key written", [](Txn& t) { t.value("k"); }, [](Txn& t) { t.set("k\0"s, "2"); }, 0},
        {"get of an absent key, then it is created", [](Txn& t) { t.value("new"); }, [](Txn& t) { t.set("new", "2"); },
         1020},
        {"snapshot get", [](Txn& t) { t.value("k", true); }, [](Txn& t) { t.set("k", "2"); }, 0},
        {"get of its own write",
         [](Txn& t) {
             // T1 writes k before reading it, so the read is served from its own write and adds
             // nothing T2's write of k could conflict with.
             t.set("k", "mine");
             t.value("k");
         },
         [](Txn& t) { t.set("k", "2"); }, 0},
        {"full range, write inside", [](Txn& t) { t.range_all("a", "m"); }, [](Txn& t) { t.set("b", "2"); }, 1020},
        {"full range, write at its end", [](Txn& t) { t.range_all("a", "m"); }, [](Txn& t) { t.set("m", "2"); }, 0},
        {"range cut by a limit, write past the last row",
         [](Txn& t) { EXPECT_TRUE(t.range(fge("a"), fge("m"), {.limit = 1}).more); }, [](Txn& t) { t.set("l", "2"); },
         0},
        {"range cut by a limit, write before the last row",
         [](Txn& t) { EXPECT_TRUE(t.range(fge("a"), fge("m"), {.limit = 1}).more); }, [](Txn& t) { t.set("a", "2"); },
         1020},
        {"reverse range cut by a limit, write below the last row",
         [](Txn& t) { EXPECT_TRUE(t.range(fge("a"), fge("m"), {.limit = 1, .reverse = true}).more); },
         [](Txn& t) { t.set("a0", "2"); }, 0},
        {"reverse range cut by a limit, write above the last row",
         [](Txn& t) { EXPECT_TRUE(t.range(fge("a"), fge("m"), {.limit = 1, .reverse = true}).more); },
         [](Txn& t) { t.set("l", "2"); }, 1020},
        {"range cut by a limit, its last-less-than end moves below the last row",
         [](Txn& t) {
             // With base keys a, b and k, the end llt("m") resolves to k and the limited read
             // returns a. Clearing b through l leaves only a, which moves that end down to a. The
             // read's answer would change, so it conflicts even though the row it returned is
             // untouched.
             EXPECT_EQ(t.range(fge("a"), llt("m"), {.limit = 1}).rows, (Rows{{"a", "1"}}));
         },
         [](Txn& t) { t.clear_range("b", "l"); }, 1020},
        {"reverse range cut by a limit, its counted begin moves above the last row",
         [](Txn& t) {
             // The begin counts two keys from "a" and lands on b, so the reverse read over b..m
             // returns k. Clearing a and b pushes that count past k, and the same read would
             // return nothing.
             EXPECT_EQ(t.range({"a", false, 2}, fge("m"), {.limit = 1, .reverse = true}).rows, (Rows{{"k", "1"}}));
         },
         [](Txn& t) { t.clear_range("a", "c"); }, 1020},
        {"range whose begin counts back from a key past its end",
         [](Txn& t) {
             // With keys a, b and k, the begin resolves to b and the range b..c returns b. After
             // T2 writes x, the begin resolves to k, past the end c, so the range would be empty.
             EXPECT_EQ(t.range({"z", false, -1}, fge("c")).rows, (Rows{{"b", "1"}}));
         },
         [](Txn& t) { t.set("x", "2"); }, 1020},
        {"range cut by a limit, its begin counts back from a key past the last row",
         [](Txn& t) {
             // The begin resolves from k back to b, and one row, b, is returned. After T2 writes
             // c, the begin resolves to c instead, so the first row changes.
             EXPECT_EQ(t.range({"m", false, -1}, fge("z"), {.limit = 1}).rows, (Rows{{"b", "1"}}));
         },
         [](Txn& t) { t.set("c", "2"); }, 1020},
        {"reverse range cut by a limit, its begin counts back from a key past the end",
         [](Txn& t) {
             // The begin resolves to b, and the reverse read over b..l returns k.
             EXPECT_EQ(t.range({"z", false, -1}, fge("l"), {.limit = 1, .reverse = true}).rows, (Rows{{"k", "1"}}));
         },
         [](Txn& t) {
             // A write of x alone would move the begin only to k and leave the answer k unchanged.
             // Writing x and y moves it to x, past the end l, so the answer becomes empty.
             t.set("x", "2");
             t.set("y", "2");
         },
         1020},
        {"inverted range: empty whatever the keys",
         [](Txn& t) { EXPECT_TRUE(t.range(fge("m"), fge("a")).rows.empty()); }, [](Txn& t) { t.set("b", "2"); }, 0},
        {"snapshot range", [](Txn& t) { t.range_all("a", "m", {.snapshot = true}); }, [](Txn& t) { t.set("b", "2"); },
         0},
        {"selector resolution passed over the written key", [](Txn& t) { EXPECT_EQ(t.key(fge("c")).second, "k"); },
         [](Txn& t) { t.set("d", "2"); }, 1020},
        {"explicit read conflict range",
         [](Txn& t) {
             // Nothing is read here, so the read version is taken explicitly. The added read range
             // x..z is then the only thing T2's write of y can conflict with.
             t.read_version();
             EXPECT_EQ(
                 fdb_transaction_add_conflict_range(t.get(), u8("x"s), 1, u8("z"s), 1, FDB_CONFLICT_RANGE_TYPE_READ),
                 0);
         },
         [](Txn& t) { t.set("y", "2"); }, 1020},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh store holding a, b and k, so no case sees another case's
        // writes.
        Scratch s;
        FDBDatabase* db = s.db();
        s.put(db, {{"a", "1"}, {"b", "1"}, {"k", "1"}});
        Txn t1(db);
        c.t1_reads(t1);
        Txn t2(db);
        c.t2_writes(t2);
        ASSERT_EQ(t2.commit(), 0) << c.name;
        // T1 always writes: a read-only commit never conflicts, as
        // ReadOnlyAndWriteOnlyCommitsNeverConflict shows, and without this write every expected
        // 1020 would pass as 0.
        t1.set("out", "1");
        EXPECT_EQ(t1.commit(), c.t1_commit) << c.name;
    }
}

// Random transactions on two handles of one data file, run step by step in
// random interleavings and committed in random order. A commit that succeeds
// must be explainable serially: replaying its operations on the committed
// state just before it gives every answer it got. Conflicts are always allowed.
struct Op {
    enum Kind { kGet, kRange, kKey, kSet, kClear, kClearRange };
    // Takes the begin and end selectors and the value. limit and reverse are filled in afterwards,
    // only for ranges.
    Op(Kind k, Selector begin, Selector end = {}, std::string v = {})
        : kind(k), b(std::move(begin)), e(std::move(end)), value(std::move(v)) {}

    Kind kind;
    Selector b;  // the key of a get, set or clear; the begin of a range
    // End of a range or a clear_range; unused by the other kinds.
    Selector e;
    std::string value;
    int limit = 0;
    bool reverse = false;
    // The engine's answer.
    std::optional<std::string> got_value;
    // Filled only for kRange, as is got_more; got_value serves kGet and kKey.
    Rows got_rows;
    bool got_more = false;
};

// The first answer that the replay on `m` contradicts, or "".
std::string replay(Model m, const std::vector<Op>& ops) {
    // m is a copy, so replaying never changes the caller's committed state. Writes are applied as
    // they come, so a later read in the same transaction is checked against its own earlier
    // writes.
    for (size_t i = 0; i < ops.size(); ++i) {
        const Op& op = ops[i];
        const std::string at = "op " + std::to_string(i) + ": ";
        switch (op.kind) {
            case Op::kSet:
                m[op.b.key] = op.value;
                break;
            case Op::kClear:
                m.erase(op.b.key);
                break;
            case Op::kClearRange:
                // Clears the half-open range [b, e), matching clear_range.
                m.erase(m.lower_bound(op.b.key), m.lower_bound(op.e.key));
                break;
            case Op::kGet: {
                auto it = m.find(op.b.key);
                std::optional<std::string> want;
                if (it != m.end()) want = it->second;
                // An absent key must have been reported as no value; a present one must match
                // exactly.
                if (want != op.got_value) return at + "get " + show(op.b.key);
                break;
            }
            case Op::kKey:
                if (model_key(m, op.b) != op.got_value) return at + "get_key " + show(op.b);
                break;
            case Op::kRange: {
                bool more = false;
                // The model also computes the more flag, and a wrong flag fails the replay just as
                // wrong rows do.
                Rows want = model_range(m, op.b, op.e, op.reverse, op.limit, &more);
                if (want != op.got_rows || more != op.got_more) {
                    return at + "range " + show(op.b) + " .. " + show(op.e) + " limit " + std::to_string(op.limit) +
                           (op.reverse ? " reverse" : "");
                }
                break;
            }
        }
    }
    // An empty string means every recorded answer agreed with the model.
    return "";
}

TEST(Conflicts, RandomInterleavingsAreSerializable) {
    // Fixed seeds make every failure reproducible from the seed that is printed.
    for (unsigned seed = 1; seed <= 60; ++seed) {
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        auto key = [&] {
            // Keys are one or two letters from a to d, only 20 possible keys, so transactions
            // collide often enough to produce conflicts.
            std::string k(1 + pick(2), 'a');
            for (char& c : k) c = static_cast<char>('a' + pick(4));
            return k;
        };
        // Offsets run from -2 to 3, so selectors can resolve before the first key or past the last
        // one.
        auto selector = [&] { return Selector{key(), pick(2) == 0, pick(6) - 2}; };

        Scratch s;
        // Two handles on one data file, so transactions on different handles are also checked
        // against each other.
        FDBDatabase* dbs[] = {s.db(), s.db()};
        Model committed;
        // Duplicate random keys collapse, so the store starts with at most 10 keys.
        for (int i = 0; i < 10; ++i) committed[key()] = "base";
        s.put(dbs[0], Rows(committed.begin(), committed.end()));

        struct Open {
            std::unique_ptr<Txn> t;
            std::vector<Op> ops;
        };
        std::vector<Open> open;
        int commits = 0;
        int conflicts = 0;
        for (int step = 0; step < 300; ++step) {
            while (open.size() < 3) open.push_back({std::make_unique<Txn>(dbs[pick(2)]), {}});
            const size_t which = static_cast<size_t>(pick(static_cast<int>(open.size())));
            Open& o = open[which];
            Txn& t = *o.t;
            // Placeholder only; every branch of the switch below replaces it.
            Op op(Op::kGet, fge(""));
            int error = 0;
            // r out of 20 picks a get for 5 values, a range for 4, a key lookup for 2, a set for
            // 4, a clear for 2, a clear_range for 1 and a commit for 2.
            switch (int r = pick(20); r < 5 ? 0 : r < 9 ? 1 : r < 11 ? 2 : r < 15 ? 3 : r < 17 ? 4 : r < 18 ? 5 : 6) {
                case 0: {
                    op = Op(Op::kGet, fge(key()));
                    Value v = t.read(op.b.key);
                    error = v.error;
                    op.got_value = v.value;
                    break;
                }
                case 1: {
                    op = Op(Op::kRange, selector(), selector());
                    op.limit = pick(4);
                    op.reverse = pick(2) == 0;
                    Batch b = t.range(op.b, op.e, {.limit = op.limit, .reverse = op.reverse});
                    error = b.error;
                    op.got_rows = b.rows;
                    op.got_more = b.more;
                    break;
                }
                case 2: {
                    op = Op(Op::kKey, selector());
                    auto [e, k] = t.key(op.b);
                    error = e;
                    op.got_value = k;
                    break;
                }
                case 3:
                    op = Op(Op::kSet, fge(key()));
                    // The value is unique per seed and step, so the replay can tell which write a
                    // read saw.
                    op.value = "s" + std::to_string(seed) + "." + std::to_string(step);
                    t.set(op.b.key, op.value);
                    break;
                case 4:
                    op = Op(Op::kClear, fge(key()));
                    t.clear(op.b.key);
                    break;
                case 5: {
                    std::string b = key();
                    std::string e = key();
                    // The ends are ordered so the clear range is never inverted and the model's
                    // erase stays valid.
                    if (e < b) std::swap(b, e);
                    op = Op(Op::kClearRange, fge(b), fge(e));
                    t.clear_range(b, e);
                    break;
                }
                default: {
                    // Every attempt writes, so its place in the serial order is its commit.
                    std::string mark = "w/" + std::to_string(step);
                    t.set(mark, "1");
                    // The mark is recorded like any other set, so it also reaches the committed
                    // model.
                    o.ops.emplace_back(Op::kSet, fge(mark), Selector{}, "1");
                    int code = t.commit();
                    // 1007 is accepted along with 0 and 1020.
                    ASSERT_TRUE(code == 0 || code == 1020 || code == 1007) << "seed " << seed << ": " << code;
                    if (code == 0) {
                        // Checked against the state before this commit's own writes, as the serial
                        // order requires.
                        std::string wrong = replay(committed, o.ops);
                        ASSERT_EQ(wrong, "") << "seed " << seed << " step " << step
                                             << ": a committed transaction read what no serial order gives";
                        // Writes are applied in their recorded order, so a set followed by a clear
                        // of the same key ends absent.
                        for (const Op& w : o.ops) {
                            if (w.kind == Op::kSet) committed[w.b.key] = w.value;
                            if (w.kind == Op::kClear) committed.erase(w.b.key);
                            if (w.kind == Op::kClearRange) {
                                committed.erase(committed.lower_bound(w.b.key), committed.lower_bound(w.e.key));
                            }
                        }
                        ++commits;
                    } else {
                        ++conflicts;
                    }
                    // The transaction is discarded whether it committed or failed; the top of the
                    // loop opens a new one in its place.
                    open.erase(open.begin() + static_cast<long>(which));
                    continue;
                }
            }
            if (error == 1007) {  // an unlucky slow run: the attempt is simply dropped
                open.erase(open.begin() + static_cast<long>(which));
                continue;
            }
            // Any other error is a failure. Only operations that succeeded are recorded for the
            // replay.
            ASSERT_EQ(error, 0) << "seed " << seed << " step " << step;
            o.ops.push_back(std::move(op));
        }
        // Each seed must produce at least six commits and at least one conflict, so it really
        // exercised both outcomes.
        EXPECT_GT(commits, 5) << "seed " << seed;
        EXPECT_GT(conflicts, 0) << "seed " << seed;
        // What every commit left behind is exactly the serial result.
        Txn check(dbs[1]);
        // The range "" to "\xff" covers every random key and every "w/" mark.
        EXPECT_EQ(check.range_all("", std::string("\xff", 1)), Rows(committed.begin(), committed.end()))
            << "seed " << seed;
    }
}

TEST(Conflicts, ReadOnlyAndWriteOnlyCommitsNeverConflict) {
    Scratch s;
    FDBDatabase* db = s.db();
    s.put(db, {{"k", "1"}});
    Txn reader(db);
    EXPECT_EQ(reader.value("k"), "1");
    Txn blind(db);
    blind.set("k", "blind");
    blind.clear_range("a", "j");
    Txn other(db);
    other.set("k", "2");
    ASSERT_EQ(other.commit(), 0);
    // A read-only commit succeeds even though k, which it read, changed.
    EXPECT_EQ(reader.commit(), 0);
    int64_t version = 0;
    ASSERT_EQ(fdb_transaction_get_committed_version(reader.get(), &version), 0);
    // A transaction that wrote nothing reports -1 as its committed version.
    EXPECT_EQ(version, -1);
    // Blind writes have no reads to conflict with, and being committed last, they win with
    // "blind".
    EXPECT_EQ(blind.commit(), 0);
    ASSERT_EQ(fdb_transaction_get_committed_version(blind.get(), &version), 0);
    EXPECT_GT(version, 0);
    Txn check(db);
    EXPECT_EQ(check.value("k"), "blind");
}

TEST(Conflicts, CommitKeepsTheTransactionsReadVersion) {
    for (bool writes : {true, false}) {
        Scratch s;
        FDBDatabase* db = s.db();
        s.put(db, {{"a", "1"}});
        Txn t(db);
        // Taken before any read, so the same value can be compared after the commit.
        int64_t rv = t.read_version();
        EXPECT_EQ(t.value("a"), "1");
        if (writes) t.set("k", "1");
        ASSERT_EQ(t.commit(), 0);
        int64_t committed = 0;
        ASSERT_EQ(fdb_transaction_get_committed_version(t.get(), &committed), 0);
        if (writes) {
            EXPECT_GT(committed, rv);
            Txn later(db);
            EXPECT_GE(later.read_version(), committed);
        } else {
            // Without writes there is no committed version, only -1.
            EXPECT_EQ(committed, -1);
        }
        // Reads after the commit still read at the read version, whatever
        // commits meanwhile, and a commit on top conflicts with those.
        Txn other(db);
        other.set("a", "2");
        ASSERT_EQ(other.commit(), 0);
        // After the commit, reads still use rv, so other's write of "2" stays invisible.
        EXPECT_EQ(t.value("a"), "1") << writes;
        EXPECT_EQ(t.value("k"), writes ? "1" : "<absent>");
        EXPECT_EQ(t.read_version(), rv);
        t.set("x", "1");
        // A second commit on the same transaction conflicts, because its read of a predates
        // other's write.
        EXPECT_EQ(t.commit(), 1020) << writes;
    }
}

TEST(Conflicts, BetweenTwoProcessesOnOneDataFile) {
    Scratch s;
    FDBDatabase* db = s.db();
    s.put(db, {{"k", "1"}});
    Txn t(db);
    EXPECT_EQ(t.value("k"), "1");
    {
        // The helper's scope ends here, so its write is done before t commits.
        Helper writer({"write", s.cluster(), "k", "from-child"});
        EXPECT_EQ(writer.line(), "committed=0");
    }
    t.set("other", "x");
    int code = t.commit();
    EXPECT_EQ(code, 1020);
    // The retry sees the other process's write.
    ASSERT_EQ(t.on_error(code), 0);
    EXPECT_EQ(t.value("k"), "from-child");
    t.set("other", "x");
    EXPECT_EQ(t.commit(), 0);

    // A write by another process to an unrelated key fails nothing.
    Txn u(db);
    EXPECT_EQ(u.value("k"), "from-child");
    {
        Helper writer({"write", s.cluster(), "unrelated", "1"});
        EXPECT_EQ(writer.line(), "committed=0");
    }
    // u's read of k is untouched by the write of "unrelated", so this commit succeeds.
    u.set("k", "mine");
    EXPECT_EQ(u.commit(), 0);
}

// Read-modify-write from several processes at once, and from this one: no
// increment is lost, and none is applied twice.
TEST(Conflicts, ConcurrentIncrementsFromSeveralProcesses) {
    Scratch s;
    FDBDatabase* db = s.db();
    constexpr int kEach = 150;
    std::vector<std::unique_ptr<Helper>> helpers;
    for (int i = 0; i < 3; ++i) {
        helpers.push_back(std::make_unique<Helper>(
            std::vector<std::string>{"increments", s.cluster(), "counter", std::to_string(kEach)}));
    }
    long retries = 0;
    for (int i = 0; i < kEach; ++i) {
        Txn t(db);
        while (true) {
            Value v = t.read("counter");
            int code = v.error;
            if (code == 0) {
                // An absent counter counts as 0, so the first increment stores 1.
                t.set("counter", std::to_string(v.value ? std::stol(*v.value) + 1 : 1));
                code = t.commit();
            }
            if (code == 0) break;
            ++retries;
            // Every failure goes through on_error, which must return 0 before the loop retries.
            ASSERT_EQ(t.on_error(code), 0);
        }
    }
    for (auto& h : helpers) {
        std::optional<std::string> line = h->line();
        ASSERT_TRUE(line && line->starts_with("retries=")) << line.value_or("<none>");
        // Skips the 8 characters of "retries=" and adds the helper's count to this process's own.
        retries += std::stol(line->substr(8));
        EXPECT_EQ(h->wait_exit(), 0);
    }
    // Three helpers and this process each add kEach, so the counter must be exactly 4 * kEach: no
    // increment lost or doubled.
    EXPECT_EQ(Txn(db).value("counter"), std::to_string(4 * kEach));
    RecordProperty("retries", static_cast<int>(retries));
}

TEST(Conflicts, ReadVersionsExpireAfterFiveSeconds) {
    Scratch s;
    FDBDatabase* db = s.db();
    s.put(db, {{"k", "1"}, {"own", "1"}});
    Txn reader(db);    // reads, then commits read-only: never too old
    Txn writer(db);    // reads, then writes: too old
    Txn grv_only(db);  // took a read version but read nothing: a blind write
    Txn cached(db);    // its own writes are served without the store
    EXPECT_EQ(reader.value("k"), "1");
    EXPECT_EQ(writer.value("k"), "1");
    grv_only.read_version();
    EXPECT_EQ(cached.value("k"), "1");
    cached.set("own", "2");
    // Just over five seconds, so every read version taken above is now too old.
    std::this_thread::sleep_for(std::chrono::milliseconds(5100));

    // Once expired, point reads and range reads on writer both fail with 1007.
    EXPECT_EQ(writer.read("k").error, 1007);
    EXPECT_EQ(writer.range(fge("a"), fge("z")).error, 1007);
    writer.set("k", "late");
    EXPECT_EQ(writer.commit(), 1007);
    ASSERT_EQ(writer.on_error(1007), 0);
    EXPECT_EQ(writer.value("k"), "1");  // a fresh read version after the retry

    // The reader wrote nothing, so its expired reads do not stop the commit.
    EXPECT_EQ(reader.commit(), 0);
    grv_only.set("blind", "1");
    // grv_only read nothing, so its commit is a blind write and succeeds despite its old read
    // version.
    EXPECT_EQ(grv_only.commit(), 0);
    // The value comes from cached's own write, so the store is not read and no 1007 appears.
    EXPECT_EQ(cached.value("own"), "2");
}

}  // namespace
}  // namespace engine_test
