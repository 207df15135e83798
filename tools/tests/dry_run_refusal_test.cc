// What a command that writes takes, end to end: every writing command of
// korvel-cell-ops, korvel-invite and korvel-dkim-rotate, korvel-passwd, and
// korvel-domain-reparent's move with --apply.
//  - It has no dry run, and refuses every argument that asks for one
//    ("--dry-run", "-n" and their other spellings) wherever it stands,
//    before every other check but that of UTF-8 and before anything is
//    opened.
//  - Its command line reads one way: its subcommand, its program's options
//    and each option's value, which follows it, is no option of the
//    program, and is given once. Any other line is refused with one line
//    naming what is wrong and the usage text, right after that.
// Either way the store keeps every byte. The commands that only read go on
// ignoring arguments they do not take.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "demo/deployment.h"
#include "tools/cellops/test_support.h"
#include "tools/tests/dkim_rotate_support.h"
#include "tools/tests/invite_support.h"
#include "tools/tests/passwd_support.h"

namespace korvel {
namespace {

const std::string kCellOps = "korvel-cell-ops";
const std::string kInvite = "korvel-invite";
const std::string kDkimRotate = "korvel-dkim-rotate";
const std::string kReparent = "korvel-domain-reparent";

// An argument, and whether it asks for a dry run. A refusal names it as
// `named` says, or as typed when that is empty.
struct Spelling {
    std::string arg;
    bool asks;
    std::string named = "";

    const std::string& shown() const { return named.empty() ? arg : named; }
};

// The arguments that ask for a dry run, as operators type or paste them (a
// row for each class of the reading), and a few that only look like one. A
// row of a table puts the one under test where it says kFlag, and its
// store's master key file where it says kKeyFile.
const std::vector<Spelling> kSpellings = {
    {"--dry-run", true},
    {"-n", true},
    {"--dry-run=1", true},
    {"--dry-run=true", true},
    {"--dryrun", true},
    {"--dry_run", true},
    {"-dry-run", true},
    {"--DRY-RUN", true},
    {"\u2014dry-run", true},             // em dash
    {"\u2013dry-run", true},             // en dash
    {"\u2212dry-run", true},             // minus sign
    {"\u2212\u2212dry\u2212run", true},  // a page typeset with minus signs
    {"--dry-run=\x1b[2J", true, "--dry-run=\\u{1b}[2J"},
    {"\u200b--dry-run", true, "\\u{200b}--dry-run"},  // behind a zero width space
    {" -n", true, "\\u{20}-n"},
    {"-N", true},
    {"-n1", true},
    // One row for each class: what does not show, a compatibility form, a
    // look-alike of a dash and of a letter, quotation marks and punctuation
    // around it, white space inside, an abbreviation, other tools' words.
    {"--dry-run\ufe0f", true, "--dry-run\\u{fe0f}"},
    {"\uff0d\uff0d\uff44\uff52\uff59\uff0d\uff52\uff55\uff4e", true},
    {"\u30fc\u30fcdry\u30fcrun", true},
    {"-\u0578", true},
    {"\u201c--dry-run\u201d.", true},
    {"--dry\u00a0run", true, "--dry\\u{a0}run"},
    {"--dry-r", true},
    {"--simulate", true},
    {"-WhatIf", true},
    {"--drywall", false},
    {"--checksum", false},
    {"--verbose", false},
    {"--note=dry", false},
    {"- n", false},
    {"--dryrunx", false},
    {"--dry-runs=1", false},
    {"-x", false},
    {"--nv", false},
    {"dry-run", false},
    {"n", false},
};
const std::string kFlag = "<flag>";
const std::string kFlagAsValue = "<flag-as-value>";  // the flag as an option's value, or "r" without it
const std::string kKeyFile = "<key-file>";

// Arguments that no command takes and that ask for no dry run, as operators
// type, paste or misspell them, beside those of kSpellings that ask for
// none. A refusal names each debug-quoted (`quoted`, or the argument
// between double quotes when that is empty).
struct Stray {
    std::string arg;
    std::string quoted = "";
};
const std::vector<Stray> kStrays = {
    {"--capcity"},                // a misspelt option
    {"--YES"},                    // one in another case
    {"--cell=eu-2"},              // an option joined to its value
    {"bogus"},                    // a bare word
    {"", "\"\""},                 // an empty one
    {"--dry-run --verbose"},      // two options in one argument: "$FLAGS" quoted
    {"--dry-run-only"},
    {"--pretend"},                // other tools' words the reading leaves alone
    {"--why-run"},
    {"-s"},
    {"-C"},
    {"-WhatIf:$true"},
    {"--dry-run!"},               // look-alikes of a request the reading does not take for one
    {"**--dry-run**"},
    {"\u2022 --dry-run"},
    {"-\u039d"},                  // Greek capital nu
    {"--\u1d05\u0280\u028f-\u0280\u1d1c\u0274"},  // small capitals
    {"--dry\u2800run"},
    {"--dry\x01run", "\"--dry\\u{1}run\""},
};

// The strays and kSpellings' arguments that ask for nothing, each with how a
// refusal quotes it.
std::vector<Stray> all_strays() {
    std::vector<Stray> all;
    for (const Stray& stray : kStrays) all.push_back({stray.arg, stray.quoted.empty() ? "\"" + stray.arg + "\"" : stray.quoted});
    for (const Spelling& spelling : kSpellings) {
        if (!spelling.asks) all.push_back({spelling.arg, "\"" + spelling.arg + "\""});
    }
    return all;
}

// The invite seeded in the store, by its code and its short id.
const std::string kCode = "abcdefgh-jkmnpqrs-tuvwxyz2-3456789a";
const std::string kInviteId = admin::invite::invite_id(admin::invite::code_hash(kCode));

// The refusal of a dry run `flag` asked of `program` with `args`.
std::string refusal(const std::string& program, const std::vector<std::string>& args, const std::string& flag) {
    if (program == kReparent) {
        return "korvel-domain-reparent: --apply and " + flag + " contradict each other; nothing was written.\n";
    }
    return program + " " + args[0] + " has no dry run: " + flag + " is refused and nothing was written.\n";
}

// Runs a built program of the suite on cell eu-1, as cellops::test::run does,
// with `env` on top.
testing::ProgramRun run(const std::string& program, const std::vector<std::string>& args, cellops::test::Env env = {}) {
    env.emplace("NO_COLOR", "1");
    env.emplace("KORVEL_CELL_ID", cellops::test::kLocal);
    env.emplace("KORVEL_CELL_SERVING_STALENESS_SECS", std::nullopt);
    env.emplace("KORVEL_ENGINE_FAULTS", std::nullopt);
    env.emplace("KORVEL_DNS_MASTER_KEY_FILE", std::nullopt);
    return testing::run_program(std::string(KORVEL_TOOLS_DIR) + "/" + program, args,
                                {.env = std::move(env), .kill_after = std::chrono::seconds(60)});
}

// `args` with `flags` in place of kFlag and kFlagAsValue (that one "r" when
// `flags` is empty) and `key_file` in place of kKeyFile.
std::vector<std::string> filled(const std::vector<std::string>& args, const std::vector<std::string>& flags,
                                const std::string& key_file) {
    std::vector<std::string> out;
    for (const std::string& a : args) {
        if (a == kFlag) {
            out.insert(out.end(), flags.begin(), flags.end());
        } else if (a == kFlagAsValue && flags.empty()) {
            out.push_back("r");
        } else if (a == kFlagAsValue) {
            out.insert(out.end(), flags.begin(), flags.end());
        } else {
            out.push_back(a == kKeyFile ? key_file : a);
        }
    }
    return out;
}

// mail.example under tenant t-mail with the master key file and a signing
// DKIM key past its lifetime (a tick mints the next), a second tenant t-other
// to move it to, cells eu-1 and eu-2 with mail.example bound to eu-1, a
// lapsed write-pause of mail.example that is still stored, and one invite of
// mail.example: every writing command below changes what is stored.
struct Seeded : dkim_rotate_test::Deployment {
    Seeded() {
        const std::uint64_t long_ago = dkim_rotate_test::wall_secs() - 100 * 86400;
        keys({dkim_rotate_test::sealed_key("zd1", "active", long_ago, long_ago)});
        demo::Seed seed;
        seed.tenant(dkim_rotate_test::kTenant, "mail");
        seed.tenant("t-other", "other");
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

    // The environment of a run: the move's master key file is this store's.
    cellops::test::Env env(cellops::test::Env more = {}) const {
        more.emplace("KORVEL_DNS_MASTER_KEY_FILE", key_file);
        return more;
    }
};

// Each writing command in a few positions of the flag, valid and a write
// without it.
struct Writer {
    std::string program;
    std::vector<std::string> args;
};
const std::vector<Writer> kWriters = {
    {kCellOps, {"put", "--cell", "eu-3", "--status", "draining", kFlag}},
    {kCellOps, {"put", kFlag, "--cell", "eu-2", "--capacity", "5", "--yes"}},
    {kCellOps, {"put", "--cell", "eu-3", "--smtp", kFlagAsValue}},
    {kCellOps, {"bind", "--domain", "mail.example", "--cell", "eu-2", "--yes", kFlag}},
    {kCellOps, {"unbind", kFlag, "--domain", "mail.example", "--yes"}},
    {kCellOps, {"pause", "--domain", "b.example", "--secs", "30", "--reason", kFlagAsValue, "--yes"}},
    {kCellOps, {"resume", "--domain", "mail.example", kFlag}},
    {kDkimRotate, {"tick", "--domain", "mail.example", "--master-key-file", kKeyFile, kFlag}},
    {kDkimRotate, {"tick", kFlag, "--hold-secs", "60", "--domain", "mail.example", "--master-key-file", kKeyFile}},
    {kInvite, {"new", "--domain", "mail.example", kFlag}},
    {kInvite, {"new", "--domain", "mail.example", "--note", kFlagAsValue, "--uses", "3"}},
    {kInvite, {"revoke", "--code", kCode, "--yes", kFlag}},
    {kInvite, {"revoke", kFlag, "--id", kInviteId, "--yes"}},
    {kReparent, {"--domain", "mail.example", "--to-tenant", "other", "--apply", "--confirm", "mail.example", kFlag}},
    {kReparent, {kFlag, "--apply", "--domain", "mail.example", "--to-tenant", "t-other", "--confirm", "mail.example"}},
};

// Every spelling of a dry run is refused by every writing command wherever
// it stands, the store unchanged; without it the command writes.
TEST(DryRunRefusal, EveryWritingCommandRefusesEverySpellingAndWritesNothing) {
    for (const Writer& w : kWriters) {
        Seeded d;
        const auto before = d.store.dump();
        for (const Spelling& spelling : kSpellings) {
            if (!spelling.asks) continue;
            const std::vector<std::string> args = filled(w.args, {spelling.arg}, d.key_file);
            const std::string trace = w.program + " " + ::testing::PrintToString(args);
            const auto refused = run(w.program, args, d.env());
            EXPECT_EQ(refused.err, refusal(w.program, args, spelling.shown())) << trace;
            EXPECT_EQ(refused.out, "") << trace;
            EXPECT_EQ(refused.status, 2) << trace;
            EXPECT_TRUE(d.store.dump() == before) << trace << ": the store changed";
        }
        const std::vector<std::string> args = filled(w.args, {}, d.key_file);
        const std::string trace = w.program + " " + ::testing::PrintToString(args);
        const auto done = run(w.program, args, d.env());
        EXPECT_EQ(done.err, "") << trace;
        EXPECT_EQ(done.status, 0) << trace;
        EXPECT_FALSE(d.store.dump() == before) << trace << ": nothing was written";
    }
}

// The refusal comes before every other check of the subcommand but that of
// UTF-8: no --yes notice, usage text, bad value, missing cell id, missing
// --confirm or master key file is shown to an operator who asked for a dry
// run; the first flag given is named.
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
        {kDkimRotate, {"tick", "-n"}, "-n"},
        {kDkimRotate, {"tick", "--domain", "mail.example", "--master-key-file", missing_key, "--dry-run"}, "--dry-run"},
        {kDkimRotate,
         {"tick", "--domain", "mail.example", "--master-key-file", d.key_file, "--hold-secs", "2h", "-n"},
         "-n"},
        {kInvite, {"new", "-n"}, "-n"},
        {kInvite, {"new", "--domain", "mail.example", "--uses", "0", "--dry-run"}, "--dry-run"},
        {kInvite, {"revoke", "--code", kCode, "-n"}, "-n"},
        {kInvite, {"revoke", "--code", kCode, "--id", kInviteId, "--dry-run", "--yes"}, "--dry-run"},
        {kReparent, {"--apply", "--domain", "mail.example", "--to-tenant", "t-other", "-n"}, "-n"},
        {kReparent,
         {"--apply", "--domain", "mail.example", "--to-tenant", "t-other", "--confirm", "x.example", "--dry-run"},
         "--dry-run"},
        {kReparent, {"--dry-run", "--apply", "--max", "0", "-n"}, "--dry-run"},
        {kReparent,
         {"--domain", "mail.example", "--to-tenant", "t-other", "--apply", "--confirm", "mail.example", "-n"},
         "-n",
         {{"KORVEL_DNS_MASTER_KEY_FILE", missing_key}}},
    };
    const auto before = d.store.dump();
    for (const Case& c : cases) {
        const std::string trace = c.program + " " + ::testing::PrintToString(c.args);
        const auto refused = run(c.program, c.args, c.env);
        EXPECT_EQ(refused.err, refusal(c.program, c.args, c.flag)) << trace;
        EXPECT_EQ(refused.out, "") << trace;
        EXPECT_EQ(refused.status, 2) << trace;
    }
    EXPECT_TRUE(d.store.dump() == before);
}

// korvel-passwd writes and has no dry run: it refuses every spelling with the
// same one line, before the password option, the arguments' count or the
// address is checked and before a password is read; an argument that only
// looks like one is an argument like any other.
TEST(DryRunRefusal, PasswdRefusesEverySpelling) {
    testing::FreshStore store;
    passwd_test::seed_accounts(store);
    const auto before = store.dump();
    const auto passwd = [](const std::vector<std::string>& args) {
        return testing::run_program(passwd_test::kPasswd, args,
                                    {.env = {{"NO_COLOR", "1"}}, .input = "a long enough password\n"});
    };
    const auto refusal = [](const std::string& flag) {
        return "korvel-passwd has no dry run: " + flag + " is refused and nothing was written.\n";
    };
    for (const Spelling& spelling : kSpellings) {
        if (!spelling.asks) continue;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"ann@acme.example", spelling.arg}, {spelling.arg, "ann@acme.example"}}) {
            const std::string trace = ::testing::PrintToString(args);
            const auto refused = passwd(args);
            EXPECT_EQ(refused.err, refusal(spelling.shown())) << trace;
            EXPECT_EQ(refused.out, "") << trace;
            EXPECT_EQ(refused.status, 2) << trace;
        }
    }
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"-n"}, refusal("-n")},
        {{"--password=secret", "ann@acme.example", "--dry-run"}, refusal("--dry-run")},
        {{"a", "b", "--dry-r", "-n"}, refusal("--dry-r")},
        {{"no-address", "-n"}, refusal("-n")},
        {{"--drywall"}, "expected an email address, got \"--drywall\"\n"},
        {{"--checksum", "ann@acme.example"}, passwd_test::kUsage},
    };
    for (const Case& c : cases) {
        const auto run = passwd(c.args);
        EXPECT_EQ(run.err, c.err) << ::testing::PrintToString(c.args);
        EXPECT_EQ(run.status, 2) << ::testing::PrintToString(c.args);
    }
    EXPECT_TRUE(store.dump() == before);
}

// The usage text `program` prints after a usage error.
std::string usage_text(const std::string& program) {
    if (program != kReparent) return run(program, {"no-such-subcommand"}).err;
    const std::string err = run(program, {"--max", "0"}).err;
    return err.substr(err.find('\n') + 1);
}

// How a writing command given `args` names itself in a refusal.
std::string command_of(const std::string& program, const std::vector<std::string>& args) {
    return program + " " + (program == kReparent ? "--apply" : args[0]);
}

// Every writing command refuses every argument it does not take, first or
// last: one line naming it, the usage text, status 2, and the store keeps
// every byte.
TEST(WriterArguments, EveryWriterRefusesWhatItDoesNotTake) {
    const std::vector<Writer> writers = {
        {kCellOps, {"put", "--cell", "eu-3", "--status", "draining"}},
        {kCellOps, {"bind", "--domain", "mail.example", "--cell", "eu-2", "--yes"}},
        {kCellOps, {"unbind", "--domain", "mail.example", "--yes"}},
        {kCellOps, {"pause", "--domain", "b.example", "--secs", "30", "--reason", "r", "--yes"}},
        {kCellOps, {"resume", "--domain", "mail.example"}},
        {kDkimRotate, {"tick", "--domain", "mail.example", "--master-key-file", kKeyFile}},
        {kInvite, {"new", "--domain", "mail.example"}},
        {kInvite, {"revoke", "--code", kCode, "--yes"}},
        {kReparent, {"--domain", "mail.example", "--to-tenant", "t-other", "--apply", "--confirm", "mail.example"}},
    };
    const std::vector<Stray> strays = all_strays();
    Seeded d;
    const auto before = d.store.dump();
    for (const Writer& w : writers) {
        const std::string usage = usage_text(w.program);
        for (std::size_t i = 0; i < strays.size(); ++i) {
            std::vector<std::string> args = filled(w.args, {}, d.key_file);
            // Right after the subcommand, or last.
            const std::size_t at = i % 2 == 0 ? (w.program == kReparent ? 0 : 1) : args.size();
            args.insert(args.begin() + static_cast<std::ptrdiff_t>(at), strays[i].arg);
            const std::string trace = w.program + " " + ::testing::PrintToString(args);
            const auto refused = run(w.program, args, d.env());
            EXPECT_EQ(refused.err, command_of(w.program, args) + " does not take " + strays[i].quoted +
                                       "; nothing was written.\n" + usage)
                << trace;
            EXPECT_EQ(refused.out, "") << trace;
            EXPECT_EQ(refused.status, 2) << trace;
        }
    }
    EXPECT_TRUE(d.store.dump() == before) << "the store changed";
}

// The refusal of an argument a writer does not take comes right after that
// of a dry run and before every other check: no usage text of a missing
// option, --yes notice, bad value, missing cell id, missing --confirm or
// master key file is shown; the first such argument is named.
TEST(WriterArguments, TheRefusalComesBeforeEveryCheckButTheDryRun) {
    Seeded d;
    const std::string missing_key = d.store.dir() + "/missing.key";
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string err;  // the line before the usage text, or the whole dry-run refusal
        cellops::test::Env env = {};
    };
    const std::string dry_run = "korvel-cell-ops put has no dry run: --dry-run is refused and nothing was written.\n";
    const Case cases[] = {
        {kCellOps, {"put", "--capcity", "3"}, "korvel-cell-ops put does not take \"--capcity\""},
        {kCellOps, {"put", "--cell", "eu-3", "--capacity", "lots", "x", "y"}, "korvel-cell-ops put does not take \"x\""},
        {kCellOps, {"bind", "--domain", "mail.example", "--cell", "eu-2", "now"}, "korvel-cell-ops bind does not take \"now\""},
        {kCellOps, {"pause", "--domain", "b.example", "--secs", "301", "--reason", "r", "--yes", "-y"},
         "korvel-cell-ops pause does not take \"-y\""},
        {kCellOps,
         {"resume", "--domain", "mail.example", "please"},
         "korvel-cell-ops resume does not take \"please\"",
         {{"KORVEL_CELL_ID", std::nullopt}}},
        {kCellOps, {"put", "--capcity", "3", "--dry-run"}, dry_run},
        {kDkimRotate,
         {"tick", "--domain", "mail.example", "--master-key-file", missing_key, "--hold", "60"},
         "korvel-dkim-rotate tick does not take \"--hold\""},
        {kDkimRotate, {"tick", "--lifetime-secs", "1y", "now"}, "korvel-dkim-rotate tick does not take \"now\""},
        {kInvite, {"new", "--domian", "mail.example"}, "korvel-invite new does not take \"--domian\""},
        {kInvite, {"new", "--domain", "mail.example", "--uses", "0", "--days=3"}, "korvel-invite new does not take \"--days=3\""},
        {kInvite, {"revoke", "--code", kCode, "--id", kInviteId, "-y"}, "korvel-invite revoke does not take \"-y\""},
        {kReparent,
         {"--apply", "--domain", "mail.example", "--to-tenant", "t-other", "--confrim", "mail.example"},
         "korvel-domain-reparent --apply does not take \"--confrim\"",
         {{"KORVEL_DNS_MASTER_KEY_FILE", missing_key}}},
        {kReparent, {"--apply", "--max", "0", "audit"}, "korvel-domain-reparent --apply does not take \"audit\""},
    };
    const auto before = d.store.dump();
    for (const Case& c : cases) {
        const std::string trace = c.program + " " + ::testing::PrintToString(c.args);
        const auto refused = run(c.program, c.args, c.env);
        const std::string err = c.err.ends_with('\n') ? c.err : c.err + "; nothing was written.\n" + usage_text(c.program);
        EXPECT_EQ(refused.err, err) << trace;
        EXPECT_EQ(refused.out, "") << trace;
        EXPECT_EQ(refused.status, 2) << trace;
    }
    EXPECT_TRUE(d.store.dump() == before);
}

// Every writer makes its checks in one order: an argument that is not UTF-8
// first (status 101; korvel-cell-ops' own line, status 2), then a request
// for a dry run, then the reading of its command line.
TEST(WriterArguments, EveryWriterChecksUtf8FirstThenTheDryRun) {
    Seeded d;
    const std::string fatal = "a command-line argument is not valid UTF-8\n";
    const std::string cell_ops = "korvel-cell-ops: every argument must be valid UTF-8\n";
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string err;
        int status;
    };
    const Case cases[] = {
        {kCellOps, {"resume", "--domain", "b\xff.example", "-n"}, cell_ops, 2},
        {kCellOps, {"put", "--dry-run", "--cell", "eu-3", "\xff"}, cell_ops, 2},
        {kDkimRotate, {"tick", "--domain", "mail.example", "--dry-run", "\xff"}, fatal, 101},
        {kInvite, {"new", "--domain", "mail.example", "--dry-run", "\xff"}, fatal, 101},
        {kInvite, {"revoke", "--id", "\xff", "-n"}, fatal, 101},
        {kReparent, {"--apply", "--domain", "mail.example", "--dry-run", "\xff"}, fatal, 101},
    };
    const auto before = d.store.dump();
    for (const Case& c : cases) {
        const std::string trace = c.program + " " + ::testing::PrintToString(c.args);
        const auto refused = run(c.program, c.args, d.env());
        EXPECT_EQ(refused.err, c.err) << trace;
        EXPECT_EQ(refused.out, "") << trace;
        EXPECT_EQ(refused.status, c.status) << trace;
    }
    EXPECT_TRUE(d.store.dump() == before);
}

// The options of a writer's command line that take a value: each argument
// that begins with "--" and is no option standing alone, with where it
// stands.
const std::vector<std::string> kAloneOptions = {"--yes", "--apply", "--json", "--skip-accounts"};
std::vector<std::size_t> options_with_value(const Writer& w) {
    std::vector<std::size_t> at;
    for (std::size_t i = w.program == kReparent ? 0 : 1; i < w.args.size(); ++i) {
        if (!w.args[i].starts_with("--")) continue;
        if (std::find(kAloneOptions.begin(), kAloneOptions.end(), w.args[i]) != kAloneOptions.end()) continue;
        at.push_back(i);
        ++i;  // its value
    }
    return at;
}

// A writer's command line reads one way or is refused. Every option of
// every writer's line that takes a value, in turn: given last without its
// value, given the name of another option of the line as its value, and
// given again (with the same value and with another). Each such line is
// refused with one line naming what is wrong and the usage text, status 2,
// and the store keeps every byte; so are the lines an operator types when a
// value is forgotten at the end or in the middle.
TEST(WriterArguments, ALineThatDoesNotReadOneWayIsRefused) {
    const std::vector<Writer> writers = {
        {kCellOps, {"put", "--cell", "eu-3", "--status", "draining", "--capacity", "5"}},
        {kCellOps, {"bind", "--domain", "mail.example", "--cell", "eu-2", "--yes"}},
        {kCellOps, {"unbind", "--domain", "mail.example", "--yes"}},
        {kCellOps, {"pause", "--domain", "b.example", "--secs", "30", "--reason", "r", "--yes"}},
        {kCellOps, {"resume", "--domain", "mail.example", "--reason", "done"}},
        {kDkimRotate, {"tick", "--domain", "mail.example", "--master-key-file", kKeyFile, "--hold-secs", "60"}},
        {kInvite, {"new", "--domain", "mail.example", "--uses", "3", "--note", "n"}},
        {kInvite, {"revoke", "--code", kCode, "--yes"}},
        {kInvite, {"revoke", "--id", kInviteId, "--yes"}},
        {kReparent,
         {"--domain", "mail.example", "--to-tenant", "t-other", "--apply", "--confirm", "mail.example", "--max", "5"}},
    };
    struct Refused {
        std::string program;
        std::vector<std::string> args;
        std::string line;  // before "; nothing was written."
    };
    std::vector<Refused> cases;
    for (const Writer& w : writers) {
        const std::vector<std::string> line = w.args;
        const std::string command = command_of(w.program, line);
        const std::vector<std::size_t> options = options_with_value(w);
        for (const std::size_t at : options) {
            const std::string& option = line[at];
            const std::string& value = line[at + 1];
            // Given last, without its value.
            std::vector<std::string> last = line;
            last.erase(last.begin() + static_cast<std::ptrdiff_t>(at), last.begin() + static_cast<std::ptrdiff_t>(at) + 2);
            last.push_back(option);
            cases.push_back({w.program, last, command + " needs a value after \"" + option + "\""});
            // Followed by another option of the line: the value forgotten.
            for (const std::string& other : line) {
                const bool is_option = other.starts_with("--") && other != option;
                if (!is_option) continue;
                std::vector<std::string> forgotten = line;
                forgotten[at + 1] = other;
                cases.push_back({w.program, forgotten,
                                 command + " needs a value after \"" + option + "\", not the option \"" + other + "\""});
            }
            // Given twice, with the same value and with another, after the
            // line or right behind itself.
            for (const std::string& again : {value, std::string("eu-4")}) {
                std::vector<std::string> twice = line;
                twice.push_back(option);
                twice.push_back(again);
                cases.push_back({w.program, twice, command + " takes \"" + option + "\" once"});
                twice = line;
                twice.insert(twice.begin() + static_cast<std::ptrdiff_t>(at) + 2, {option, again});
                cases.push_back({w.program, twice, command + " takes \"" + option + "\" once"});
            }
        }
    }
    // The lines of an operator who forgot a value.
    const std::vector<Refused> typed = {
        {kCellOps, {"pause", "--domain", "b.example", "--reason", "r", "--yes", "--secs"},
         "korvel-cell-ops pause needs a value after \"--secs\""},
        {kCellOps, {"put", "--cell", "eu-1", "--capacity"}, "korvel-cell-ops put needs a value after \"--capacity\""},
        {kCellOps, {"put", "--cell", "--capacity", "5"},
         "korvel-cell-ops put needs a value after \"--cell\", not the option \"--capacity\""},
        {kCellOps, {"unbind", "--domain", "--yes"},
         "korvel-cell-ops unbind needs a value after \"--domain\", not the option \"--yes\""},
        {kCellOps, {"pause", "--reason", "--domain", "--domain", "b.example", "--yes"},
         "korvel-cell-ops pause needs a value after \"--reason\", not the option \"--domain\""},
        {kCellOps, {"resume", "--reason", "--domain", "--domain", "mail.example"},
         "korvel-cell-ops resume needs a value after \"--reason\", not the option \"--domain\""},
        {kCellOps, {"pause", "--domain", "b.example", "--reason", "--yes"},
         "korvel-cell-ops pause needs a value after \"--reason\", not the option \"--yes\""},
        {kCellOps, {"put", "--cell", "eu-3", "--capacity", "10", "--capacity", "20"},
         "korvel-cell-ops put takes \"--capacity\" once"},
        {kInvite, {"new", "--domain", "mail.example", "--uses"}, "korvel-invite new needs a value after \"--uses\""},
        {kInvite, {"new", "--domain", "mail.example", "--tenant"}, "korvel-invite new needs a value after \"--tenant\""},
        {kInvite, {"revoke", "--id", kInviteId, "--yes", "--code"}, "korvel-invite revoke needs a value after \"--code\""},
        {kInvite, {"revoke", "--id", kInviteId, "--id", "abcdef", "--yes"}, "korvel-invite revoke takes \"--id\" once"},
        {kDkimRotate, {"tick", "--domain", "mail.example", "--domain", "b.example", "--master-key-file", kKeyFile},
         "korvel-dkim-rotate tick takes \"--domain\" once"},
        {kReparent, {"--domain", "mail.example", "--to-tenant", "t-other", "--apply", "--confirm", "mail.example", "--max"},
         "korvel-domain-reparent --apply needs a value after \"--max\""},
        {kReparent,
         {"--domain", "mail.example", "--to-tenant", "t-other", "--apply", "--confirm", "mail.example", "--to-tenant",
          "mail"},
         "korvel-domain-reparent --apply takes \"--to-tenant\" once"},
    };
    cases.insert(cases.end(), typed.begin(), typed.end());

    Seeded d;
    const auto before = d.store.dump();
    for (const Refused& c : cases) {
        const std::vector<std::string> args = filled(c.args, {}, d.key_file);
        const std::string trace = c.program + " " + ::testing::PrintToString(args);
        const auto refused = run(c.program, args, d.env());
        EXPECT_EQ(refused.err, c.line + "; nothing was written.\n" + usage_text(c.program)) << trace;
        EXPECT_EQ(refused.out, "") << trace;
        EXPECT_EQ(refused.status, 2) << trace;
    }
    EXPECT_TRUE(d.store.dump() == before) << "the store changed";

    // Each line of the table less its fault writes.
    for (const Writer& w : writers) {
        Seeded fresh;
        const auto unchanged = fresh.store.dump();
        const std::vector<std::string> args = filled(w.args, {}, fresh.key_file);
        const auto done = run(w.program, args, fresh.env());
        EXPECT_EQ(done.status, 0) << w.program << " " << ::testing::PrintToString(args) << ": " << done.err;
        EXPECT_FALSE(fresh.store.dump() == unchanged) << w.program << " " << ::testing::PrintToString(args);
    }
}

// A command that only reads keeps the scanner's reading: a value is the
// next argument whatever it is, so `show --cell --domain x` looks up a cell
// named "--domain".
TEST(WriterArguments, AReadingCommandKeepsItsReading) {
    Seeded d;
    cellops::test::put_cell(d.store, {.id = "--domain"});
    const auto shown = run(kCellOps, {"show", "--cell", "--domain", "x"}, d.env());
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, run(kCellOps, {"show", "--cell", "--domain"}, d.env()).out);
    EXPECT_NE(shown.out.find("--domain"), std::string::npos) << shown.out;
}

// What a writer takes still works: an option of another command of its
// program (another command's --yes among them), a value that begins with a
// dash and is no option of the program, an option that stands alone given
// twice.
TEST(WriterArguments, WhatAWriterTakesStillWrites) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string stored;      // stored somewhere after the run
        std::string not_stored;  // stored nowhere after it
    };
    const Case cases[] = {
        {kCellOps, {"put", "--cell", "eu-3", "--domains", "x", "--reason", "- new hires"}, "eu-3", ""},
        {kCellOps, {"put", "--cell", "eu-3", "--https", "--celll", "--secs", "5"}, "\"https\":\"--celll\"", ""},
        {kCellOps, {"resume", "--domain", "mail.example", "--yes", "--cell", "eu-9", "--yes"}, "", "cutover"},
        {kCellOps, {"pause", "--yes", "--domain", "b.example", "--secs", "30", "--reason", "- n", "--capacity", "3"}, "- n", ""},
        {kCellOps, {"bind", "--yes", "--domain", "mail.example", "--cell", "eu-2", "--yes", "--capacity", "3"}, "", ""},
        {kCellOps, {"unbind", "--yes", "--domain", "mail.example", "--domains", "-yes"}, "", ""},
        {kInvite, {"new", "--domain", "mail.example", "--note", "- new hires", "--yes", "--code", "x"}, "- new hires", ""},
        {kInvite, {"new", "--domain", "mail.example", "--note", "-yes", "--id", "-"}, "\"note\":\"-yes\"", ""},
        {kInvite, {"revoke", "--yes", "--id", kInviteId, "--yes", "--tenant", "t"}, "", kInviteId},
        {kDkimRotate, {"tick", "--domain", "mail.example", "--master-key-file", kKeyFile, "--hold-secs", "60"}, "", ""},
        {kReparent,
         {"--json", "--apply", "--domain", "mail.example", "--to-tenant", "t-other", "--apply", "--confirm",
          "mail.example", "--max", "5", "--json"},
         "",
         ""},
    };
    for (const Case& c : cases) {
        Seeded d;
        const auto before = d.store.dump();
        const std::vector<std::string> args = filled(c.args, {}, d.key_file);
        const std::string trace = c.program + " " + ::testing::PrintToString(args);
        const auto done = run(c.program, args, d.env());
        EXPECT_EQ(done.err, "") << trace;
        EXPECT_EQ(done.status, 0) << trace;
        const auto after = d.store.dump();
        EXPECT_FALSE(after == before) << trace << ": nothing was written";
        const auto holds = [&](const std::string& text) {
            return std::any_of(after.begin(), after.end(), [&](const fdb::KeyValue& kv) {
                return kv.key.find(text) != std::string::npos || kv.value.find(text) != std::string::npos;
            });
        };
        if (!c.stored.empty()) {
            EXPECT_TRUE(holds(c.stored)) << trace << ": " << c.stored << " is not stored";
        }
        if (!c.not_stored.empty()) {
            EXPECT_FALSE(holds(c.not_stored)) << trace << ": " << c.not_stored << " is stored";
        }
    }
}

// A command that only reads, and the move without --apply (a dry run by
// default), print exactly what they print without the flags, and without
// any other argument they do not take.
TEST(DryRunRefusal, ReadingCommandsIgnoreEverySpelling) {
    Seeded d;
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::size_t at = 1;  // where the flag goes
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
        {kReparent, {"audit", "--apply"}},
        {kReparent, {"--domain", "mail.example", "--to-tenant", "t-other", "--confirm", "mail.example"}, 0},
    };
    const auto before = d.store.dump();
    for (const Case& c : cases) {
        const auto plain = run(c.program, c.args, d.env());
        EXPECT_EQ(plain.status, 0) << c.program << " " << c.args[0] << ": " << plain.err;
        std::vector<std::string> extras;
        for (const Spelling& spelling : kSpellings) {
            if (spelling.asks) extras.push_back(spelling.arg);
        }
        for (const Stray& stray : kStrays) extras.push_back(stray.arg);
        for (const std::string& extra : extras) {
            std::vector<std::string> args = c.args;
            args.insert(args.begin() + static_cast<std::ptrdiff_t>(c.at), extra);
            const std::string trace = c.program + " " + ::testing::PrintToString(args);
            const auto flagged = run(c.program, args, d.env());
            EXPECT_EQ(flagged.out, plain.out) << trace;
            EXPECT_EQ(flagged.err, plain.err) << trace;
            EXPECT_EQ(flagged.status, plain.status) << trace;
        }
    }
    EXPECT_TRUE(d.store.dump() == before);
}

}  // namespace
}  // namespace korvel
