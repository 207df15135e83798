// korvel-dkim-rotate's command line: the usage text, the option rules and the
// order of the checks, all before anything is opened; and a refusal's text as
// the terminal shows it.
#include <gtest/gtest.h>


#include "tools/tests/dkim_rotate_support.h"

namespace korvel::dkim_rotate_test {
namespace {

const std::string kUsage =
    "usage:\n"
    "  korvel-dkim-rotate show --domain <name>\n"
    "  korvel-dkim-rotate tick --domain <name> --master-key-file <path>\n"
    "      [--lifetime-secs <n>] [--hold-secs <n>]\n"
    "\n"
    "show   prints every selector the domain publishes and which one signs.\n"
    "tick   advances the rotation by at most ONE step (defaults: 90-day\n"
    "       lifetime, 7200s holds).\n"
    "\n"
    "The three phases exist because a receiver must be able to resolve a\n"
    "selector BEFORE it signs and AFTER it stops. Rotation therefore publishes\n"
    "the incoming key, waits a hold, switches signing, waits another hold, and\n"
    "only then drops the outgoing key.\n";

TEST(DkimRotateCli, RefusesBadCommandLinesBeforeOpeningAnything) {
    // No store exists: a run that got past the checks would fail to open it.
    testing::ScopedEnv no_store("FDB_CLUSTER_FILE", "/nonexistent/korvel/fdb.cluster");
    char dir[] = "/tmp/korvel-dkim-cli-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string good_key = std::string(dir) + "/good.key";
    const std::string bad_key = std::string(dir) + "/bad.key";
    // Named as no path should be shown raw: an escape sequence and a backslash.
    const std::string odd_key = std::string(dir) + "/bad\x1b[2J\\.key";
    testing::write_key_file(good_key, "  " + kMasterHex + "\n");
    testing::write_key_file(bad_key, "zz\n");
    testing::write_key_file(odd_key, "zz\n");

    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string seconds = " must be a number of seconds, got ";
    const Case cases[] = {
        {{}, kUsage},
        {{"Show", "--domain", "a.example"}, kUsage},
        {{"list", "--domain", "a.example"}, kUsage},
        {{"--domain", "a.example", "show"}, kUsage},
        {{"--dry-run", "tick", "--domain", "a.example"}, kUsage},
        {{"show"}, "--domain is required\n" + kUsage},
        {{"show", "--domain"}, "--domain is required\n" + kUsage},
        {{"show", "--Domain", "a.example"}, "--domain is required\n" + kUsage},
        {{"tick", "--domain", "a.example"}, "tick needs --master-key-file (it may mint a key)\n" + kUsage},
        // A tick's command line reads one way: an option given last has no
        // value, and one given twice is refused.
        {{"tick", "--domain", "a.example", "--master-key-file"},
         "korvel-dkim-rotate tick needs a value after \"--master-key-file\"; nothing was written.\n" + kUsage},
        {{"tick", "--domain", "a.example", "--master-key-file", good_key, "--hold-secs", "--domain"},
         "korvel-dkim-rotate tick needs a value after \"--hold-secs\", not the option \"--domain\"; nothing was "
         "written.\n" + kUsage},
        // The domain is checked before the master key.
        {{"tick", "--master-key-file", bad_key}, "--domain is required\n" + kUsage},
        // A file that holds no key is named as every other that does not load.
        {{"tick", "--domain", "a.example", "--master-key-file", bad_key},
         "master key unavailable: " + bad_key + ": not hex: Invalid character 'z' at position 0\n"},
        {{"tick", "--domain", "a.example", "--master-key-file", odd_key},
         "master key unavailable: " + std::string(dir) +
             "/bad\\u{1b}[2J\\\\.key: not hex: Invalid character 'z' at position 0\n"},
        // The key file is loaded before the seconds are read.
        {{"tick", "--domain", "a.example", "--hold-secs", "2h", "--master-key-file", bad_key},
         "master key unavailable: " + bad_key + ": not hex: Invalid character 'z' at position 0\n"},
        {{"show", "--domain", "a.example", "--hold-secs", "2h"}, "--hold-secs" + seconds + "\"2h\"\n"},
        {{"tick", "--domain", "a.example", "--master-key-file", good_key, "--hold-secs", "2h"},
         "--hold-secs" + seconds + "\"2h\"\n"},
        {{"show", "--domain", "a.example", "--hold-secs", "x", "--lifetime-secs", "y"},
         "--lifetime-secs" + seconds + "\"y\"\n"},
        {{"show", "--domain", "a.example", "--lifetime-secs", "-1"}, "--lifetime-secs" + seconds + "\"-1\"\n"},
        {{"show", "--domain", "a.example", "--lifetime-secs", ""}, "--lifetime-secs" + seconds + "\"\"\n"},
        {{"show", "--domain", "a.example", "--lifetime-secs", "+"}, "--lifetime-secs" + seconds + "\"+\"\n"},
        {{"show", "--domain", "a.example", "--lifetime-secs", "++5"}, "--lifetime-secs" + seconds + "\"++5\"\n"},
        {{"show", "--domain", "a.example", "--lifetime-secs", " 5"}, "--lifetime-secs" + seconds + "\" 5\"\n"},
        {{"show", "--domain", "a.example", "--lifetime-secs", "18446744073709551616"},
         "--lifetime-secs" + seconds + "\"18446744073709551616\"\n"},
        {{"show", "--domain", "a.example", "--hold-secs", "1\t\"\\"}, "--hold-secs" + seconds + "\"1\\t\\\"\\\\\"\n"},
        // Only the first occurrence counts, and a value may look like an option.
        {{"show", "--domain", "a.example", "--hold-secs", "--hold-secs", "5"},
         "--hold-secs" + seconds + "\"--hold-secs\"\n"},
    };
    for (const Case& c : cases) {
        auto run = testing::run_program(kProgram, c.args);
        EXPECT_EQ(run.status, 2) << ::testing::PrintToString(c.args);
        EXPECT_EQ(run.err, c.err) << ::testing::PrintToString(c.args);
        EXPECT_EQ(run.out, "") << ::testing::PrintToString(c.args);
    }

    auto missing = testing::run_program(
        kProgram, {"tick", "--domain", "a.example", "--master-key-file", std::string(dir) + "/missing.key"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_TRUE(missing.err.starts_with("master key unavailable: " + std::string(dir) + "/missing.key: "))
        << missing.err;

    std::remove(good_key.c_str());
    std::remove(bad_key.c_str());
    std::remove(odd_key.c_str());
    rmdir(dir);
}

TEST(DkimRotateCli, AcceptsWhatTheOptionRulesAllow) {
    Deployment d;
    const std::uint64_t created = wall_secs();
    d.keys({sealed_key("zd1", "active", created, created)});
    const std::string listing = "mail.example: 1 selector(s) published\n" + listing_line(d.stored_keys()[0]);
    struct Case {
        std::vector<std::string> args;
    };
    const Case cases[] = {
        // show never opens the key file.
        {{"show", "--domain", "mail.example", "--master-key-file", d.store.dir() + "/missing.key"}},
        {{"show", "--hold-secs", "+90", "--domain", "mail.example", "--lifetime-secs", "18446744073709551615"}},
        {{"show", "--domain", "mail.example", "--lifetime-secs"}},
        {{"show", "--domain", "Mail.EXAMPLE"}},
        {{"show", "extra", "--domain", "mail.example", "--verbose"}},
    };
    for (const Case& c : cases) {
        auto run = d.run(c.args);
        EXPECT_EQ(run.status, 0) << ::testing::PrintToString(c.args) << run.err;
        EXPECT_EQ(run.out, listing) << ::testing::PrintToString(c.args);
        EXPECT_EQ(run.err, "") << ::testing::PrintToString(c.args);
    }

    // Seconds given as "+N", and no lifetime option: the default 90 days
    // apply from the key's creation.
    auto held = d.tick({"--hold-secs", "+90"});
    EXPECT_EQ(held.status, 0) << held.err;
    EXPECT_EQ(held.out,
              "no step: selector zd1 within lifetime until " + std::to_string(created + 7776000) + "\n" + listing);

    // Only ASCII letters are lower-cased; spaces stay part of the name, and
    // one at its start shows.
    auto spaced = d.run({"show", "--domain", " Mail.example"});
    EXPECT_EQ(spaced.status, 1);
    EXPECT_EQ(spaced.err, "\\u{20}mail.example is not a domain this platform knows\n");
    auto accented = d.run({"show", "--domain", "MAÏL.example"});
    EXPECT_EQ(accented.status, 1);
    EXPECT_EQ(accented.err, "maÏl.example is not a domain this platform knows\n");
}

// The reader's message about a key record names what it found in its own
// escapes: a refused tick prints it as `show` does, each backslash once.
TEST(DkimRotateCli, ARefusedTickPrintsTheRecordReadersMessageAsShowDoes) {
    Deployment d;
    const std::string record = "{\"v\":2,\"keys\":[{\"selector\":\"a\tb\"}]}";
    d.store.put(dkim_key(), record);
    const std::string message =
        "stored zone-key record is not readable: control character (\\u0000-\\u001F) found while parsing a string "
        "at line 1 column 30";
    auto show = d.show();
    EXPECT_EQ(show.err, "could not read the key record: " + message + "\n");
    EXPECT_EQ(show.out, "");
    EXPECT_EQ(show.status, 1);
    auto tick = d.tick();
    EXPECT_EQ(tick.err, "rotation refused: " + message + "\n");
    EXPECT_EQ(tick.out, "");
    EXPECT_EQ(tick.status, 1);
    EXPECT_EQ(d.record(), record);
}

TEST(DkimRotateCli, AnArgumentThatIsNotUtf8EndsTheRun) {
    auto run = testing::run_program(kProgram, {"show", "--domain", "bad\xff.example"});
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace korvel::dkim_rotate_test
