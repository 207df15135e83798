// A master key path that names anything but a regular file, a key file others
// can change or read, one another account owns, and one whose place (its
// access ACL, a link or a directory on its path) lets another account read or
// replace it, end to end: the programs refuse it before the cluster is
// touched, and never wait on it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "admin/masterkey.h"
#include "demo/deployment.h"
#include "testing/key_file.h"
#include "testing/run_program.h"
#include "testing/store_fixture.h"
#include "tools/reparent/test_support.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

TEST(MasterKeyFilePath, AnythingButARegularFileIsRefusedWithoutWaiting) {
    testing::FreshStore store;
    const std::string fifo = store.dir() + "/fifo.key";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string socket_path = store.dir() + "/socket.key";
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    const std::string directory = store.dir() + "/keys";
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);

    struct Case {
        std::string path;
        std::string cause;
    };
    const Case cases[] = {
        // A FIFO that nobody writes to: opening or reading it would block for ever.
        {fifo, "is a FIFO, not a regular file"},
        {socket_path, "is a socket, not a regular file"},
        {directory, "is a directory, not a regular file"},
    };
    const std::vector<std::vector<std::string>> modes = {
        {"audit"},
        {"--domain", "a.com", "--to-tenant", "t1", "--apply", "--confirm", "a.com"},
    };
    for (const Case& c : cases) {
        for (const auto& args : modes) {
            auto run = testing::run_program(
                reparent::test::kProgram, args,
                {.env = {{"NO_COLOR", "1"}, {"KORVEL_DNS_MASTER_KEY_FILE", c.path}}, .input = {}, .kill_after = 60s});
            EXPECT_EQ(run.err, "KORVEL_DNS_MASTER_KEY_FILE=" + c.path +
                                   " could not be loaded: master key unavailable: " + c.path + ": " + c.cause +
                                   "\nFix the file (or unset the variable if this host holds no keys).\n")
                << c.path;
            EXPECT_EQ(run.out, "") << c.path;
            EXPECT_EQ(run.status, 2) << c.path;
        }
    }
    close(listener);
    EXPECT_TRUE(store.dump().empty());
}

// A key file that its group or others can change, or others can read, is
// refused before the cluster is touched; owner-only and group-readable files
// load.
TEST(MasterKeyFileMode, AKeyOthersCanChangeOrReadIsRefused) {
    testing::FreshStore store;
    const std::string key_file = store.dir() + "/master.key";
    struct Case {
        mode_t mode;
        const char* shown;  // as the refusal names it; nullptr: the key loads
    };
    const Case cases[] = {
        {0666, "0666"}, {0620, "0620"}, {0604, "0604"}, {0600, nullptr}, {0640, nullptr},
    };
    for (const Case& c : cases) {
        testing::write_key_file(key_file, reparent::test::kMasterHex + "\n", c.mode);
        auto run = testing::run_program(reparent::test::kProgram, {"audit"},
                                        {.env = {{"NO_COLOR", "1"}, {"KORVEL_DNS_MASTER_KEY_FILE", key_file}}});
        if (c.shown == nullptr) {
            EXPECT_EQ(run.err, "") << std::oct << c.mode;
            EXPECT_EQ(run.status, 0) << std::oct << c.mode;
            continue;
        }
        EXPECT_EQ(run.err, "KORVEL_DNS_MASTER_KEY_FILE=" + key_file +
                               " could not be loaded: master key unavailable: " + key_file + ": mode " + c.shown +
                               " is too open: no one but the owner may write a master key file, and no one outside "
                               "its group may read it\n"
                               "Fix the file (or unset the variable if this host holds no keys).\n")
            << c.shown;
        EXPECT_EQ(run.out, "") << c.shown;
        EXPECT_EQ(run.status, 2) << c.shown;
    }
    EXPECT_TRUE(store.dump().empty());
}

// A key file that another account owns is refused by both programs that
// load one, before the cluster is touched, whatever its mode: its owner can
// read the key and swap it between runs.
TEST(MasterKeyFileOwner, AKeyAnotherAccountOwnsIsRefusedByTheTickAndTheMove) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give the key file to another account (chown)";
    testing::FreshStore store;
    const std::string key_file =
        testing::write_key_file(store.dir() + "/master.key", reparent::test::kMasterHex + "\n");
    testing::give_key_file_to(key_file, testing::kNobody);
    const std::string refusal = "master key unavailable: " + key_file +
                                ": owned by uid 65534, neither root nor the user running this program (uid 0): "
                                "whoever owns a master key file can read it and swap the key";
    struct Case {
        std::string program;
        std::vector<std::string> args;
        testing::Environment env;
        std::string err;
    };
    const Case cases[] = {
        {std::string(KORVEL_TOOLS_DIR) + "/korvel-dkim-rotate",
         {"tick", "--domain", "a.com", "--master-key-file", key_file},
         {},
         refusal + "\n"},
        {reparent::test::kProgram,
         {"--domain", "a.com", "--to-tenant", "t1", "--apply", "--confirm", "a.com"},
         {{"KORVEL_DNS_MASTER_KEY_FILE", key_file}},
         "KORVEL_DNS_MASTER_KEY_FILE=" + key_file + " could not be loaded: " + refusal +
             "\nFix the file (or unset the variable if this host holds no keys).\n"},
    };
    for (const Case& c : cases) {
        testing::Environment env = c.env;
        env.emplace("NO_COLOR", "1");
        auto run = testing::run_program(c.program, c.args, {.env = env});
        EXPECT_EQ(run.err, c.err) << c.program;
        EXPECT_EQ(run.out, "") << c.program;
        EXPECT_EQ(run.status, 2) << c.program;
    }
    EXPECT_TRUE(store.dump().empty());
}

// A key file that another account could read through its access ACL, or
// replace through a symbolic link or a directory on its path, is refused by
// both programs that load one, before a byte of it or of the store is read:
// the demonstration deployment, which a move with this very key would
// change, is left as it was.
TEST(MasterKeyFilePlace, AKeyAnotherAccountCanReadOrReplaceIsRefusedByTheTickAndTheMove) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a link or a directory to another account (chown)";
    testing::FreshStore store;
    auto master = admin::MasterKey::from_hex(reparent::test::kMasterHex);
    ASSERT_TRUE(master);
    auto deployment = demo::demo_deployment(*master);
    ASSERT_TRUE(deployment) << deployment.error();
    ASSERT_TRUE(deployment->write(*store.db()));
    const auto before = store.dump();

    const std::string dir = store.dir();
    const std::string key = reparent::test::kMasterHex + "\n";
    const std::string roots_key = testing::write_key_file(dir + "/master.key", key);
    // Mode 0640 once the ACL's mask is in the group bits: the mode alone passes.
    const std::string acl_user = testing::write_key_file(dir + "/acl-user.key", key);
    testing::set_access_acl(acl_user, "u::rw,u:65534:r,g::-,m::r,o::-");
    const std::string acl_group = testing::write_key_file(dir + "/acl-group.key", key);
    testing::set_access_acl(acl_group, "u::rw,g::-,g:65534:r,m::r,o::-");
    auto nobodys_link = [&dir](const std::string& name, const std::string& target) {
        const std::string link = dir + "/" + name;
        EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
        EXPECT_EQ(lchown(link.c_str(), testing::kNobody, testing::kNobody), 0) << link;
        return link;
    };
    const std::string to_key = nobodys_link("nobodys-link.key", roots_key);
    const std::string roots_link = dir + "/roots-link.key";
    ASSERT_EQ(symlink("nobodys-link.key", roots_link.c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/keys").c_str(), 0700), 0);
    testing::write_key_file(dir + "/keys/master.key", key);
    const std::string to_keys = nobodys_link("keys-link", "keys");
    const std::string open_dir = dir + "/open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    testing::write_key_file(open_dir + "/master.key", key);
    const std::string nobodys_dir = dir + "/nobodys";
    ASSERT_EQ(mkdir(nobodys_dir.c_str(), 0755), 0);
    testing::give_key_file_to(nobodys_dir, testing::kNobody);
    testing::write_key_file(nobodys_dir + "/master.key", key);

    const std::string named_entries =
        "no one but the owner may write a master key file, and no one outside its group may read it; remove those "
        "entries (setfacl -b)";
    const std::string foreign_link =
        " is owned by uid 65534, neither root nor the user running this program (uid 0): its owner could point it "
        "at another key; name the key file by a path without this link";
    const std::string open_to_all = "directory " + open_dir +
                                    " (mode 0777) can be written by other accounts, which could replace the key; take "
                                    "their write access away (chmod go-w) or keep the key in another directory";
    struct Case {
        std::string path;
        std::string cwd;  // empty: the test's own
        std::string cause;
    };
    const Case cases[] = {
        {acl_user, "", "its access ACL lets other accounts in (user 65534): " + named_entries},
        {acl_group, "", "its access ACL lets other accounts in (group 65534): " + named_entries},
        {to_key, "", "symbolic link " + to_key + foreign_link},
        // A link in the target of a link root owns.
        {roots_link, "", "symbolic link " + to_key + foreign_link},
        // A link in place of a directory on the way.
        {to_keys + "/master.key", "", "symbolic link " + to_keys + foreign_link},
        {open_dir + "/master.key", "", open_to_all},
        // A relative path: the working directory is on the way too.
        {"master.key", open_dir, open_to_all},
        {nobodys_dir + "/master.key", "",
         "directory " + nobodys_dir +
             " is owned by uid 65534, neither root nor the user running this program (uid 0): its owner could "
             "replace the key; keep the key in directories that only root or this user own"},
    };
    for (const Case& c : cases) {
        const std::string refusal = "master key unavailable: " + c.path + ": " + c.cause;
        const struct {
            std::string program;
            std::vector<std::string> args;
            testing::Environment env;
            std::string err;
        } runs[] = {
            {std::string(KORVEL_TOOLS_DIR) + "/korvel-dkim-rotate",
             {"tick", "--domain", std::string(demo::kDemoDomain), "--master-key-file", c.path},
             {},
             refusal + "\n"},
            {reparent::test::kProgram,
             {"--domain", std::string(demo::kDemoDomain), "--to-tenant", std::string(demo::kDemoDestination), "--apply",
              "--confirm", std::string(demo::kDemoDomain)},
             {{"KORVEL_DNS_MASTER_KEY_FILE", c.path}},
             "KORVEL_DNS_MASTER_KEY_FILE=" + c.path + " could not be loaded: " + refusal +
                 "\nFix the file (or unset the variable if this host holds no keys).\n"},
        };
        for (const auto& r : runs) {
            testing::Environment env = r.env;
            env.emplace("NO_COLOR", "1");
            auto run = testing::run_program(r.program, r.args, {.env = env, .cwd = c.cwd});
            EXPECT_EQ(run.err, r.err) << r.program << " " << c.path;
            EXPECT_EQ(run.out, "") << r.program << " " << c.path;
            EXPECT_EQ(run.status, 2) << r.program << " " << c.path;
        }
    }
    EXPECT_EQ(store.dump(), before);
}

}  // namespace
}  // namespace korvel
