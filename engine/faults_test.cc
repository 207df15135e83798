// Fault injection: each fault does what it says, and one seed always gives
// the same faults.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "engine/test_client.h"

namespace engine_test {
namespace {

// A database opened with the given fault settings.
FDBDatabase* faulty_db(Scratch& s, const std::string& faults, const std::string& seed = "1") {
    ScopedEnv f("KORVEL_ENGINE_FAULTS", faults);
    ScopedEnv e("KORVEL_ENGINE_SEED", seed);
    return s.db();
}

TEST(Faults, EachFaultDoesWhatItSays) {
    Scratch s;
    FDBDatabase* plain = s.db();
    s.put(plain, {{"k", "1"}, {"r0", ""}, {"r1", ""}, {"r2", ""}, {"r3", ""}, {"r4", ""}, {"r5", ""}});
    {
        FDBDatabase* db = faulty_db(s, "conflict=1");
        Txn reads(db);
        reads.value("k");
        reads.set("a", "1");
        EXPECT_EQ(reads.commit(), 1020);
        Txn blind(db);
        blind.set("a", "1");
        EXPECT_EQ(blind.commit(), 0);  // no read conflict: cannot conflict
    }
    {
        FDBDatabase* db = faulty_db(s, "unknown_applied=1");
        Txn t(db);
        t.set("applied", "1");
        EXPECT_EQ(t.commit(), 1021);
        EXPECT_EQ(Txn(plain).value("applied"), "1");
    }
    {
        FDBDatabase* db = faulty_db(s, "unknown_unapplied=1");
        Txn t(db);
        t.set("unapplied", "1");
        EXPECT_EQ(t.commit(), 1021);
        EXPECT_EQ(Txn(plain).value("unapplied"), "<absent>");
    }
    {
        // The plan, commit by commit; a commit that writes nothing takes no
        // letter, and once the plan is spent the probabilities rule.
        FDBDatabase* db = faulty_db(s, "unknown_plan=u-a,unknown_unapplied=1");
        const struct {
            const char* key;
            int code;
            const char* stored;
        } commits[] = {{"p1", 1021, "<absent>"}, {"p2", 0, "1"}, {"p3", 1021, "1"}, {"p4", 1021, "<absent>"}};
        Txn(db).commit();
        for (const auto& c : commits) {
            Txn t(db);
            t.set(c.key, "1");
            EXPECT_EQ(t.commit(), c.code) << c.key;
            EXPECT_EQ(Txn(plain).value(c.key), c.stored) << c.key;
        }
    }
    {
        FDBDatabase* db = faulty_db(s, "too_old=1");
        Txn t(db);
        EXPECT_EQ(t.read("k").error, 1007);
        t.set("own", "1");
        EXPECT_EQ(t.value("own"), "1");  // served from its own writes
    }
    {
        FDBDatabase* db = faulty_db(s, "short_batch=1");
        Txn t(db);
        Batch b = t.range(fge("r"), fge("s"));
        EXPECT_GE(b.rows.size(), 1u);
        EXPECT_LT(b.rows.size(), 6u);
        EXPECT_TRUE(b.more);
        EXPECT_EQ(t.range_all("r", "s").size(), 6u);
        EXPECT_EQ(t.range_all("r", "s", {.reverse = true}).size(), 6u);
    }
    {
        // Malformed entries are left off; the well-formed ones still apply.
        FDBDatabase* db = faulty_db(s, "bogus=1,conflict=2,too_old=x,unknown_unapplied=1");
        Txn t(db);
        t.value("k");
        t.set("x", "1");
        EXPECT_EQ(t.commit(), 1021);
    }
}

// The codes of a fixed workload: retried transactions that read and write.
std::vector<int> workload(FDBDatabase* db) {
    std::vector<int> codes;
    for (int i = 0; i < 20; ++i) {
        Txn t(db);
        while (true) {
            Value v = t.read("counter");
            int code = v.error;
            if (code == 0) {
                Batch b = t.range(fge("r"), fge("s"));
                code = b.error;
                if (code == 0) codes.push_back(static_cast<int>(b.rows.size()));
            }
            if (code == 0) {
                t.set("counter", std::to_string(i));
                code = t.commit();
            }
            codes.push_back(code);
            if (code == 0) break;
            int retry = t.on_error(code);
            EXPECT_EQ(retry, 0);
            if (retry != 0) return codes;
        }
    }
    return codes;
}

TEST(Faults, SameSeedSameFaults) {
    const std::string faults = "conflict=0.3,too_old=0.2,short_batch=0.5,unknown_applied=0.1,unknown_unapplied=0.1";
    auto run = [&](const std::string& seed) {
        Scratch s;
        s.put(s.db(), {{"r0", ""}, {"r1", ""}, {"r2", ""}, {"r3", ""}, {"r4", ""}, {"r5", ""}});
        return workload(faulty_db(s, faults, seed));
    };
    std::vector<int> first = run("42");
    EXPECT_EQ(run("42"), first);
    EXPECT_NE(run("43"), first);
    EXPECT_NE(std::count(first.begin(), first.end(), 1020), 0);
    EXPECT_NE(std::count(first.begin(), first.end(), 1007), 0);
}

TEST(Faults, CrashAfterTheNthCommit) {
    Scratch s;
    FDBDatabase* db = s.db();
    ScopedEnv env("KORVEL_ENGINE_FAULTS", "crash_after_commits=3");
    Helper h({"commits", s.cluster(), "5"});
    EXPECT_EQ(h.lines(), (std::vector<std::string>{"committed=0", "committed=1"}));
    int status = h.wait_exit();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    Txn t(db);
    EXPECT_EQ(t.range_all("c/", "c0"), (Rows{{"c/0", "v"}, {"c/1", "v"}, {"c/2", "v"}}));
}

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

TEST(Faults, PauseAfterTheNthCommitUntilReleased) {
    Scratch s;
    FDBDatabase* db = s.db();
    const std::string release = s.dir() + "/release";
    ScopedEnv env("KORVEL_ENGINE_FAULTS", "pause_after_commits=2");
    ScopedEnv file("KORVEL_ENGINE_PAUSE_FILE", release);
    Helper h({"commits", s.cluster(), "4"});
    // The first commit is reported; the second is durable but held.
    EXPECT_EQ(h.line(), "committed=0");
    while (!exists(release + ".paused")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(Txn(db).range_all("c/", "c0"), (Rows{{"c/0", "v"}, {"c/1", "v"}}));
    // Other processes go on meanwhile.
    s.put(db, {{"other", "1"}});

    std::ofstream(release).put('\n');
    EXPECT_EQ(h.lines(), (std::vector<std::string>{"committed=1", "committed=2", "committed=3"}));
    int status = h.wait_exit();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Txn(db).range_all("c/", "c0").size(), 4u);
}

TEST(Faults, PauseAfterTheNthReadOnlyCommitUntilReleased) {
    Scratch s;
    FDBDatabase* db = s.db();
    const std::string release = s.dir() + "/release";
    ScopedEnv env("KORVEL_ENGINE_FAULTS", "pause_after_reads=2");
    ScopedEnv file("KORVEL_ENGINE_PAUSE_FILE", release);
    Helper h({"reads", s.cluster(), "3"});
    // The first read-only commit is reported; the second is held.
    EXPECT_EQ(h.line(), "read=0");
    while (!exists(release + ".paused")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s.put(db, {{"other", "1"}});
    std::ofstream(release).put('\n');
    EXPECT_EQ(h.lines(), (std::vector<std::string>{"read=1", "read=2"}));
    int status = h.wait_exit();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A pause needs a pause file, and pause_at a step it knows; otherwise the
// entry is left off and the process goes on.
TEST(Faults, APauseWithoutAFileOrAKnownStepIsLeftOff) {
    Scratch s;
    const std::string release = s.dir() + "/release";
    const struct {
        const char* faults;
        bool with_file;
    } cases[] = {
        {"pause_after_commits=1", false},
        {"pause_at=write_lock", false},
        {"pause_at=commit", true},
    };
    for (const auto& c : cases) {
        ScopedEnv env("KORVEL_ENGINE_FAULTS", c.faults);
        ScopedEnv file("KORVEL_ENGINE_PAUSE_FILE", c.with_file ? std::optional(release) : std::nullopt);
        Helper h({"commits", s.cluster(), "2"});
        EXPECT_EQ(h.lines(), (std::vector<std::string>{"committed=0", "committed=1"})) << c.faults;
        int status = h.wait_exit();
        ASSERT_TRUE(WIFEXITED(status)) << c.faults;
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.faults;
        EXPECT_FALSE(exists(release + ".paused")) << c.faults;
    }
}

}  // namespace
}  // namespace engine_test
