// korvel-passwd end to end with the password on a pipe: the built program,
// a fresh store, exact output and status, and the stored rows afterwards.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/keyspace.h"
#include "testing/receipts.h"
#include "tools/tests/passwd_support.h"

namespace korvel {
namespace {

using namespace std::string_literals;
using namespace passwd_test;
using store::Keyspace;

testing::ProgramRun passwd(const std::vector<std::string>& args, const std::string& input = "",
                           testing::ProgramOptions options = {}) {
    options.input = input;
    return testing::run_program(kPasswd, args, options);
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The prompt from a pipe: no line feed follows it, and whatever comes next
// on standard error ends its line first.
std::string prompt(const std::string& address) {
    return "New password for " + address + ": ";
}

TEST(PasswdCli, RefusalsAndTheirStatuses) {
    testing::FreshStore store;
    seed_accounts(store);
    const auto before = store.dump();
    const std::string long_pw = "a long enough password\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        std::string err;
        int status;
        std::map<std::string, std::optional<std::string>> env{};
    };
    const Case cases[] = {
        // The command line, before anything is read.
        {"no argument", {}, long_pw, kUsage, 2},
        {"two arguments", {"a", "b"}, long_pw, kUsage, 2},
        {"--password among others", {"a", "b", "--password=x"}, long_pw, kRefusal, 2},
        {"--password alone", {"--password"}, long_pw, kRefusal, 2},
        {"--password= alone", {"--password="}, long_pw, kRefusal, 2},
        {"--password before the address", {"--password", "ann@acme.example"}, long_pw, kRefusal, 2},
        {"--passwords is no option", {"--passwords"}, long_pw, "expected an email address, got \"--passwords\"\n", 2},
        {"--Password is no option", {"--Password"}, long_pw, "expected an email address, got \"--password\"\n", 2},
        {"--help", {"--help"}, long_pw, "expected an email address, got \"--help\"\n", 2},
        {"empty address", {""}, long_pw, "expected an email address, got \"\"\n", 2},
        {"blank address", {" \t "}, long_pw, "expected an email address, got \"\"\n", 2},
        {"inner controls quoted", {" A\tB\"\\ "}, long_pw, "expected an email address, got \"a\\tb\\\"\\\\\"\n", 2},
        // The password, before the store is touched.
        {"empty input",
         {"ann@acme.example"},
         "",
         kPipeWarning + prompt("ann@acme.example") + "\npassword must be at least 12 characters; nothing changed\n",
         1},
        {"eleven characters of 22 bytes",
         {"ann@acme.example"},
         repeat("\xc3\xa4", 11) + "\n",
         kPipeWarning + prompt("ann@acme.example") + "\npassword must be at least 12 characters; nothing changed\n",
         1},
        {"eleven and a CR LF",
         {"ann@acme.example"},
         "elevenchars\r\n",
         kPipeWarning + prompt("ann@acme.example") + "\npassword must be at least 12 characters; nothing changed\n",
         1},
        // A line is at most 4096 bytes before its line feed.
        {"a line of 4097 bytes",
         {"ann@acme.example"},
         std::string(4097, 'a') + "\n",
         kPipeWarning + prompt("ann@acme.example") + "\npassword must be at most 4096 bytes; nothing changed\n",
         1},
        {"not UTF-8",
         {"ann@acme.example"},
         "a long \xff password\n",
         kPipeWarning + prompt("ann@acme.example") +
             "\nError: Custom { kind: InvalidData, error: \"stream did not contain valid UTF-8\" }\n",
         1},
        // The lookup.
        {"no account",
         {"nobody@acme.example"},
         long_pw,
         kPipeWarning + prompt("nobody@acme.example") + "\nno such account: nobody@acme.example\n",
         1},
        {"a line of 4096 bytes is read whole",
         {"nobody@acme.example"},
         std::string(4096, 'a') + "\n",
         kPipeWarning + prompt("nobody@acme.example") + "\nno such account: nobody@acme.example\n",
         1},
        {"group address",
         {"team@acme.example"},
         long_pw,
         kPipeWarning + prompt("team@acme.example") + "\nno such account: team@acme.example\n",
         1},
        {"unreadable index row",
         {"bad@acme.example"},
         long_pw,
         kPipeWarning + prompt("bad@acme.example") + "\nno such account: bad@acme.example\n",
         1},
        // A store that cannot be reached: the lookup's error reaches the top.
        {"no cluster file",
         {"ann@acme.example"},
         long_pw,
         kPipeWarning + prompt("ann@acme.example") + "\nError: Fdb(\"FdbError { error_code: 1515 }\")\n",
         1,
         {{"FDB_CLUSTER_FILE", "/nonexistent/fdb.cluster"}}},
    };
    for (const Case& c : cases) {
        auto run = passwd(c.args, c.input, {.env = c.env});
        EXPECT_EQ(run.err, c.err) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_EQ(store.dump(), before) << c.name;
    }
    EXPECT_EQ(kRefusal.size(), 165u);
    EXPECT_EQ(kUsage.size(), 212u);
}

TEST(PasswdCli, AnEndlessInputEndsAtTheLineBound) {
    testing::FreshStore store;
    seed_accounts(store);
    const auto before = store.dump();
    // A pipe that never ends and holds no line feed: the program stops
    // reading at its bound and refuses (the writer then ends on the closed
    // pipe). The guard turns a program that reads on into a failed test.
    auto run = testing::run_program("/bin/sh", {"-c", "tr '\\0' a < /dev/zero | \"$0\" ann@acme.example", kPasswd},
                                    {.kill_after = std::chrono::seconds(20)});
    EXPECT_EQ(run.err,
              kPipeWarning + prompt("ann@acme.example") + "\npassword must be at most 4096 bytes; nothing changed\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(store.dump(), before);
}

TEST(PasswdCli, AnArgumentThatIsNotUtf8IsFatal) {
    auto run = passwd({"ann@acme.\xff"}, "a long enough password\n");
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.out, "");
}

TEST(PasswdCli, SetsThePasswordAndEndsEveryLogin) {
    testing::FreshStore store;
    seed_accounts(store);
    const auto before = store.dump();

    // The address as typed (trimmed and lower-cased) is the one shown, also
    // for an alias; the line loses its trailing CR and LF, not its space.
    auto run = passwd({"  A@Acme.EXAMPLE "}, "correct horse battery staple \r\r\n");
    EXPECT_EQ(run.out, success("a@acme.example"));
    EXPECT_EQ(run.err, kPipeWarning + prompt("a@acme.example"));
    ASSERT_EQ(run.status, 0);

    auto cred = store.get(Keyspace::prov_cred("acct-ann"));
    ASSERT_TRUE(cred);
    EXPECT_EQ(cred->size(), 97u);
    EXPECT_TRUE(verifies_independently(*cred, "correct horse battery staple "));
    EXPECT_FALSE(verifies_independently(*cred, "correct horse battery staple"));
    EXPECT_FALSE(verifies_independently(*cred, "correct horse battery staple \r"));

    // Exactly the credential changed and the account's login rows went; the
    // neighbour acct-ann2 and the lower-cased alias's counter are untouched.
    std::vector<fdb::KeyValue> expected;
    const auto cleared = cleared_rows();
    for (const auto& kv : before) {
        if (std::find(cleared.begin(), cleared.end(), kv.key) != cleared.end()) continue;
        expected.push_back(kv.key == Keyspace::prov_cred("acct-ann") ? fdb::KeyValue{kv.key, *cred} : kv);
    }
    EXPECT_EQ(store.dump(), expected);
}

TEST(PasswdCli, ReadsThatKeepFailingChangeNothing) {
    // Most reads fail as too old; the runner gives up on a read after a few
    // such attempts. Where it gives up decides the message: in the lookup the
    // error reaches the top, in the change it is the change's failure. A run
    // whose reads all got through sets the password.
    const std::string top = "Error: Fdb(\"FdbError { error_code: 1007 }\")\n";
    const std::string change = "could not set the password: fdb: FdbError { error_code: 1007 }\n";
    bool saw_top = false, saw_change = false;
    for (int seed = 1; seed <= 20; ++seed) {
        testing::FreshStore store;
        seed_accounts(store);
        const auto before = store.dump();
        auto run = passwd({"ann@acme.example"}, "a long enough password\n",
                          {.env = testing::engine_faults("too_old=0.8", seed)});
        const std::string shown =
            run.err.substr(std::min(run.err.size(), (kPipeWarning + prompt("ann@acme.example") + "\n").size()));
        if (run.status == 0) {
            EXPECT_EQ(run.out, success("ann@acme.example"));
            EXPECT_TRUE(verifies_independently(*store.get(Keyspace::prov_cred("acct-ann")), "a long enough password"));
            continue;
        }
        EXPECT_EQ(run.status, 1) << seed;
        EXPECT_EQ(run.out, "") << seed;
        EXPECT_TRUE(shown == top || shown == change) << seed << ": " << shown;
        saw_top |= shown == top;
        saw_change |= shown == change;
        EXPECT_EQ(store.dump(), before) << seed;
    }
    EXPECT_TRUE(saw_top);
    EXPECT_TRUE(saw_change);
}

// From a pipe the prompt's line stays open only while nothing follows it on
// standard error: under reads that fail as too old half the time, some runs
// fail (the lookup's error, or the change's) and some leave a receipt whose
// clear could not commit, and each of those lines begins a line of its own.
TEST(PasswdCli, WhatFollowsThePromptBeginsALineOfItsOwn) {
    const std::string prompted = kPipeWarning + prompt("ann@acme.example");
    int failed = 0;
    int left = 0;
    for (int seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE(seed);
        testing::FreshStore store;
        seed_accounts(store);
        auto run = passwd({"ann@acme.example"}, "a long enough password\n",
                          {.env = testing::engine_faults("too_old=0.5", seed)});
        ASSERT_TRUE(run.err.starts_with(prompted)) << run.err;
        const std::string after = run.err.substr(prompted.size());
        if (after.empty()) continue;
        EXPECT_TRUE(after.starts_with("\n")) << run.err;
        if (run.status != 0) ++failed;
        if (testing::left_over_line(run.err)) ++left;
    }
    EXPECT_GT(failed, 0);
    EXPECT_GT(left, 0);
}

TEST(PasswdCli, TheChangeIsOneCommit) {
    // Killed right after its first commit that writes: the credential and
    // every cleared row are already in that one commit.
    testing::FreshStore store;
    seed_accounts(store);
    auto run = passwd({"ann@acme.example"}, "a long enough password\n",
                      {.env = {{"KORVEL_ENGINE_FAULTS", "crash_after_commits=1"}}});
    EXPECT_EQ(run.status, 128 + SIGKILL);
    EXPECT_EQ(run.out, "");
    auto cred = store.get(Keyspace::prov_cred("acct-ann"));
    ASSERT_TRUE(cred);
    EXPECT_TRUE(verifies_independently(*cred, "a long enough password"));
    for (const std::string& key : cleared_rows()) EXPECT_FALSE(store.get(key)) << key;
}

TEST(PasswdCli, PasswordLengthCountsCharacters) {
    struct Case {
        const char* name;
        std::string password;
        int status;
    };
    const Case cases[] = {
        {"twelve ASCII", "abcdefghijkl", 0},
        {"twelve with two-byte characters",
         "\xc3\xa4\xc3\xb6\xc3\xbc"
         "abcdefghi",
         0},
        {"eleven ASCII", "abcdefghijk", 1},
        {"eleven and a space", "abcdefghijk ", 0},
    };
    for (const Case& c : cases) {
        testing::FreshStore store;
        seed_accounts(store);
        auto run = passwd({"ann@acme.example"}, c.password + "\n");
        EXPECT_EQ(run.status, c.status) << c.name << run.err;
        auto cred = store.get(Keyspace::prov_cred("acct-ann"));
        ASSERT_TRUE(cred) << c.name;
        EXPECT_EQ(verifies_independently(*cred, c.password), c.status == 0) << c.name;
    }
}

TEST(PasswdCli, AnyThreadCountSettingStillHashes) {
    for (const char* threads : {"1", " 3 ", "+3", "0", "-1", "many", "", "18446744073709551616", "99999999999"}) {
        testing::FreshStore store;
        seed_accounts(store);
        auto run =
            passwd({"ann@acme.example"}, "a long enough password\n", {.env = {{"KORVEL_ARGON2_THREADS", threads}}});
        EXPECT_EQ(run.status, 0) << threads << run.err;
        EXPECT_EQ(run.out, success("ann@acme.example")) << threads;
    }
}

// Whether this build runs under the address sanitizer, which reserves far
// more address space than a limit on it leaves.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST(PasswdCli, AThreadCountTooLargeToStartFallsBack) {
    if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
    // Under a 3 GB address-space limit the program and its hash fit, but a
    // thousand worker threads (with their stacks) do not: the count is one
    // the system cannot start, so the pool is as large as without it.
    testing::FreshStore store;
    seed_accounts(store);
    auto run =
        testing::run_program("/bin/sh", {"-c", "ulimit -v 3000000 && exec \"$0\" \"$@\"", kPasswd, "ann@acme.example"},
                             {.env = {{"KORVEL_ARGON2_THREADS", "1000"}}, .input = "a long enough password\n"});
    EXPECT_EQ(run.err, kPipeWarning + prompt("ann@acme.example"));
    EXPECT_EQ(run.out, success("ann@acme.example"));
    ASSERT_EQ(run.status, 0);
    EXPECT_TRUE(verifies_independently(*store.get(Keyspace::prov_cred("acct-ann")), "a long enough password"));
}

TEST(PasswdCli, HoldsUnderInjectedFaults) {
    for (int seed = 1; seed <= 5; ++seed) {
        testing::FreshStore store;
        seed_accounts(store);
        auto run = passwd({"ann@acme.example"}, "a long enough password\n",
                          {.env = testing::engine_faults("conflict=0.3,unknown_applied=0.2,unknown_unapplied=0.2", seed)});
        EXPECT_EQ(run.status, 0) << run.err;
        auto cred = store.get(Keyspace::prov_cred("acct-ann"));
        ASSERT_TRUE(cred);
        EXPECT_TRUE(verifies_independently(*cred, "a long enough password"));
        for (const std::string& key : cleared_rows()) EXPECT_FALSE(store.get(key));
    }
}

// Every commit reported unknown though applied: the retry finds the run's own
// credential stored and ends; the change is made once and reported as made.
TEST(PasswdCli, EveryCommitReportedUnknownSetsThePasswordOnce) {
    testing::FreshStore store;
    seed_accounts(store);
    const auto before = store.dump();
    auto run = passwd({"ann@acme.example"}, "a long enough password\n",
                      {.env = testing::engine_faults("unknown_applied=1", 1), .kill_after = std::chrono::seconds(60)});
    EXPECT_EQ(run.err, kPipeWarning + prompt("ann@acme.example"));
    EXPECT_EQ(run.out, success("ann@acme.example"));
    ASSERT_EQ(run.status, 0);
    auto cred = store.get(Keyspace::prov_cred("acct-ann"));
    ASSERT_TRUE(cred);
    EXPECT_TRUE(verifies_independently(*cred, "a long enough password"));
    // The credential is the only row written; the cleared rows are gone.
    std::vector<fdb::KeyValue> expected;
    const std::vector<std::string> cleared = cleared_rows();
    for (const fdb::KeyValue& row : before) {
        if (std::ranges::find(cleared, row.key) != cleared.end()) continue;
        expected.push_back(row.key == Keyspace::prov_cred("acct-ann") ? fdb::KeyValue{row.key, *cred} : row);
    }
    EXPECT_EQ(store.dump(), expected);
}

// The names of a process's threads.
std::vector<std::string> thread_names(pid_t pid) {
    std::vector<std::string> names;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(dir + "/" + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

std::string slurp(const std::string& path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

TEST(PasswdCli, AnAccountRemovedWhileHashingGetsNoCredential) {
    // The program is stopped as soon as its hashing pool exists (after both
    // lookups, before the write); the account is removed meanwhile, as the
    // mail server might; then it goes on. A run that got past its write
    // before it could be stopped proves nothing and is tried again.
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 20) << "the program was never caught while hashing";
        testing::FreshStore store;
        seed_accounts(store);
        const std::string in = store.dir() + "/in", out = store.dir() + "/out", err = store.dir() + "/err";
        std::ofstream(in) << "a long enough password\n";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string arg0 = kPasswd, arg1 = "ann@acme.example";
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, kPasswd.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);

        bool stopped = false;
        bool ended = false;
        int status = 0;
        for (;;) {
            const auto names = thread_names(pid);
            if (std::find(names.begin(), names.end(), "argon2-0") != names.end()) {
                // A thread may still run a moment after kill returns: the
                // program is stopped once waitpid says so (or it ended first).
                if (kill(pid, SIGSTOP) == 0 && waitpid(pid, &status, WUNTRACED) == pid) {
                    stopped = WIFSTOPPED(status);
                    ended = !stopped;
                }
                break;
            }
            if (names.empty()) break;  // it ended (or is a zombie) first
        }
        bool caught = false;
        if (stopped) {
            caught = store.get(Keyspace::prov_cred("acct-ann")) == std::optional<std::string>(kOldCredential);
            store.erase(Keyspace::prov_account_id("acct-ann"));
            store.erase(Keyspace::prov_account("acme", "ann@acme.example"));
            kill(pid, SIGCONT);
        }
        if (!ended) waitpid(pid, &status, 0);
        if (!caught) continue;
        const auto after = store.dump();

        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
        EXPECT_EQ(slurp(out), "");
        EXPECT_EQ(slurp(err),
                  kPipeWarning + prompt("ann@acme.example") + "\naccount disappeared while setting the password\n");
        // Nothing was written: the old credential and every login row stay.
        EXPECT_EQ(store.get(Keyspace::prov_cred("acct-ann")), std::optional<std::string>(kOldCredential));
        for (const std::string& key : cleared_rows()) EXPECT_TRUE(store.get(key)) << key;
        break;
    }
}

}  // namespace
}  // namespace korvel
