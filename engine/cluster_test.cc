// Which cluster file a database is opened from, what its contents must look
// like, where the data lives and when a store may be created there, how a
// malformed variable of the engine is reported, durability across a killed
// process, and the size of the write-ahead log over a long run.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/test_client.h"

namespace engine_test {
namespace {

// The error every read of a new transaction on `db` reports.
int read_error(FDBDatabase* db) {
    Txn t(db);
    int read = t.read("k").error;
    t.set("k", "v");
    EXPECT_EQ(t.commit(), read);
    return read;
}

TEST(ClusterFile, ConnectionStrings) {
    const struct {
        const char* text;
        int code;
    } cases[] = {
        {"test:engine@127.0.0.1:4500", 0},
        {"desc_1:ID9@127.0.0.1:4500,127.0.0.2:4500:tls", 0},
        {"  # a comment line\n\ttest : abc @ 10.0.0.1:4500 # trailing\n", 0},
        {"test:abc@[::1]:4500,[2001:db8::1]:4501:tls", 0},
        {"test:abc@db-1.example.net:4500", 0},
        {"", 2104},
        {"test@127.0.0.1:4500", 2104},                     // the key needs a ':'
        {"te-st:abc@127.0.0.1:4500", 2104},                // description characters
        {"test:a_c@127.0.0.1:4500", 2104},                 // ID characters
        {"test:abc", 2104},                                // no '@'
        {"test:abc@", 2104},                               // no address
        {"test:abc@127.0.0.1:4500@127.0.0.2:4500", 2104},  // two '@'
        {"test:abc@127.0.0.1", 2104},                      // no port
        {"test:abc@127.0.0.1:99999", 2104},
        {"test:abc@127.0.0.1:4500,", 2104},
        {"test:abc@127.0.0.1:4500,127.0.0.1:4500", 2104},  // duplicate
        {"test:abc@[::1:4500", 2104},
        {"test:x:y@127.0.0.1:4500", 2104},
    };
    for (const auto& c : cases) {
        Scratch s;
        std::string path = s.dir() + "/custom.cluster";
        std::ofstream(path) << c.text;
        // A store is already there: whether one may be made beside a file
        // that names a cluster is not this test's question.
        std::ofstream(path + ".sqlite").flush();
        EXPECT_EQ(read_error(s.db(path)), c.code) << c.text;
    }
}

// Anything but a regular file is refused at once, never waited on: a FIFO
// nobody writes to would hold a blocking open (and the read) for ever. A
// symbolic link to a regular file is still followed.
TEST(ClusterFile, OnlyARegularFileIsRead) {
    Scratch s;
    const std::string fifo = s.dir() + "/fifo.cluster";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = s.dir() + "/dir.cluster";
    std::filesystem::create_directory(dir);
    const std::string link = s.dir() + "/link.cluster";
    std::filesystem::create_symlink(s.cluster(), link);
    const struct {
        std::string path;
        int code;
    } cases[] = {{fifo, 1513}, {dir, 1513}, {"/dev/null", 1513}, {"/dev/zero", 1513}, {link, 0}};
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(read_error(s.db(c.path)), c.code) << c.path;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.path;
    }
    EXPECT_FALSE(std::filesystem::exists(fifo + ".sqlite"));
}

TEST(ClusterFile, SelectionOrder) {
    Scratch s;
    std::string other = s.dir() + "/other.cluster";
    std::ofstream(other) << "other:db@127.0.0.1:4500\n";
    std::string missing = s.dir() + "/missing.cluster";
    std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(s.dir());  // holds an fdb.cluster

    auto open = [](const char* path) {
        FDBDatabase* d = nullptr;
        EXPECT_EQ(fdb_create_database(path, &d), 0);
        int e = read_error(d);
        fdb_database_destroy(d);
        return e;
    };
    {
        // An explicit path wins over the variable.
        ScopedEnv env("FDB_CLUSTER_FILE", missing);
        EXPECT_EQ(open(other.c_str()), 0);
        EXPECT_TRUE(std::filesystem::exists(other + ".sqlite"));
        // The variable, when set, is used even though ./fdb.cluster exists.
        EXPECT_EQ(open(nullptr), 1515);
        EXPECT_EQ(open(""), 1515);
    }
    {
        ScopedEnv env("FDB_CLUSTER_FILE", "");
        EXPECT_EQ(open(nullptr), 1515);
    }
    {
        ScopedEnv env("FDB_CLUSTER_FILE", std::nullopt);
        EXPECT_EQ(open(nullptr), 0);  // ./fdb.cluster
        EXPECT_TRUE(std::filesystem::exists(s.dir() + "/fdb.cluster.sqlite"));
        std::filesystem::remove(s.dir() + "/fdb.cluster");
        if (!std::filesystem::exists("/etc/foundationdb/fdb.cluster")) {
            EXPECT_EQ(open(nullptr), 1515);  // the default path
        }
    }
    std::filesystem::current_path(cwd);
}

// The engine opens only a data file that exists; KORVEL_ENGINE_CREATE=1 (and
// no other value) lets it create a missing one. Refused, every read and
// commit fails with 1511 and nothing is created beside the cluster file.
// Any value but "1" is reported as malformed, once, when the database is
// opened.
TEST(DataFile, CreatedOnlyWhenTheEnvironmentSaysSo) {
    const std::optional<std::string> values[] = {std::nullopt, "", "0", "yes", "1"};
    for (const auto& value : values) {
        Scratch s;
        ScopedEnv create("KORVEL_ENGINE_CREATE", value);
        const bool creates = value == "1";
        testing::internal::CaptureStderr();
        FDBDatabase* db = s.db();
        EXPECT_EQ(read_error(db), creates ? 0 : 1511) << value.value_or("<unset>");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  !value || creates ? ""
                                    : "korvel engine: ignoring malformed KORVEL_ENGINE_CREATE \"" + *value + "\"\n");
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(s.dir())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        const std::vector<std::string> expected =
            creates ? std::vector<std::string>{"fdb.cluster", "fdb.cluster.sqlite", "fdb.cluster.sqlite-shm",
                                               "fdb.cluster.sqlite-wal"}
                    : std::vector<std::string>{"fdb.cluster"};
        EXPECT_EQ(names, expected) << value.value_or("<unset>");
    }
    // A data file that exists is used without the variable, by this process
    // and by another one.
    Scratch s;
    s.put(s.db(), {{"k", "made"}});
    ScopedEnv create("KORVEL_ENGINE_CREATE", std::nullopt);
    Txn t(s.db());
    EXPECT_EQ(t.value("k"), "made");
    Helper writer({"commits", s.cluster(), "1"});
    EXPECT_EQ(writer.line(), "committed=0");
    EXPECT_EQ(writer.wait_exit(), 0);
}

// The embedded engine never reaches a cluster, so it never creates a store
// beside a cluster file that names one: every coordinator must be a loopback
// address (127.0.0.0/8 or ::1), and a host name, even "localhost", is not
// taken for one. Refused, a line on stderr names the file and nothing is
// created; every read and commit fails with 1511, as for a missing store. A
// store that is already there is used as before.
TEST(DataFile, NeverCreatedBesideAClusterFileThatNamesACluster) {
    const struct {
        const char* text;
        const char* refused_for;  // the coordinator named in the refusal; null: created
    } cases[] = {
        {"test:engine@127.0.0.1:4500", nullptr},
        {"test:engine@127.255.3.4:4500:tls,[::1]:4501", nullptr},
        {"prod:cluster@10.20.30.1:4500", "10.20.30.1:4500"},
        {"prod:cluster@127.0.0.1:4500,10.20.30.1:4500:tls", "10.20.30.1:4500:tls"},
        {"prod:cluster@128.0.0.1:4500", "128.0.0.1:4500"},
        {"prod:cluster@localhost:4500", "localhost:4500"},
        {"prod:cluster@db-1.example.net:4500", "db-1.example.net:4500"},
        {"prod:cluster@[2001:db8::1]:4500", "[2001:db8::1]:4500"},
        {"prod:cluster@[::ffff:127.0.0.1]:4500", "[::ffff:127.0.0.1]:4500"},
    };
    for (const auto& c : cases) {
        Scratch s;  // KORVEL_ENGINE_CREATE=1
        const std::string path = s.cluster();
        std::ofstream(path) << c.text << "\n";
        testing::internal::CaptureStderr();
        FDBDatabase* db = s.db(path);
        EXPECT_EQ(read_error(db), c.refused_for ? 1511 : 0) << c.text;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  c.refused_for ? "korvel engine: not creating a store beside \"" + path +
                                      "\": it names the coordinator " + c.refused_for +
                                      ", which is not a loopback address, and this embedded build never reaches a "
                                      "cluster; nothing was created\n"
                                : "")
            << c.text;
        EXPECT_EQ(std::filesystem::exists(path + ".sqlite"), !c.refused_for) << c.text;
        if (c.refused_for) {
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(s.dir()), {}), 1) << c.text;  // the cluster file
            // Made some other way, the store is used like any other.
            std::ofstream(path + ".sqlite").flush();
            testing::internal::CaptureStderr();
            EXPECT_EQ(read_error(s.db(path)), 0) << c.text;
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.text;
        }
    }
}

// Every malformed variable of the engine is reported with its value in debug
// quoting, where a byte that is not part of valid UTF-8 is written \xhh, as
// the programs' reports write it, never U+FFFD.
TEST(Environment, MalformedValuesAreShownEscaped) {
    Scratch s;
    const std::string value = "a\xff\"b\\c\xe2\x82\n\u202e\u00e9";
    const std::string shown = R"("a\xff\"b\\c\xe2\x82\n\u{202e})" "\u00e9\"";
    ScopedEnv seed("KORVEL_ENGINE_SEED", value);
    ScopedEnv faults("KORVEL_ENGINE_FAULTS", "conflict=0," + value);
    ScopedEnv latency("KORVEL_ENGINE_LATENCY_US", value);
    ScopedEnv create("KORVEL_ENGINE_CREATE", value);
    testing::internal::CaptureStderr();
    s.db();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "korvel engine: ignoring malformed KORVEL_ENGINE_SEED " + shown +
                  "\n"
                  "korvel engine: ignoring malformed KORVEL_ENGINE_FAULTS entry " +
                  shown +
                  "\n"
                  "korvel engine: ignoring malformed KORVEL_ENGINE_LATENCY_US " +
                  shown +
                  "\n"
                  "korvel engine: ignoring malformed KORVEL_ENGINE_CREATE " +
                  shown + "\n");
}

// A new store's data file and its -wal and -shm files may be read and written
// by their owner only, whatever the umask.
TEST(DataFile, NewFilesAreOwnerOnly) {
    for (mode_t mask : {mode_t{022}, mode_t{0}}) {
        Scratch s;
        const mode_t old = umask(mask);
        s.put(s.db(), {{"k", "v"}});
        umask(old);
        for (const char* suffix : {".sqlite", ".sqlite-wal", ".sqlite-shm"}) {
            struct stat st;
            ASSERT_EQ(stat((s.cluster() + suffix).c_str(), &st), 0) << suffix;
            EXPECT_EQ(st.st_mode & 07777, 0600u) << suffix << " umask " << mask;
        }
    }
}

// Processes that start at the same moment on a store nobody has made yet
// each create it, set it up and add one to a shared counter in the usual
// retry loop. Every one of them commits, in every trial, however their first
// steps interleave (each helper gives its transaction at most 10 s).
TEST(DataFile, ProcessesStartingTogetherOnANewStoreAllCommit) {
    constexpr int kTrials = 12;
    constexpr int kProcesses = 8;
    for (int trial = 0; trial < kTrials; ++trial) {
        Scratch s;
        const std::string gate = s.dir() + "/go";
        std::vector<std::unique_ptr<Helper>> helpers;
        for (int i = 0; i < kProcesses; ++i) {
            helpers.push_back(
                std::make_unique<Helper>(std::vector<std::string>{"increments", s.cluster(), "counter", "1", gate}));
        }
        std::ofstream(gate).flush();  // all of them go
        for (auto& h : helpers) {
            std::optional<std::string> line = h->line();
            EXPECT_TRUE(line && line->starts_with("retries=")) << "trial " << trial << ": " << line.value_or("<none>");
            EXPECT_EQ(h->wait_exit(), 0) << "trial " << trial;
        }
        Txn t(s.db());
        ASSERT_EQ(t.value("counter"), std::to_string(kProcesses)) << "trial " << trial;
    }
}

TEST(ClusterFile, DataFileThatCannotBeOpened) {
    Scratch s;
    std::filesystem::create_directory(s.cluster() + ".sqlite");  // in the data file's way
    EXPECT_EQ(read_error(s.db()), 1510);
}

struct ChildRun {
    int status = -1;     // the raw wait status
    std::string output;  // standard output and error together
};

// Runs the current test again, alone, in a child process that has dropped
// from root to the user nobody (its groups, its group, then its user), with
// `tmp`, which nobody may write, as its TMPDIR. The child execs this binary
// afresh rather than going on from the fork, since the engine's network
// thread does not survive a fork. The engine library is found through a
// descriptor opened before the drop, so a build tree out of nobody's reach
// (a checkout under /root) does not stop the child from starting.
ChildRun run_this_test_as_nobody(const std::string& tmp) {
    uid_t uid = 65534;
    gid_t gid = 65534;
    if (const passwd* pw = getpwnam("nobody")) {
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }
    EXPECT_EQ(chown(tmp.c_str(), uid, gid), 0) << tmp;
    const int library_dir = open(ENGINE_LIBRARY_DIR, O_PATH | O_DIRECTORY);  // kept across exec
    EXPECT_GE(library_dir, 0) << ENGINE_LIBRARY_DIR;

    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> args = {"/proc/self/exe",
                                     std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name(),
                                     "--gtest_color=no"};
    // This process's environment, without what would make the child's
    // gtest shard, filter or write a report of its own.
    std::vector<std::string> env = {"TMPDIR=" + tmp, "LD_LIBRARY_PATH=/proc/self/fd/" + std::to_string(library_dir)};
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (!entry.starts_with("GTEST_") && !entry.starts_with("TMPDIR=") && !entry.starts_with("LD_LIBRARY_PATH=")) {
            env.push_back(entry);
        }
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(fds[1]);
    ChildRun run;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
        if (n > 0) run.output.append(buf, static_cast<size_t>(n));
        if (n < 0 && errno != EINTR) break;
    }
    close(fds[0]);
    if (pid > 0) waitpid(pid, &run.status, 0);
    if (library_dir >= 0) close(library_dir);
    return run;
}

// Files the process may not write: a directory where the data file cannot be
// created, and a data file, new or used, that is read-only. Root writes
// anywhere, so as root the checks run in a child that has dropped to nobody.
TEST(ClusterFile, UnwritableDataFile) {
    if (geteuid() == 0) {
        Scratch tmp;
        const ChildRun child = run_this_test_as_nobody(tmp.dir());
        EXPECT_EQ(child.status, 0) << child.output;
        EXPECT_THAT(child.output, ::testing::HasSubstr("[  PASSED  ] 1 test.")) << child.output;
        return;
    }
    Scratch s;
    std::string dir = s.dir() + "/locked";
    std::filesystem::create_directory(dir);
    std::ofstream(dir + "/fdb.cluster") << "test:engine@127.0.0.1:4500\n";
    chmod(dir.c_str(), 0555);
    EXPECT_EQ(read_error(s.db(dir + "/fdb.cluster")), 1514);
    chmod(dir.c_str(), 0755);

    // A data file that exists but may not be written: new, or already used.
    for (bool used : {false, true}) {
        Scratch r;
        const std::string data = r.cluster() + ".sqlite";
        if (used) {
            r.put(r.db(), {{"k", "v"}});
        } else {
            std::ofstream(data).flush();
        }
        chmod(data.c_str(), 0444);
        EXPECT_EQ(read_error(r.db()), 1514) << used;
    }
}

TEST(Durability, CommitSurvivesAKilledProcess) {
    Scratch s;
    FDBDatabase* db = s.db();
    Helper writer({"write", s.cluster(), "durable", "yes"});
    ASSERT_EQ(writer.line(), "committed=0");
    writer.kill_now();
    int status = writer.wait_exit();
    ASSERT_TRUE(WIFSIGNALED(status));
    Txn t(db);
    EXPECT_EQ(t.value("durable"), "yes");
}

// A process killed at any moment of its commits leaves the file whole: the
// others read it and commit on it at once, and lose nothing of their own.
TEST(Durability, WriterKilledWhileCommitting) {
    Scratch s;
    FDBDatabase* db = s.db();
    for (int delay_ms : {20, 45, 70}) {
        Helper writer({"increments", s.cluster(), "counter", "1000000"});
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        writer.kill_now();
        ASSERT_TRUE(WIFSIGNALED(writer.wait_exit()));
        auto counter = [](Txn& t) {
            std::string v = t.value("counter");
            return v == "<absent>" ? 0 : std::stol(v);
        };
        Txn before(db);
        const long counted = counter(before);
        for (int i = 0; i < 5; ++i) {
            Txn t(db);
            t.set("counter", std::to_string(counter(t) + 1));
            ASSERT_EQ(t.commit(), 0);
        }
        Txn after(db);
        EXPECT_EQ(counter(after), counted + 5) << delay_ms;
    }
}

// A process that commits again and again, each transaction reading before
// it writes (its snapshot still open while it commits), keeps the
// write-ahead log to about a checkpoint's worth of pages: the log starts over
// instead of growing with every commit for as long as the process runs, and
// the handle's last close has little to copy. Every commit stays readable.
TEST(DataFile, WriteAheadLogStartsOverDuringALongRun) {
    Scratch s;
    FDBDatabase* db = s.db();
    const std::string wal = s.dir() + "/fdb.cluster.sqlite-wal";
    const std::string value(20000, 'v');  // several pages per commit
    constexpr int kCommits = 1000;
    std::uintmax_t largest = 0;
    for (int i = 0; i < kCommits; ++i) {
        Txn t(db);
        const std::string key = "k" + std::to_string(i % 100);
        (void)t.value(key);
        t.set(key, std::to_string(i) + value);
        ASSERT_EQ(t.commit(), 0) << i;
        std::error_code ec;
        largest = std::max(largest, std::filesystem::file_size(wal, ec));
    }
    // Without starting over the log would hold every commit's pages: more
    // than 5 pages (20 KB) each, over 20 MB in all.
    EXPECT_LT(largest, 10u << 20) << "largest write-ahead log: " << largest << " bytes";
    Txn t(db);
    for (int k = 0; k < 100; ++k) {
        EXPECT_EQ(t.value("k" + std::to_string(k)), std::to_string(kCommits - 100 + k) + value) << k;
    }
}

// A log that grew large while a snapshot held every checkpoint up is cut back
// to its limit once it starts over, instead of keeping that size on disk.
TEST(DataFile, WriteAheadLogIsCutBackWhenItStartsOver) {
    Scratch s;
    FDBDatabase* db = s.db();
    const std::string wal = s.dir() + "/fdb.cluster.sqlite-wal";
    const std::string value(99000, 'v');
    {
        Txn reader(db);
        (void)reader.value("held");  // a snapshot open through the big commits
        for (int round = 0; round < 3; ++round) {
            Txn t(db);
            for (int i = 0; i < 80; ++i) t.set("big" + std::to_string(i), std::to_string(round) + value);
            ASSERT_EQ(t.commit(), 0) << round;
        }
        EXPECT_GT(std::filesystem::file_size(wal), 20u << 20);
    }
    for (int i = 0; i < 3; ++i) {
        Txn t(db);
        (void)t.value("small");
        t.set("small", std::to_string(i));
        ASSERT_EQ(t.commit(), 0) << i;
    }
    EXPECT_LE(std::filesystem::file_size(wal), 16u << 20);
    Txn t(db);
    EXPECT_EQ(t.value("big79"), "2" + value);
}

}  // namespace
}  // namespace engine_test
