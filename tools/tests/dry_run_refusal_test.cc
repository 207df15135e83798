// A dry run asked of a command that writes and has none, end to end: every
// such command of korvel-cell-ops, korvel-invite and korvel-dkim-rotate
// refuses "--dry-run" and "-n" wherever they stand, before any other check and
// before anything is opened, and the store keeps every byte; the commands
// that only read go on ignoring both, and look-alike arguments stay ignored.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "demo/deployment.h"
#include "tools/cellops/test_support.h"
#include "tools/tests/dkim_rotate_support.h"
#include "tools/tests/invite_support.h"

namespace korvel {
namespace {

const std::string kCellOps = "korvel-cell-ops";
const std::string kInvite = "korvel-invite";
const std::string kDkimRotate = "korvel-dkim-rotate";

// The two arguments that ask for a dry run. A row of a table puts the one
// under test where it says kFlag, and its store's master key file where it
// says kKeyFile.
const std::vector<std::string> kFlags = {"--dry-run", "-n"};
const std::string kFlag = "<flag>";
const std::string kKeyFile = "<key-file>";

// The invite seeded in the store, by its code and its short id.
const std::string kCode = "abcdefgh-jkmnpqrs-tuvwxyz2-3456789a";
const std::string kInviteId = admin::invite::invite_id(admin::invite::code_hash(kCode));

std::string refusal(const std::string& program, const std::string& subcommand, const std::string& flag) {
    return program + " " + subcommand + " has no dry run: " + flag + " is refused and nothing was written.\n";
}

// Runs a built program of the suite on cell eu-1, as cellops::test::run does,
// with `env` on top.
testing::ProgramRun run(const std::string& program, const std::vector<std::string>& args, cellops::test::Env env = {}) {
    env.emplace("NO_COLOR", "1");
    env.emplace("KORVEL_CELL_ID", cellops::test::kLocal);
    env.emplace("KORVEL_CELL_SERVING_STALENESS_SECS", std::nullopt);
    env.emplace("KORVEL_ENGINE_FAULTS", std::nullopt);
    return testing::run_program(std::string(KORVEL_TOOLS_DIR) + "/" + program, args,
                                {.env = std::move(env), .kill_after = std::chrono::seconds(60)});
}

std::vector<std::string> filled(std::vector<std::string> args, const std::string& flag, const std::string& key_file) {
    for (std::string& a : args) {
        if (a == kFlag) a = flag;
        if (a == kKeyFile) a = key_file;
    }
    return args;
}

// mail.example under tenant t-mail with the master key file and a signing
// DKIM key past its lifetime (a tick mints the next), cells eu-1 and eu-2
// with mail.example bound to eu-1, a lapsed write-pause of mail.example that
// is still stored, and one invite of mail.example: every writing command
// below changes what is stored.
struct Seeded : dkim_rotate_test::Deployment {
    Seeded() {
        const std::uint64_t long_ago = dkim_rotate_test::wall_secs() - 100 * 86400;
        keys({dkim_rotate_test::sealed_key("zd1", "active", long_ago, long_ago)});
        demo::Seed seed;
        seed.tenant(dkim_rotate_test::kTenant, "mail");
        EXPECT_TRUE(seed.write(*store.db()));
        cellops::test::put_cell(store, {.id = "eu-1"});
        cellops::test::put_cell(store, {.id = "eu-2"});
        cellops::test::put_binding(store, "mail.example", "eu-1", 1);
        cellops::test::put_pause(store, "mail.example", 5, "cutover");
        admin::InviteRecord invite;
        invite.id = kInviteId;
        invite.tenant_id = dkim_rotate_test::kTenant;
        invite.domain = "mail.example";
        invite.max_uses = 1;
        store.put(invite_test::invite_key(kCode), json::encode(invite));
    }
};

// Each run on a store of its own, which the command would change without
// the flag.
TEST(DryRunRefusal, EveryWritingCommandRefusesBothFlagsAndWritesNothing) {
    struct Case {
        std::string program;
        std::vector<std::string> args;  // valid, and a write, without the flag
    };
    const Case cases[] = {
        {kCellOps, {"put", "--cell", "eu-3", "--status", "draining", kFlag}},
        {kCellOps, {"put", kFlag, "--cell", "eu-2", "--capacity", "5", "--yes"}},
        {kCellOps, {"put", "--cell", "eu-3", "--smtp", kFlag}},  // as another option's value
        {kCellOps, {"bind", "--domain", "mail.example", "--cell", "eu-2", "--yes", kFlag}},
        {kCellOps, {"unbind", kFlag, "--domain", "mail.example", "--yes"}},
        {kCellOps, {"pause", "--domain", "b.example", "--secs", "30", "--reason", kFlag, "--yes"}},
        {kCellOps, {"resume", "--domain", "mail.example", kFlag}},
        {kDkimRotate, {"tick", "--domain", "mail.example", "--master-key-file", kKeyFile, kFlag}},
        {kDkimRotate, {"tick", kFlag, "--hold-secs", "60", "--domain", "mail.example", "--master-key-file", kKeyFile}},
        {kInvite, {"new", "--domain", "mail.example", kFlag}},
        {kInvite, {"new", "--domain", "mail.example", "--note", kFlag, "--uses", "3"}},
        {kInvite, {"revoke", "--code", kCode, "--yes", kFlag}},
        {kInvite, {"revoke", kFlag, "--id", kInviteId, "--yes"}},
    };
    for (const Case& c : cases) {
        for (const std::string& flag : kFlags) {
            Seeded d;
            const std::vector<std::string> args = filled(c.args, flag, d.key_file);
            const std::string trace = c.program + " " + ::testing::PrintToString(args);
            const auto before = d.store.dump();
            const auto refused = run(c.program, args);
            EXPECT_EQ(refused.err, refusal(c.program, args[0], flag)) << trace;
            EXPECT_EQ(refused.out, "") << trace;
            EXPECT_EQ(refused.status, 2) << trace;
            EXPECT_TRUE(d.store.dump() == before) << trace << ": the store changed";
        }
    }
}

// The refusal comes before every other check of the subcommand: no --yes
// notice, usage text, bad value, missing cell id or master key file is shown
// to an operator who asked for a dry run; the first flag given is named.
TEST(DryRunRefusal, ComesBeforeEveryOtherCheck) {
    Seeded d;
    const std::string missing_key = d.store.dir() + "/missing.key";
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string flag;  // the one named
        cellops::test::Env env = {};
    };
    const Case cases[] = {
        {kCellOps, {"bind", "--domain", "mail.example", "--cell", "eu-2", "-n"}, "-n"},
        {kCellOps, {"unbind", "--domain", "mail.example", "--dry-run"}, "--dry-run"},
        {kCellOps, {"pause", "--domain", "b.example", "--dry-run"}, "--dry-run"},
        {kCellOps, {"pause", "--domain", "b.example", "--secs", "301", "--reason", "r", "--yes", "-n"}, "-n"},
        {kCellOps, {"put", "--dry-run"}, "--dry-run"},
        {kCellOps, {"put", "--cell", "eu-3", "--capacity", "lots", "-n", "--dry-run"}, "-n"},
        {kCellOps,
         {"resume", "--domain", "mail.example", "--dry-run", "-n"},
         "--dry-run",
         {{"KORVEL_CELL_ID", std::nullopt}}},
        {kCellOps, {"resume", "--domain", "b\xff.example", "-n"}, "-n"},
        {kDkimRotate, {"tick", "-n"}, "-n"},
        {kDkimRotate, {"tick", "--domain", "mail.example", "--master-key-file", missing_key, "--dry-run"}, "--dry-run"},
        {kDkimRotate,
         {"tick", "--domain", "mail.example", "--master-key-file", d.key_file, "--hold-secs", "2h", "-n"},
         "-n"},
        {kInvite, {"new", "-n"}, "-n"},
        {kInvite, {"new", "--domain", "mail.example", "--uses", "0", "--dry-run"}, "--dry-run"},
        {kInvite, {"revoke", "--code", kCode, "-n"}, "-n"},
        {kInvite, {"revoke", "--code", kCode, "--id", kInviteId, "--dry-run", "--yes"}, "--dry-run"},
    };
    const auto before = d.store.dump();
    for (const Case& c : cases) {
        const std::string trace = c.program + " " + ::testing::PrintToString(c.args);
        const auto refused = run(c.program, c.args, c.env);
        EXPECT_EQ(refused.err, refusal(c.program, c.args[0], c.flag)) << trace;
        EXPECT_EQ(refused.out, "") << trace;
        EXPECT_EQ(refused.status, 2) << trace;
    }
    EXPECT_TRUE(d.store.dump() == before);
}

// A command that only reads prints exactly what it prints without the flags.
TEST(DryRunRefusal, ReadingCommandsIgnoreBothFlags) {
    Seeded d;
    struct Case {
        std::string program;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {kCellOps, {"list"}},
        {kCellOps, {"show", "--cell", "eu-2"}},
        {kCellOps, {"route", "--domain", "mail.example"}},
        {kCellOps, {"audit", "--domains", "mail.example"}},
        {kCellOps, {"pauses"}},
        {kDkimRotate, {"show", "--domain", "mail.example"}},
        {kInvite, {"list"}},
        {kInvite, {"show", "--code", kCode}},
        {kInvite, {"reserved"}},
    };
    const auto before = d.store.dump();
    for (const Case& c : cases) {
        const auto plain = run(c.program, c.args);
        EXPECT_EQ(plain.status, 0) << c.program << " " << c.args[0] << ": " << plain.err;
        for (const std::string& flag : kFlags) {
            std::vector<std::string> args = c.args;
            args.insert(args.begin() + 1, flag);
            const std::string trace = c.program + " " + ::testing::PrintToString(args);
            const auto flagged = run(c.program, args);
            EXPECT_EQ(flagged.out, plain.out) << trace;
            EXPECT_EQ(flagged.err, plain.err) << trace;
            EXPECT_EQ(flagged.status, plain.status) << trace;
        }
    }
    EXPECT_TRUE(d.store.dump() == before);
}

// Only the two exact arguments are refused: one that merely looks like them
// is ignored as every other unknown argument, and the command writes.
TEST(DryRunRefusal, LookAlikeArgumentsAreIgnoredAndTheCommandWrites) {
    Seeded d;
    struct Case {
        std::string program;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {kCellOps, {"put", "--cell", "eu-3", "--dry-run=yes"}},
        {kCellOps, {"resume", "--domain", "mail.example", "-N", "--DRY-RUN"}},
        {kDkimRotate, {"tick", "--domain", "mail.example", "--master-key-file", d.key_file, "--dry"}},
        {kInvite, {"new", "--domain", "mail.example", "-n1", " -n"}},
    };
    for (const Case& c : cases) {
        const std::string trace = c.program + " " + ::testing::PrintToString(c.args);
        const auto before = d.store.dump();
        const auto done = run(c.program, c.args);
        EXPECT_EQ(done.err, "") << trace;
        EXPECT_EQ(done.status, 0) << trace;
        EXPECT_FALSE(d.store.dump() == before) << trace << ": nothing was written";
    }
}

}  // namespace
}  // namespace korvel
