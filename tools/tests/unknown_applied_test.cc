// The writing programs when their commits are applied and then reported as
// unknown results: with every such commit (unknown_applied=1) and with half of
// them not applied, a run ends as the same run ends without faults, with the
// same output, status and stored rows, instead of writing again on every
// retry. A write into an absent key may instead end with the unknown result
// when its commit did not apply (the absence proves nothing), storing nothing.
// Covers korvel-invite new and revoke, korvel-cell-ops put, pause and resume,
// and korvel-domain-reparent's whole move.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "admin/cell_records.h"
#include "admin/invite.h"
#include "demo/deployment.h"
#include "store/keyspace.h"
#include "testing/run_program.h"
#include "testing/store_fixture.h"
#include "text/json.h"
#include "tools/cellops/test_support.h"
#include "tools/reparent/test_support.h"
#include "tools/tests/invite_support.h"

namespace korvel {
namespace {

using store::Keyspace;

// Each invite run and the domain move's run is given this as kill_after, so a program that keeps
// retrying after an unknown result fails the test rather than hanging it.
constexpr auto kBound = std::chrono::seconds(60);
// The exact stderr line a writer prints when a commit's result is unknown; the unknown_note branch
// of the test expects stderr to be this line followed by the writer's note.
const std::string kUnknown = "Error: Fdb(\"FdbError { error_code: 1021 }\")\n";
// The code that revoke is given; its seed stores a row under this code's key and another under a
// second code, so the ending shows whether only this one was removed.
const std::string kInviteCode = "k7m2p9qr-x4tz8wnb-h3jc6dye-fsag5uvk";

// How a run ended: what it printed, its status and every stored row, with
// what differs between two equal runs (the clock, a random code, nonces)
// blanked.
struct Ending {
    std::string out;
    std::string err;
    int status = -1;
    std::vector<fdb::KeyValue> rows;

    // Defaulted equality compares all four fields, rows included, so a retry that adds a row,
    // drops one or stores a different value makes two endings differ.
    bool operator==(const Ending&) const = default;
};

// Lets gtest print both endings when they differ; keys go through gtest's printer so bytes that do
// not print still show.
std::ostream& operator<<(std::ostream& os, const Ending& e) {
    os << "status " << e.status << "\nstdout:\n" << e.out << "stderr:\n" << e.err << "rows:\n";
    for (const auto& row : e.rows) os << "  " << ::testing::PrintToString(row.key) << " = " << row.value << "\n";
    return os;
}

// The plain ending, with nothing blanked, used by the writers whose output and rows hold no clock
// value or random code (invite revoke, cell-ops resume).
Ending ending_of(testing::FreshStore& store, const testing::ProgramRun& run) {
    return {run.out, run.err, run.status, store.dump()};
}

// `text` with the number after each `label` replaced by "N".
std::string blank_number(const std::string& text, const std::string& label) {
    // The label is used as a regex, so it must hold no regex metacharacters; "unix 42 left" with
    // label "unix " becomes "unix N left".
    return std::regex_replace(text, std::regex(label + "[0-9]+"), label + "N");
}

// The first number after `label` in `text`, or -1.
std::int64_t number_after(const std::string& text, const std::string& label) {
    std::smatch m;
    // Only the first match counts; "a unix 7, unix 9" with label "unix " gives 7, and a text
    // without the label gives -1.
    if (!std::regex_search(text, m, std::regex(label + "([0-9]+)"))) return -1;
    return std::stoll(m[1]);
}

// The row under `key` rewritten by `blank`.
template <class R>
void blank_row(std::vector<fdb::KeyValue>& rows, const std::string& key, const std::function<void(R&)>& blank) {
    // The test stops here through ASSERT_NE when no row has this key, so a blank function for a
    // row that was never written fails loudly.
    auto row = std::ranges::find_if(rows, [&](const fdb::KeyValue& r) { return r.key == key; });
    ASSERT_NE(row, rows.end()) << ::testing::PrintToString(key);
    auto record = json::decode<R>(row->value);
    ASSERT_TRUE(record) << row->value;
    // The blank function may check fields with EXPECT before zeroing them, and the record is
    // encoded again, so the expected ending and the actual one go through the same encoding.
    blank(*record);
    row->value = json::encode(*record);
}

testing::ProgramRun invite(const std::vector<std::string>& args, const testing::Environment& env) {
    return testing::run_program(invite_test::kInvite, args, {.env = env, .kill_after = kBound});
}

// Tenant t-acme owning acme.example, which is what invite new needs before it can issue an invite
// for that domain.
void seed_tenant_and_domain(testing::FreshStore& store) {
    demo::Seed seed;
    seed.tenant("t-acme", "acme");
    seed.domain(demo::domain("acme.example", "t-acme", "id-acme"));
    ASSERT_TRUE(seed.write(*store.db()));
}

const admin::MasterKey& master() {
    // Parsed once and shared by the domain move's seed, its deployment and its ending check.
    static const admin::MasterKey key = *admin::MasterKey::from_hex(reparent::test::kMasterHex);
    return key;
}

// An applied move of the demo domain to tenant acme, with --confirm repeating the domain name.
const std::vector<std::string> kMove = {"--domain",    std::string(demo::kDemoDomain), "--to-tenant", "acme",
                                        "--apply",     "--confirm",                    std::string(demo::kDemoDomain)};

// One writing program: its store before, its run, and its ending.
struct Writer {
    const char* name;
    std::function<void(testing::FreshStore&)> seed;
    std::function<testing::ProgramRun(testing::FreshStore&, const testing::Environment&)> run;
    // Writers that print a random code or a time give their own ending, which blanks those values
    // so two equal runs compare equal.
    std::function<Ending(testing::FreshStore&, const testing::ProgramRun&)> ending = ending_of;
    // For a write into a key that held nothing: what the program says after
    // the unknown result when it cannot tell whether its commit applied (an
    // absent key can come back), having stored nothing.
    const char* unknown_note = nullptr;
};

std::vector<Writer> writers() {
    return {
        {"invite new", seed_tenant_and_domain,
         [](testing::FreshStore&, const testing::Environment& env) {
             return invite({"new", "--domain", "acme.example", "--uses", "3", "--note", "for ann"}, env);
         },
         [](testing::FreshStore& store, const testing::ProgramRun& run) {
             // Exactly one invite is stored, under the hash of the code printed,
             // with the expiry printed.
             const std::string code = invite_test::printed_code(run.out);
             const auto invites = invite_test::invite_rows(store);
             EXPECT_EQ(invites.size(), 1u) << run.out;
             // The size check keeps invites[0] from being read when no invite is stored.
             EXPECT_TRUE(invites.size() == 1 && invites[0].key == invite_test::invite_key(code)) << run.out;
             const admin::invite::CodeHash hash = admin::invite::code_hash(code);
             Ending e = ending_of(store, run);
             blank_row<admin::InviteRecord>(e.rows, invite_test::invite_key(code), [&](admin::InviteRecord& r) {
                 EXPECT_EQ(r.id, admin::invite::invite_id(hash));
                 // The stored expiry must equal the number printed after "unix ", and created_at
                 // must come from the clock; both are then zeroed along with the id derived from
                 // the code's hash.
                 EXPECT_EQ(r.expires_at, number_after(run.out, "unix "));
                 EXPECT_GT(r.created_at, 0);
                 r.id.clear();
                 r.expires_at = 0;
                 r.created_at = 0;
             });
             for (auto& row : e.rows) {
                 // The key holds the hash of a random code, so it is renamed to a fixed
                 // placeholder for the comparison.
                 if (row.key == invite_test::invite_key(code)) row.key = Keyspace::prov_invite_prefix() + "<hash>";
             }
             // The code comes from the output itself, so it is found there; the check guards the
             // case where no code was printed.
             if (!code.empty()) e.out.replace(e.out.find(code), code.size(), "<code>");
             // The printed id is six hex characters that follow from the random code.
             e.out = std::regex_replace(e.out, std::regex("id        : [0-9a-f]{6}"), "id        : <id>");
             e.out = blank_number(e.out, "unix ");
             return e;
         },
         "the invite may or may not be stored: the result of its commit is unknown, and its code is lost.\n"
         "`korvel-invite list` shows it if it is (for acme.example, created now): revoke it by its id, then run this "
         "command again.\n"},
        {"invite revoke",
         [](testing::FreshStore& store) {
             store.put(invite_test::invite_key(kInviteCode), "{}");
             store.put(invite_test::invite_key("another code"), "{}");
         },
         [](testing::FreshStore&, const testing::Environment& env) {
             return invite({"revoke", "--code", kInviteCode, "--yes"}, env);
         }},
        {"cell-ops put",
         [](testing::FreshStore& store) {
             // The cell already exists with other fields set, so put works on a stored record
             // rather than creating one.
             cellops::test::put_cell(store, admin::CellRecord{.id = "eu-1", .smtp = "mx.eu-1:25", .mailboxes = 40});
         },
         [](testing::FreshStore&, const testing::Environment& env) {
             return cellops::test::run({"put", "--cell", "eu-1", "--status", "draining", "--capacity", "9000"}, env);
         },
         [](testing::FreshStore& store, const testing::ProgramRun& run) {
             Ending e = ending_of(store, run);
             // updated_ms comes from the clock; it must be set, then it is zeroed.
             blank_row<admin::CellRecord>(e.rows, Keyspace::cell_record("eu-1"), [](admin::CellRecord& r) {
                 EXPECT_GT(r.updated_ms, 0u);
                 r.updated_ms = 0;
             });
             return e;
         }},
        {"cell-ops pause", [](testing::FreshStore&) {},
         [](testing::FreshStore&, const testing::Environment& env) {
             // The domain is given in mixed case, yet the ending looks for the row under
             // "acme.example", so the row must be stored under the lower-case name.
             return cellops::test::run(
                 {"pause", "--domain", "Acme.Example", "--secs", "120", "--reason", " tenant move ", "--yes"}, env);
         },
         [](testing::FreshStore& store, const testing::ProgramRun& run) {
             Ending e = ending_of(store, run);
             blank_row<admin::PauseRecord>(e.rows, Keyspace::domain_pause("acme.example"), [&](admin::PauseRecord& r) {
                 EXPECT_EQ(static_cast<std::int64_t>(r.until_ms), number_after(run.out, "lifts itself at "));
                 EXPECT_GT(r.until_ms, r.set_at_ms);
                 // The window between set_at_ms and until_ms must not exceed the 120 seconds asked
                 // for, and until_ms must match the time printed.
                 EXPECT_LE(r.until_ms - r.set_at_ms, 120000u);
                 r.until_ms = 0;
                 r.set_at_ms = 0;
             });
             e.out = blank_number(e.out, "lifts itself at ");
             return e;
         },
         "the write-pause on acme.example may or may not be in force: the result of its commit is unknown.\n"
         "`korvel-cell-ops pauses` lists the pauses in force; run this pause again only if the domain should be "
         "paused whatever was done since.\n"},
        {"cell-ops resume",
         [](testing::FreshStore& store) {
             // The pause lifts 100 seconds ahead, so it is still in force when resume runs.
             cellops::test::put_pause(store, "acme.example", admin::cells::now_ms() + 100000, "tenant move");
         },
         [](testing::FreshStore&, const testing::Environment& env) {
             return cellops::test::run({"resume", "--domain", "acme.example"}, env);
         }},
        {"domain move",
         [](testing::FreshStore& store) {
             reparent::test::write_master_key(store);
             // Built once and written into each fresh store, so every run starts from the same
             // deployment.
             static const demo::Seed deployment = *demo::demo_deployment(master());
             ASSERT_TRUE(deployment.write(*store.db()));
         },
         [](testing::FreshStore& store, const testing::Environment& env) {
             testing::Environment all = env;
             all["NO_COLOR"] = "1";
             // Each store has its own folder, so the key file path is set per run on top of the
             // fault environment.
             all["KORVEL_DNS_MASTER_KEY_FILE"] = store.dir() + "/master.key";
             return testing::run_program(reparent::test::kProgram, kMove, {.env = all, .kill_after = kBound});
         },
         [](testing::FreshStore& store, const testing::ProgramRun& run) {
             // After the move, the domain's keys must still open under the master key as tenant
             // t-acme; the rows are compared through normalized rather than a plain dump.
             EXPECT_TRUE(reparent::test::keys_open_under(*store.db(), master(), "t-acme", demo::kDemoDomain));
             return Ending{run.out, run.err, run.status, reparent::test::normalized(store)};
         }},
    };
}

const Writer& writer(const std::string& name) {
    static const std::vector<Writer> all = writers();
    // The parameter names a writer; the same names are listed in the instantiation below.
    const auto found = std::ranges::find_if(all, [&](const Writer& w) { return w.name == name; });
    EXPECT_NE(found, all.end()) << name;
    return *found;
}

// Every commit applied and reported unknown; then half of them not applied,
// with three seeds.
const std::pair<const char*, unsigned long> kFaults[] = {{"unknown_applied=1", 1},
                                                          {"unknown_applied=0.5,unknown_unapplied=0.5", 1},
                                                          {"unknown_applied=0.5,unknown_unapplied=0.5", 2},
                                                          {"unknown_applied=0.5,unknown_unapplied=0.5", 3}};

class UnknownApplied : public ::testing::TestWithParam<const char*> {};

TEST_P(UnknownApplied, ARunEndsAsItsFaultFreeRunEnds) {
    const Writer& w = writer(GetParam());
    testing::FreshStore clean;
    w.seed(clean);
    // An empty environment gives the fault-free run whose ending every faulty run is held to.
    const Ending expected = w.ending(clean, w.run(clean, {}));
    ASSERT_EQ(expected.status, 0) << expected;

    for (const auto& [faults, seed] : kFaults) {
        SCOPED_TRACE(std::string(faults) + ", seed " + std::to_string(seed));
        testing::FreshStore store;
        w.seed(store);
        // Taken before the run so that a run which ends with the unknown result can be shown to
        // have stored nothing.
        const auto before = store.dump();
        const testing::ProgramRun run = w.run(store, testing::engine_faults(faults, seed));
        // True for every fault mix except "unknown_applied=1", where each commit applies, so only
        // the mixes may leave a commit unapplied.
        const bool unapplied = std::string(faults).find("unknown_unapplied") != std::string::npos;
        // A writer with a note may fail with the unknown result only when commits can go
        // unapplied; any other outcome, including success, must match the fault-free ending.
        if (unapplied && w.unknown_note && run.status != 0) {
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, kUnknown + w.unknown_note);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(store.dump(), before);
            continue;
        }
        EXPECT_EQ(w.ending(store, run), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, UnknownApplied,
                         ::testing::Values("invite new", "invite revoke", "cell-ops put", "cell-ops pause",
                                           "cell-ops resume", "domain move"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // gtest allows only letters, digits and underscores in a parameter
                             // name, so "cell-ops put" becomes "cell_ops_put".
                             std::string name = info.param;
                             std::ranges::replace(name, ' ', '_');
                             std::ranges::replace(name, '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace korvel
