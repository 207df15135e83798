#include "admin/masterkey.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "dns/test_support.h"
#include "testing/key_file.h"

namespace korvel::admin {
namespace {

using test_support::hex;
using test_support::unhex;

constexpr const char* kDigits = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// A temporary folder, removed with its files.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/korvel-masterkey-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    const std::string& path() const { return dir_; }

    std::string write(const std::string& name, const std::string& content, mode_t mode = 0600) const {
        return testing::write_key_file(dir_ + "/" + name, content, mode);
    }

private:
    std::string dir_;
};

MasterKey key_of(std::string_view hex_text) {
    auto key = MasterKey::from_hex(hex_text);
    EXPECT_TRUE(key) << key.error().display();
    return std::move(*key);
}

TEST(MasterKeyFile, LoadsOrExplainsWhyNot) {
    std::string digits = kDigits;
    std::string upper = digits;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    std::string with_space = digits;
    with_space[10] = ' ';
    std::string with_g = "g" + digits.substr(1);
    std::string with_e_acute = digits.substr(0, 2) + "\xc3\xa9" + digits.substr(4);
    struct Case {
        const char* what;
        std::string content;
        const char* error;  // the cause after the path; nullptr: loads to the key of kDigits
    };
    const Case cases[] = {
        {"bare digits", digits, nullptr},
        {"trailing newline", digits + "\n", nullptr},
        {"spaces and tabs around", " \t" + digits + "\t \r\n", nullptr},
        {"upper case", upper, nullptr},
        {"unicode white space around", "\xc2\xa0" + digits + "\xe3\x80\x80", nullptr},
        {"63 digits", digits.substr(0, 63), "not hex: Odd number of digits"},
        {"62 digits", digits.substr(0, 62), "need 32 bytes (64 hex chars), got 31"},
        {"66 digits", digits + "ab", "need 32 bytes (64 hex chars), got 33"},
        {"empty", "", "need 32 bytes (64 hex chars), got 0"},
        {"white space only", " \n\t ", "need 32 bytes (64 hex chars), got 0"},
        {"space in place of a digit", with_space, "not hex: Invalid character ' ' at position 10"},
        {"space added between digits", digits.substr(0, 20) + " " + digits.substr(20), "not hex: Odd number of digits"},
        {"position counts in the trimmed text", "   " + with_g, "not hex: Invalid character 'g' at position 0"},
        {"tab inside", digits.substr(0, 31) + "\t" + digits.substr(32),
         "not hex: Invalid character '\\t' at position 31"},
        {"non-ASCII character", with_e_acute, "not hex: Invalid character '\xc3\xa9' at position 2"},
        {"invalid character wins over length", "0g", "not hex: Invalid character 'g' at position 1"},
    };
    TempDir dir;
    MasterKey reference = key_of(kDigits);
    auto sealed = reference.seal("aad", "secret");
    ASSERT_TRUE(sealed);
    for (const auto& c : cases) {
        const std::string path = dir.write("key", c.content);
        auto key = MasterKey::from_file(path);
        if (c.error == nullptr) {
            ASSERT_TRUE(key) << c.what << ": " << key.error().display();
            auto opened = key->open("aad", *sealed);
            ASSERT_TRUE(opened) << c.what;
            EXPECT_EQ(opened->view(), "secret") << c.what;
        } else {
            ASSERT_FALSE(key) << c.what;
            EXPECT_EQ(key.error().kind(), KeyError::Kind::Unavailable) << c.what;
            // The file's refusal is the text's, after the path.
            EXPECT_EQ(key.error().display(), "master key unavailable: " + path + ": " + c.error) << c.what;
            auto from_text = MasterKey::from_hex(c.content);
            ASSERT_FALSE(from_text) << c.what;
            EXPECT_EQ(from_text.error().display(), std::string("master key unavailable: ") + c.error) << c.what;
        }
    }
}

TEST(MasterKeyFile, UnreadableFilesNameThePathAndTheCause) {
    TempDir dir;
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string socket_path = dir.path() + "/socket";
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string large = dir.path() + "/large";
    ASSERT_EQ(truncate(dir.write("large", "").c_str(), 2 << 20), 0);
    const std::string link = dir.path() + "/link-to-fifo";
    ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {dir.path() + "/missing", "master key unavailable: " + dir.path() + "/missing: No such file or directory"},
        // Nothing but a regular file is read, and none of these is waited on.
        {dir.path(), "master key unavailable: " + dir.path() + ": is a directory, not a regular file"},
        {fifo, "master key unavailable: " + fifo + ": is a FIFO, not a regular file"},
        {link, "master key unavailable: " + link + ": is a FIFO, not a regular file"},
        {socket_path, "master key unavailable: " + socket_path + ": is a socket, not a regular file"},
        {"/dev/zero", "master key unavailable: /dev/zero: is a character device, not a regular file"},
        {"/dev/null", "master key unavailable: /dev/null: is a character device, not a regular file"},
        {large, "master key unavailable: " + large + ": file is too large to hold a master key"},
        {dir.write("latin1", std::string(kDigits) + "\xe9"),
         "master key unavailable: " + dir.path() + "/latin1: stream did not contain valid UTF-8"},
        // The path is shown as a report shows stored text: nothing of it
        // reaches the terminal raw, and a look-alike is told apart.
        {dir.path() + "/missing\u034f\n",
         "master key unavailable: " + dir.path() + R"(/missing\u{34f}\n: No such file or directory)"},
        {dir.write("latin1\u3000\\\x1b", std::string(kDigits) + "\xe9"),
         "master key unavailable: " + dir.path() + R"(/latin1\u{3000}\\\u{1b}: stream did not contain valid UTF-8)"},
    };
    for (const auto& c : cases) {
        auto key = MasterKey::from_file(c.path);
        ASSERT_FALSE(key) << c.path;
        EXPECT_EQ(key.error().display(), c.error);
    }
    close(listener);
}

TEST(MasterKeyFile, AFileOthersCanChangeOrReadIsRefusedBeforeItIsRead) {
    struct Case {
        mode_t mode;
        bool loads;
    };
    const Case cases[] = {
        {0600, true},
        {0640, true},
        {0400, true},
        // Others may read it, the group or others may change it.
        {0666, false},
        {0644, false},
        {0620, false},
        {0602, false},
        {0604, false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path = testing::write_key_file(dir.path() + "/key", std::string(kDigits) + "\n", c.mode);
        auto key = MasterKey::from_file(path);
        ASSERT_EQ(key.has_value(), c.loads) << std::oct << c.mode;
        if (c.loads) continue;
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
        EXPECT_EQ(key.error().display(), "master key unavailable: " + path + ": mode " + mode +
                                             " is too open: no one but the owner may write a master key file, and "
                                             "no one outside its group may read it")
            << mode;
        // Refused before its text is looked at: a file that is no key gets the same refusal.
        testing::write_key_file(path, "\xff not a key", c.mode);
        auto not_a_key = MasterKey::from_file(path);
        ASSERT_FALSE(not_a_key);
        EXPECT_EQ(not_a_key.error().display(), key.error().display());
    }
}

// The working directory changed for as long as it lives, then put back.
class InDirectory {
public:
    explicit InDirectory(const std::string& dir) : back_(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {
        if (back_ < 0 || chdir(dir.c_str()) != 0) ADD_FAILURE() << "cannot enter " << dir;
    }
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;
    ~InDirectory() {
        if (fchdir(back_) != 0) ADD_FAILURE() << "cannot go back to the working directory";
        close(back_);
    }

private:
    int back_;
};

// Where a key file lies decides whether it loads: every directory on the way
// (the working directory's too, for a relative path) must be out of other
// accounts' reach, links are followed as the system follows them, and the
// file's access ACL may name no other account. None of these needs a second
// account: the names in the ACLs are only names.
TEST(MasterKeyFile, ItsPlaceMustKeepOtherAccountsOut) {
    TempDir dir;
    const std::string& d = dir.path();
    const std::string key = std::string(kDigits) + "\n";
    auto directory = [&d, &key](const std::string& name, mode_t mode) {
        const std::string path = d + "/" + name;
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;  // whatever the umask
        testing::write_key_file(path + "/master.key", key);
        return path;
    };
    auto link = [&d](const std::string& name, const std::string& target) {
        EXPECT_EQ(symlink(target.c_str(), (d + "/" + name).c_str()), 0) << name;
        return d + "/" + name;
    };
    dir.write("master.key", key);
    const std::string sticky = directory("sticky", 01777);
    const std::string group_open = directory("group-open", 0770);
    const std::string open_sticky = directory("open-sticky", 01757);
    const std::string keys = directory("keys", 0700);
    const std::string escaping = directory("open\x1b\u202e", 0770);
    link("link.key", "master.key");
    link("link-to-link.key", "link.key");
    link("keys-link", keys);
    link("loop.key", "loop.key");
    link("dangling.key", "absent.key");
    testing::set_access_acl(dir.write("acl-minimal.key", key), "u::rw,g::r,o::-");
    testing::set_access_acl(dir.write("acl-masked.key", key), "u::rw,u:65534:-,g::-,m::-,o::-");
    testing::set_access_acl(dir.write("acl-both.key", key), "u::rw,u:65534:r,g::-,g:65534:r,m::r,o::-");
    // Files this process holds open, named through /proc: a key in memory
    // (its link reads "/memfd:master-key (deleted)") and a pipe.
    const int held_key = memfd_create("master-key", MFD_CLOEXEC);
    ASSERT_GE(held_key, 0);
    ASSERT_EQ(fchmod(held_key, 0600), 0);
    ASSERT_EQ(write(held_key, key.data(), key.size()), static_cast<ssize_t>(key.size()));
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(held_key);
    const std::string pipe_by_descriptor = "/proc/self/fd/" + std::to_string(pipe_ends[0]);

    auto refused = [](const std::string& path, const std::string& cause) {
        return "master key unavailable: " + path + ": " + cause;
    };
    const std::string writable =
        " can be written by other accounts, which could replace the key; take their write "
        "access away (chmod go-w) or keep the key in another directory";
    const std::string named_entries =
        ": no one but the owner may write a master key file, and no one outside its group may read it; remove "
        "those entries (setfacl -b)";
    struct Case {
        std::string path;
        std::string cwd;    // empty: the test's own
        std::string error;  // empty: the key loads
    };
    const Case cases[] = {
        // Only an entry's owner may replace it in a sticky directory (as /tmp).
        {sticky + "/master.key", "", ""},
        {open_sticky + "/master.key", "", ""},
        {group_open + "/master.key", "",
         refused(group_open + "/master.key", "directory " + group_open + " (mode 0770)" + writable)},
        {keys + "/../keys/./master.key", "", ""},
        {d + "/link.key", "", ""},
        {d + "/link-to-link.key", "", ""},
        {d + "/keys-link/master.key", "", ""},
        {d + "/keys-link/../master.key", "", ""},
        {"master.key", keys, ""},
        {"../master.key", keys, ""},
        {"master.key", group_open, refused("master.key", "directory " + group_open + " (mode 0770)" + writable)},
        // The directory is shown as the path is: nothing of it reaches the terminal raw.
        {escaping + "/master.key", "",
         refused(d + R"(/open\u{1b}\u{202e}/master.key)",
                 "directory " + d + R"(/open\u{1b}\u{202e} (mode 0770))" + writable)},
        // A link of /proc leads to what is open, whatever its text says.
        {by_descriptor, "", ""},
        {pipe_by_descriptor, "", refused(pipe_by_descriptor, "is a FIFO, not a regular file")},
        // What the system itself refuses, it refuses in its own words.
        {d + "/loop.key", "", refused(d + "/loop.key", "Too many levels of symbolic links")},
        {d + "/dangling.key", "", refused(d + "/dangling.key", "No such file or directory")},
        {d + "/master.key/", "", refused(d + "/master.key/", "Not a directory")},
        {d + "/master.key/x", "", refused(d + "/master.key/x", "Not a directory")},
        {keys + "/", "", refused(keys + "/", "is a directory, not a regular file")},
        {"", "", refused("", "No such file or directory")},
        // An ACL with only the entries the mode shows names no one else.
        {d + "/acl-minimal.key", "", ""},
        // A named entry is refused even while the mask leaves it nothing.
        {d + "/acl-masked.key", "",
         refused(d + "/acl-masked.key", "its access ACL lets other accounts in (user 65534)" + named_entries)},
        {d + "/acl-both.key", "",
         refused(d + "/acl-both.key",
                 "its access ACL lets other accounts in (user 65534, group 65534)" + named_entries)},
    };
    for (const Case& c : cases) {
        std::optional<InDirectory> in;
        if (!c.cwd.empty()) in.emplace(c.cwd);
        auto loaded = MasterKey::from_file(c.path);
        EXPECT_EQ(loaded ? std::string() : loaded.error().display(), c.error) << c.path << " in " << c.cwd;
    }
    close(held_key);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
}

// What MasterKey::from_file makes of each path when this process runs with
// the effective user and group `uid` (a child process switches to them):
// "loads", or the refusal's display text.
std::vector<std::string> loads_as(uid_t uid, const std::vector<std::string>& paths) {
    int out[2];
    if (pipe(out) != 0) return {"no pipe"};
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        if (setegid(uid) != 0 || seteuid(uid) != 0) _exit(3);
        std::string report;
        for (const std::string& path : paths) {
            auto key = MasterKey::from_file(path);
            report += (key ? std::string("loads") : key.error().display()) + "\n";
        }
        _exit(write(out[1], report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 4);
    }
    close(out[1]);
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"child failed: " + std::to_string(status)};
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = report.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(report.substr(at, end - at));
    return lines;
}

// Whoever owns a key file can read it and swap it between runs, whatever
// its mode: only root and the user running the program may own one.
TEST(MasterKeyFile, AFileAnotherAccountOwnsIsRefusedBeforeItIsRead) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another account (chown)";
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);  // the child below runs as nobody
    const std::string key = std::string(kDigits) + "\n";
    const std::string nobodys = dir.write("nobodys", key);
    testing::give_key_file_to(nobodys, testing::kNobody);
    const std::string nobodys_open = dir.write("nobodys-open", key, 0666);
    testing::give_key_file_to(nobodys_open, testing::kNobody);
    const std::string nobodys_no_key = dir.write("nobodys-no-key", "\xff not a key");
    testing::give_key_file_to(nobodys_no_key, testing::kNobody);
    // Group-readable, of the group nobody runs with below.
    const std::string roots = dir.write("roots", key, 0640);
    ASSERT_EQ(chown(roots.c_str(), 0, testing::kNobody), 0);
    const std::string daemons = dir.write("daemons", key, 0640);
    ASSERT_EQ(chown(daemons.c_str(), 1, testing::kNobody), 0);

    auto owned_by = [](const std::string& path, uid_t owner, uid_t user) {
        return "master key unavailable: " + path + ": owned by uid " + std::to_string(owner) +
               ", neither root nor the user running this program (uid " + std::to_string(user) +
               "): whoever owns a master key file can read it and swap the key";
    };
    // As root. The owner is looked at before the mode, and before a byte is read.
    struct Case {
        std::string path;
        std::string error;  // empty: the key loads
    };
    const Case as_root[] = {
        {nobodys, owned_by(nobodys, testing::kNobody, 0)},
        {nobodys_open, owned_by(nobodys_open, testing::kNobody, 0)},
        {nobodys_no_key, owned_by(nobodys_no_key, testing::kNobody, 0)},
        {daemons, owned_by(daemons, 1, 0)},
        {roots, ""},
    };
    for (const Case& c : as_root) {
        auto loaded = MasterKey::from_file(c.path);
        EXPECT_EQ(loaded ? std::string() : loaded.error().display(), c.error) << c.path;
    }
    // As nobody: its own file and root's load, another account's does not.
    EXPECT_EQ(loads_as(testing::kNobody, {nobodys, roots, daemons}),
              (std::vector<std::string>{"loads", "loads", owned_by(daemons, 1, testing::kNobody)}));
}

// A link or a directory on the way to the key is in the hands of whoever
// owns it: only root's and those of the user running the program are
// trusted, whoever that user is.
TEST(MasterKeyFile, LinksAndDirectoriesAnotherAccountOwnsAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a link or a directory to another account (chown)";
    TempDir dir;
    const std::string& d = dir.path();
    ASSERT_EQ(chmod(d.c_str(), 0711), 0);  // the child below runs as nobody
    const std::string key = std::string(kDigits) + "\n";
    // Group-readable, of the group nobody runs with below.
    const std::string roots = dir.write("roots", key, 0640);
    ASSERT_EQ(chown(roots.c_str(), 0, testing::kNobody), 0);
    const std::string nobodys_dir = d + "/nobodys-dir";
    ASSERT_EQ(mkdir(nobodys_dir.c_str(), 0700), 0);
    testing::give_key_file_to(nobodys_dir, testing::kNobody);
    const std::string in_nobodys_dir = testing::write_key_file(nobodys_dir + "/key", key);
    testing::give_key_file_to(in_nobodys_dir, testing::kNobody);
    auto link_of = [&d](const std::string& name, uid_t owner) {
        const std::string link = d + "/" + name;
        EXPECT_EQ(symlink("roots", link.c_str()), 0) << link;
        EXPECT_EQ(lchown(link.c_str(), owner, owner), 0) << link;
        return link;
    };
    const std::string roots_link = link_of("roots-link", 0);
    const std::string nobodys_link = link_of("nobodys-link", testing::kNobody);
    const std::string daemons_link = link_of("daemons-link", 1);

    auto neither = [](uid_t user) {
        return ", neither root nor the user running this program (uid " + std::to_string(user) + "): ";
    };
    auto foreign_link = [&neither](const std::string& link, uid_t owner, uid_t user) {
        return "master key unavailable: " + link + ": symbolic link " + link + " is owned by uid " +
               std::to_string(owner) + neither(user) +
               "its owner could point it at another key; name the key file by a path without this link";
    };
    const std::string nobodys_dir_as_root =
        "master key unavailable: " + in_nobodys_dir + ": directory " + nobodys_dir + " is owned by uid 65534" +
        neither(0) + "its owner could replace the key; keep the key in directories that only root or this user own";
    const std::vector<std::string> paths = {roots_link, nobodys_link, daemons_link, in_nobodys_dir};
    // As root, then as nobody.
    EXPECT_EQ(loads_as(0, paths), (std::vector<std::string>{"loads", foreign_link(nobodys_link, testing::kNobody, 0),
                                                            foreign_link(daemons_link, 1, 0), nobodys_dir_as_root}));
    EXPECT_EQ(loads_as(testing::kNobody, paths),
              (std::vector<std::string>{"loads", "loads", foreign_link(daemons_link, 1, testing::kNobody), "loads"}));
}

TEST(Seal, OpensTheRfc8439AeadVector) {
    // RFC 8439 section 2.8.2: key 80..9f, the sunscreen plaintext.
    MasterKey key = key_of("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    std::string blob = unhex(
        "070000004041424344454647"
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e"
        "060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576"
        "d26586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691");
    auto plain = key.open(unhex("50515253c0c1c2c3c4c5c6c7"), blob);
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_EQ(plain->view(),
              "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
              "sunscreen would be it.");
}

TEST(Seal, RoundTripsWithAFreshNonceEachTime) {
    MasterKey key = key_of(kDigits);
    std::string aad = dnskeys::aad_for("t1", "example.com", "ksk");
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
        std::string plain(n, 'p');
        auto a = key.seal(aad, plain);
        auto b = key.seal(aad, plain);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->size(), n + 28);
        EXPECT_NE(a->substr(0, 12), b->substr(0, 12)) << n;
        // Ciphertext and tag together: a short ciphertext alone repeats by
        // chance (one byte in 256 runs), the 16-byte tag does not.
        EXPECT_NE(a->substr(12), b->substr(12)) << n;
        auto opened = key.open(aad, *a);
        ASSERT_TRUE(opened) << n;
        EXPECT_EQ(opened->view(), plain);
    }
}

TEST(Seal, BlobsDoNotOpenOutsideTheirSlot) {
    MasterKey key = key_of(kDigits);
    MasterKey other = key_of(std::string(64, 'f'));
    auto blob = key.seal(dnskeys::aad_for("tenantA", "example.com", "ksk"), "pkcs8 document");
    ASSERT_TRUE(blob);
    struct Case {
        const char* what;
        const MasterKey& key;
        std::string aad;
    };
    const Case cases[] = {
        {"other tenant", key, dnskeys::aad_for("tenantB", "example.com", "ksk")},
        {"other zone", key, dnskeys::aad_for("tenantA", "example.org", "ksk")},
        {"other role", key, dnskeys::aad_for("tenantA", "example.com", "zsk")},
        {"DKIM slot of the same values", key, dkimkeys::aad_for("tenantA", "example.com", "ksk")},
        {"other master key", other, dnskeys::aad_for("tenantA", "example.com", "ksk")},
    };
    for (const auto& c : cases) {
        auto opened = c.key.open(c.aad, *blob);
        ASSERT_FALSE(opened) << c.what;
        EXPECT_EQ(opened.error().display(),
                  "stored zone key did not decrypt (AEAD open failed (wrong master key, or a ciphertext moved "
                  "between slots)); REFUSING to regenerate \u2014 check KORVEL_DNS_MASTER_KEY_FILE before anything "
                  "else")
            << c.what;
    }
    // Any flipped bit, in nonce, ciphertext or tag, is caught.
    std::string aad = dnskeys::aad_for("tenantA", "example.com", "ksk");
    for (std::size_t i = 0; i < blob->size(); ++i) {
        std::string damaged = *blob;
        damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
        EXPECT_FALSE(key.open(aad, damaged)) << i;
    }
}

TEST(Seal, ShortBlobsGiveTheirTexts) {
    MasterKey key = key_of(kDigits);
    for (std::size_t n = 0; n < 28; ++n) {
        auto opened = key.open("", std::string(n, '\0'));
        ASSERT_FALSE(opened) << n;
        EXPECT_EQ(opened.error().kind(), KeyError::Kind::Decrypt);
        EXPECT_EQ(opened.error().text(),
                  n < 12 ? "too short" : "AEAD open failed (wrong master key, or a ciphertext moved between slots)")
            << n;
    }
}

TEST(Seal, AssociatedDataLayout) {
    EXPECT_EQ(dnskeys::aad_for("t1", "example.com", "ksk"), std::string("dnssec-zonekey\0t1\0example.com\0ksk", 33));
    EXPECT_EQ(dkimkeys::aad_for("t1", "example.com", "zd1"), std::string("dkim-signingkey\0t1\0example.com\0zd1", 34));
    EXPECT_EQ(dnskeys::aad_for("", "", ""), std::string("dnssec-zonekey\0\0\0", 17));
    EXPECT_EQ(dkimkeys::aad_for("", "", ""), std::string("dkim-signingkey\0\0\0", 18));
    // Used exactly as given: no trimming or case change.
    EXPECT_EQ(dnskeys::aad_for(" T ", "Ex.COM", "KSK"), std::string("dnssec-zonekey\0 T \0Ex.COM\0KSK", 29));
}

TEST(KeyErrorForms, DisplayAndDebug) {
    struct Case {
        KeyError error;
        const char* display;
        const char* debug;
    };
    const Case cases[] = {
        {KeyError::unavailable("x"), "master key unavailable: x", "Unavailable(\"x\")"},
        {KeyError::decrypt("too short"),
         "stored zone key did not decrypt (too short); REFUSING to regenerate \u2014 check KORVEL_DNS_MASTER_KEY_FILE "
         "before anything else",
         "Decrypt(\"too short\")"},
        {KeyError::unreadable("say \"hi\""), "stored zone-key record is not readable: say \"hi\"",
         "Unreadable(\"say \\\"hi\\\"\")"},
        {KeyError::storage("a\nb"), "zone-key storage failed: a\nb", "Storage(\"a\\nb\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

}  // namespace
}  // namespace korvel::admin
