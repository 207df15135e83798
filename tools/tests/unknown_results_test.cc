// Every writing program under commits whose result is unknown, through the
// built programs. A run learns from its commit's receipt whether that commit
// applied: with every commit applied and reported unknown, with the first
// one reported unknown and not applied, with the commit after it applied and
// reported unknown too, with the first one still in flight, and with half of
// them applied and half not, it ends
// exactly as the same run without faults ends: its output, its status and
// the rows it stores (what differs between two equal runs, the clock, a
// random code or id, nonces, blanked), and it leaves no receipt.
//
// Then the programs that write once, under unknown results followed by
// reads that keep failing as too old, until some runs give up: a run that
// gives up after a commit of unknown result reads the receipt once more.
// Found, it succeeds as without faults; not found, it fails saying that
// nothing was written, and the store is as before. Only a run that cannot
// read its receipts either ends with the unknown result.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "admin/cell_records.h"
#include "admin/dkimkeys.h"
#include "admin/domain_record.h"
#include "admin/invite.h"
#include "demo/deployment.h"
#include "store/keyspace.h"
#include "store/runner.h"
#include "testing/key_file.h"
#include "testing/run_program.h"
#include "testing/store_fixture.h"
#include "text/json.h"
#include "tools/cellops/test_support.h"
#include "tools/reparent/test_support.h"
#include "tools/tests/dkim_rotate_support.h"
#include "tools/tests/invite_support.h"
#include "tools/tests/passwd_support.h"
#include "testing/receipts.h"

namespace korvel {
namespace {

using namespace std::string_literals;
using store::Keyspace;

constexpr auto kBound = std::chrono::seconds(60);
const std::string kInviteCode = "k7m2p9qr-x4tz8wnb-h3jc6dye-fsag5uvk";
const std::string kPassword = "a long enough password";

// How a run ended: what it printed, its status and every stored row, with
// what differs between two equal runs blanked.
struct Ending {
    std::string out;
    std::string err;
    int status = -1;
    std::vector<fdb::KeyValue> rows;

    bool operator==(const Ending&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Ending& e) {
    os << "status " << e.status << "\nstdout:\n" << e.out << "stderr:\n" << e.err << "rows:\n";
    for (const auto& row : e.rows) {
        os << "  " << ::testing::PrintToString(row.key) << " = " << ::testing::PrintToString(row.value) << "\n";
    }
    return os;
}

Ending ending_of(testing::FreshStore& store, const testing::ProgramRun& run) {
    return {run.out, run.err, run.status, store.dump()};
}

// `text` with the number after each `label` replaced by "N".
std::string blank_number(const std::string& text, const std::string& label) {
    return std::regex_replace(text, std::regex(label + "[0-9]+"), label + "N");
}

// The first number after `label` in `text`, or -1.
std::int64_t number_after(const std::string& text, const std::string& label) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(label + "([0-9]+)"))) return -1;
    return std::stoll(m[1]);
}

// The row under `key` rewritten by `blank`, through its decoded record.
template <class R>
void blank_row(std::vector<fdb::KeyValue>& rows, const std::string& key, const std::function<void(R&)>& blank) {
    auto row = std::ranges::find_if(rows, [&](const fdb::KeyValue& r) { return r.key == key; });
    ASSERT_NE(row, rows.end()) << ::testing::PrintToString(key);
    auto record = json::decode<R>(row->value);
    ASSERT_TRUE(record) << row->value;
    blank(*record);
    row->value = json::encode(*record);
}

testing::ProgramRun invite(const std::vector<std::string>& args, const testing::Environment& env) {
    return testing::run_program(invite_test::kInvite, args, {.env = env, .kill_after = kBound});
}

void seed_tenant_and_domain(testing::FreshStore& store) {
    demo::Seed seed;
    seed.tenant("t-acme", "acme");
    seed.domain(demo::domain("acme.example", "t-acme", "id-acme"));
    ASSERT_TRUE(seed.write(*store.db()));
}

// Two invites of t-acme, one of them under kInviteCode.
void seed_two_invites(testing::FreshStore& store) {
    seed_tenant_and_domain(store);
    for (const std::string& code : {kInviteCode, "another code"s}) {
        admin::InviteRecord invite;
        invite.id = admin::invite::invite_id(admin::invite::code_hash(code));
        invite.tenant_id = "t-acme";
        invite.domain = "acme.example";
        invite.max_uses = 3;
        invite.created_at = 1718438400;
        store.put(invite_test::invite_key(code), json::encode(invite));
    }
}

void seed_cells_and_binding(testing::FreshStore& store) {
    cellops::test::put_cell(store, admin::CellRecord{.id = "eu-1"});
    cellops::test::put_cell(store, admin::CellRecord{.id = "eu-2"});
    cellops::test::put_binding(store, "acme.example", "eu-1", 10);
}

// The ending with the binding's time of change blanked.
Ending binding_untimed(testing::FreshStore& store, const testing::ProgramRun& run) {
    Ending e = ending_of(store, run);
    blank_row<admin::Binding>(e.rows, Keyspace::cell_domain("acme.example"), [](admin::Binding& b) {
        EXPECT_GT(b.updated_ms, 5u);
        b.updated_ms = 0;
    });
    return e;
}

const admin::MasterKey& master() {
    static const admin::MasterKey key = *admin::MasterKey::from_hex(reparent::test::kMasterHex);
    return key;
}

const std::vector<std::string> kMove = {"--domain",  std::string(demo::kDemoDomain), "--to-tenant", "acme", "--apply",
                                        "--confirm", std::string(demo::kDemoDomain)};

std::string counter(std::uint64_t n) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
    return bytes;
}

admin::DomainRecord dated_domain(const std::string& name, const std::string& tenant, const std::string& id) {
    admin::DomainRecord d = demo::domain(name, tenant, id);
    d.created_at = 1718438400;
    d.selectors = {"s1"};
    return d;
}

// The ending with each domain id given by the backfill (in the rows and in
// its report) replaced by a name of its own.
Ending ids_named(testing::FreshStore& store, const testing::ProgramRun& run) {
    Ending e = ending_of(store, run);
    std::map<std::string, std::string> names;
    for (const auto& row : e.rows) {
        if (!row.key.starts_with(Keyspace::domain_index_prefix())) continue;
        if (auto record = admin::DomainRecord::decode(row.value); record && record->domain_id.size() == 36) {
            names[record->domain_id] = "<id of " + record->domain + ">";
        }
    }
    const auto rename = [&](std::string& text) {
        for (const auto& [id, name] : names) {
            for (std::size_t at; (at = text.find(id)) != std::string::npos;) text.replace(at, id.size(), name);
        }
    };
    for (auto& row : e.rows) {
        rename(row.key);
        rename(row.value);
    }
    std::ranges::sort(e.rows, {}, &fdb::KeyValue::key);
    rename(e.err);
    return e;
}

// One writing program: its store before, its run, and its ending.
struct Writer {
    const char* name;
    std::function<void(testing::FreshStore&)> seed;
    std::function<testing::ProgramRun(testing::FreshStore&, const testing::Environment&)> run;
    std::function<Ending(testing::FreshStore&, const testing::ProgramRun&)> ending = ending_of;
};

std::vector<Writer> writers() {
    return {
        {"cell-ops put",
         [](testing::FreshStore& store) {
             cellops::test::put_cell(store, admin::CellRecord{.id = "eu-1", .smtp = "mx.eu-1:25", .mailboxes = 40});
         },
         [](testing::FreshStore&, const testing::Environment& env) {
             return cellops::test::run({"put", "--cell", "eu-1", "--status", "draining", "--capacity", "9000"}, env);
         },
         [](testing::FreshStore& store, const testing::ProgramRun& run) {
             Ending e = ending_of(store, run);
             blank_row<admin::CellRecord>(e.rows, Keyspace::cell_record("eu-1"), [](admin::CellRecord& r) {
                 EXPECT_GT(r.updated_ms, 0u);
                 r.updated_ms = 0;
             });
             return e;
         }},
        {"cell-ops bind", seed_cells_and_binding,
         [](testing::FreshStore&, const testing::Environment& env) {
             return cellops::test::run({"bind", "--domain", "acme.example", "--cell", "eu-2", "--yes"}, env);
         },
         binding_untimed},
        {"cell-ops unbind", seed_cells_and_binding,
         [](testing::FreshStore&, const testing::Environment& env) {
             return cellops::test::run({"unbind", "--domain", "acme.example", "--yes"}, env);
         },
         binding_untimed},
        {"cell-ops pause", [](testing::FreshStore&) {},
         [](testing::FreshStore&, const testing::Environment& env) {
             return cellops::test::run(
                 {"pause", "--domain", "Acme.Example", "--secs", "120", "--reason", " tenant move ", "--yes"}, env);
         },
         [](testing::FreshStore& store, const testing::ProgramRun& run) {
             Ending e = ending_of(store, run);
             blank_row<admin::PauseRecord>(e.rows, Keyspace::domain_pause("acme.example"), [&](admin::PauseRecord& r) {
                 EXPECT_EQ(static_cast<std::int64_t>(r.until_ms), number_after(run.out, "lifts itself at "));
                 EXPECT_GT(r.until_ms, r.set_at_ms);
                 EXPECT_LE(r.until_ms - r.set_at_ms, 120000u);
                 r.until_ms = 0;
                 r.set_at_ms = 0;
             });
             e.out = blank_number(e.out, "lifts itself at ");
             return e;
         }},
        {"cell-ops resume",
         [](testing::FreshStore& store) {
             cellops::test::put_pause(store, "acme.example", admin::cells::now_ms() + 100000, "tenant move");
         },
         [](testing::FreshStore&, const testing::Environment& env) {
             return cellops::test::run({"resume", "--domain", "acme.example"}, env);
         }},
        {"invite new", seed_tenant_and_domain,
         [](testing::FreshStore&, const testing::Environment& env) {
             return invite({"new", "--domain", "acme.example", "--uses", "3", "--note", "for ann"}, env);
         },
         [](testing::FreshStore& store, const testing::ProgramRun& run) {
             // Exactly one invite is stored, under the hash of the code printed,
             // with the id and the expiry printed.
             const std::string code = invite_test::printed_code(run.out);
             const auto invites = invite_test::invite_rows(store);
             EXPECT_EQ(invites.size(), 1u) << run.out;
             EXPECT_TRUE(invites.size() == 1 && invites[0].key == invite_test::invite_key(code)) << run.out;
             const admin::invite::CodeHash hash = admin::invite::code_hash(code);
             Ending e = ending_of(store, run);
             blank_row<admin::InviteRecord>(e.rows, invite_test::invite_key(code), [&](admin::InviteRecord& r) {
                 EXPECT_EQ(r.id, admin::invite::invite_id(hash));
                 EXPECT_EQ(r.expires_at, number_after(run.out, "unix "));
                 EXPECT_GT(r.created_at, 0);
                 r.id.clear();
                 r.expires_at = 0;
                 r.created_at = 0;
             });
             for (auto& row : e.rows) {
                 if (row.key == invite_test::invite_key(code)) row.key = Keyspace::prov_invite_prefix() + "<hash>";
             }
             if (!code.empty()) e.out.replace(e.out.find(code), code.size(), "<code>");
             e.out = std::regex_replace(e.out, std::regex("id        : [0-9a-f]{6}"), "id        : <id>");
             e.out = blank_number(e.out, "unix ");
             return e;
         }},
        {"invite revoke by code", seed_two_invites,
         [](testing::FreshStore&, const testing::Environment& env) {
             return invite({"revoke", "--code", kInviteCode, "--yes"}, env);
         }},
        {"invite revoke by id", seed_two_invites,
         [](testing::FreshStore&, const testing::Environment& env) {
             return invite({"revoke", "--id", admin::invite::invite_id(admin::invite::code_hash(kInviteCode)), "--yes"},
                           env);
         }},
        {"passwd", passwd_test::seed_accounts,
         [](testing::FreshStore&, const testing::Environment& env) {
             return testing::run_program(passwd_test::kPasswd, {"ann@acme.example"},
                                         {.env = env, .input = kPassword + "\n", .kill_after = kBound});
         },
         [](testing::FreshStore& store, const testing::ProgramRun& run) {
             // The credential (its salt is random) verifies the new password.
             Ending e = ending_of(store, run);
             auto cred = std::ranges::find(e.rows, Keyspace::prov_cred("acct-ann"), &fdb::KeyValue::key);
             EXPECT_NE(cred, e.rows.end());
             if (cred != e.rows.end()) {
                 EXPECT_TRUE(passwd_test::verifies_independently(cred->value, kPassword)) << cred->value;
                 cred->value = "<credential>";
             }
             return e;
         }},
        {"dkim tick",
         [](testing::FreshStore& store) {
             namespace rotate = dkim_rotate_test;
             testing::write_key_file(store.dir() + "/master.key", rotate::kMasterHex + "\n");
             demo::Seed seed;
             seed.domain(demo::domain(rotate::kDomain, rotate::kTenant, "id-mail"));
             seed.put(rotate::dkim_key(),
                      admin::dkimkeys::encode_keys({rotate::sealed_key("zd1", "active", 1000, 1000),
                                                    rotate::sealed_key("zd2", "published", 2000, 2000)}));
             ASSERT_TRUE(seed.write(*store.db()));
         },
         [](testing::FreshStore& store, const testing::Environment& env) {
             return testing::run_program(dkim_rotate_test::kProgram,
                                         {"tick", "--domain", std::string(dkim_rotate_test::kDomain),
                                          "--master-key-file", store.dir() + "/master.key", "--hold-secs", "0"},
                                         {.env = env, .kill_after = kBound});
         },
         [](testing::FreshStore& store, const testing::ProgramRun& run) {
             // The switch stamps both keys with the time it was taken.
             Ending e = ending_of(store, run);
             auto row = std::ranges::find(e.rows, dkim_rotate_test::dkim_key(), &fdb::KeyValue::key);
             EXPECT_NE(row, e.rows.end());
             if (row != e.rows.end()) {
                 auto keys = admin::dkimkeys::decode_keys(row->value);
                 EXPECT_TRUE(keys) << row->value;
                 if (keys) {
                     for (auto& key : *keys) {
                         EXPECT_GT(key.state_since, 2000u) << key.selector;
                         key.state_since = 0;
                     }
                     row->value = admin::dkimkeys::encode_keys(*keys);
                 }
             }
             return e;
         }},
        {"backfill domainids",
         [](testing::FreshStore& store) {
             demo::Seed seed;
             seed.domain(dated_domain("a.example", "t1", ""));
             seed.domain(dated_domain("b.example", "t1", "id-b"));
             seed.domain(dated_domain("c.example", "t2", ""));
             ASSERT_TRUE(seed.write(*store.db()));
         },
         [](testing::FreshStore&, const testing::Environment& env) {
             testing::Environment all = env;
             all["NO_COLOR"] = "1";
             return testing::run_program(std::string(KORVEL_TOOLS_DIR) + "/korvel-backfill-domainids", {},
                                         {.env = all, .kill_after = kBound});
         },
         ids_named},
        {"backfill account count",
         [](testing::FreshStore& store) {
             for (int i = 0; i < 5; ++i) {
                 store.put(Keyspace::prov_account_id_prefix() + "acct-" + std::to_string(i), "t");
             }
             store.put(Keyspace::prov_stats_accounts(), counter(7));
         },
         [](testing::FreshStore&, const testing::Environment& env) {
             testing::Environment all = env;
             all["NO_COLOR"] = "1";
             return testing::run_program(std::string(KORVEL_TOOLS_DIR) + "/korvel-backfill-account-count", {},
                                         {.env = all, .kill_after = kBound});
         },
         [](testing::FreshStore& store, const testing::ProgramRun& run) {
             Ending e = ending_of(store, run);
             e.out = std::regex_replace(e.out, std::regex(" in [0-9]+\\.[0-9]s;"), " in N.Ns;");
             return e;
         }},
        {"domain move",
         [](testing::FreshStore& store) {
             reparent::test::write_master_key(store);
             static const demo::Seed deployment = *demo::demo_deployment(master());
             ASSERT_TRUE(deployment.write(*store.db()));
         },
         [](testing::FreshStore& store, const testing::Environment& env) {
             testing::Environment all = env;
             all["NO_COLOR"] = "1";
             all["KORVEL_DNS_MASTER_KEY_FILE"] = store.dir() + "/master.key";
             return testing::run_program(reparent::test::kProgram, kMove, {.env = all, .kill_after = kBound});
         },
         [](testing::FreshStore& store, const testing::ProgramRun& run) {
             EXPECT_TRUE(reparent::test::keys_open_under(*store.db(), master(), "t-acme", demo::kDemoDomain));
             return Ending{run.out, run.err, run.status, reparent::test::normalized(store)};
         }},
    };
}

const Writer& writer(const std::string& name) {
    static const std::vector<Writer> all = writers();
    const auto found = std::ranges::find_if(all, [&](const Writer& w) { return w.name == name; });
    EXPECT_NE(found, all.end()) << name;
    return *found;
}

// How `w` ends without faults, on a store of its own.
Ending fault_free(const Writer& w) {
    testing::FreshStore clean;
    w.seed(clean);
    const Ending expected = w.ending(clean, w.run(clean, {}));
    EXPECT_EQ(expected.status, 0) << expected;
    EXPECT_TRUE(testing::receipts(clean).empty());
    return expected;
}

std::string test_name(const ::testing::TestParamInfo<const char*>& info) {
    std::string name = info.param;
    std::ranges::replace(name, ' ', '_');
    std::ranges::replace(name, '-', '_');
    return name;
}

// Every commit applied and reported unknown; the first one reported unknown
// and not applied; that one, then the next writing commit (the clear that
// settles it) applied and reported unknown; the first one reported unknown
// and still in flight, landing after the next commit unless that fenced it;
// then half of them applied and half not, with three seeds.
const std::pair<const char*, unsigned long> kUnknown[] = {{"unknown_applied=1", 1},
                                                          {"unknown_plan=u", 1},
                                                          {"unknown_plan=ua", 1},
                                                          {"unknown_plan=f", 1},
                                                          {"unknown_applied=0.5,unknown_unapplied=0.5", 1},
                                                          {"unknown_applied=0.5,unknown_unapplied=0.5", 2},
                                                          {"unknown_applied=0.5,unknown_unapplied=0.5", 3}};

class UnknownResults : public ::testing::TestWithParam<const char*> {};

TEST_P(UnknownResults, ARunEndsAsItsFaultFreeRunEnds) {
    const Writer& w = writer(GetParam());
    const Ending expected = fault_free(w);
    for (const auto& [faults, seed] : kUnknown) {
        SCOPED_TRACE(std::string(faults) + ", seed " + std::to_string(seed));
        testing::FreshStore store;
        w.seed(store);
        const testing::ProgramRun run = w.run(store, testing::engine_faults(faults, seed));
        EXPECT_EQ(w.ending(store, run), expected);
        EXPECT_EQ(testing::receipts(store), std::vector<fdb::KeyValue>());
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, UnknownResults,
                         ::testing::Values("cell-ops put", "cell-ops bind", "cell-ops unbind", "cell-ops pause",
                                           "cell-ops resume", "invite new", "invite revoke by code",
                                           "invite revoke by id", "passwd", "dkim tick", "backfill domainids",
                                           "backfill account count", "domain move"),
                         test_name);

// Unknown results that applied, and ones that did not, each followed by
// reads failing as too old half the time; with these seeds some runs give up
// after an unknown result (five too-old attempts in a row right after it).
constexpr const char* kGiveUp[] = {"unknown_applied=0.5,too_old=0.5", "unknown_unapplied=0.5,too_old=0.5"};
constexpr unsigned long kGiveUpSeeds[] = {1, 2, 3, 4, 5, 6, 12, 37, 52};

const std::string kNothingWritten(store::TxError<store::NoBodyError>::kNothingWritten);
const std::string kUnknownCode = "FdbError { error_code: 1021 }";

class GivingUp : public ::testing::TestWithParam<const char*> {};

// Each run ends in one of four ways. It succeeds, as without faults. It
// reports its write and then fails a later read (a tick that cannot list the
// selectors after its step): its write is stored, as without faults. It fails
// with the unknown result, having been unable to read its receipts either:
// its write is stored whole or not at all. Or it fails with its own error,
// saying that nothing was written when a commit of unknown result came
// before, and the store is as before. Receipts are left out of the
// comparisons: a handle whose reads keep failing cannot clear them when it
// closes, and says so in a last line of its own (they age out).
TEST_P(GivingUp, ARunThatFailsAfterAnUnknownResultSaysNothingWasWritten) {
    const Writer& w = writer(GetParam());
    const Ending expected = fault_free(w);
    const auto expected_rows = testing::without_receipts(expected.rows);
    int said = 0;
    for (const char* faults : kGiveUp) {
        for (unsigned long seed : kGiveUpSeeds) {
            SCOPED_TRACE(std::string(faults) + ", seed " + std::to_string(seed));
            testing::FreshStore store;
            w.seed(store);
            const auto before = testing::without_receipts(store.dump());
            const testing::ProgramRun run = w.run(store, testing::engine_faults(faults, seed));
            const bool reported = !run.out.empty() && expected.out.starts_with(run.out);
            if (run.status == 0 || reported) {
                Ending ending = w.ending(store, run);
                ending.rows = testing::without_receipts(ending.rows);
                ending.err = testing::without_receipts_left_line(ending.err);
                if (run.status == 0) {
                    EXPECT_EQ(ending, (Ending{expected.out, expected.err, expected.status, expected_rows}));
                } else {
                    EXPECT_EQ(ending.rows, expected_rows) << run.err;
                }
                continue;
            }
            EXPECT_EQ(run.status, 1) << run.out << run.err;
            EXPECT_EQ(run.out, "");
            const auto after = testing::without_receipts(store.dump());
            if (run.err.find(kUnknownCode) != std::string::npos) {
                // Whole or not at all.
                if (after != before) {
                    EXPECT_EQ(testing::without_receipts(w.ending(store, run).rows), expected_rows) << run.err;
                }
                continue;
            }
            EXPECT_EQ(after, before) << run.err;
            if (run.err.find(kNothingWritten) != std::string::npos) ++said;
        }
    }
    // The seeds reach runs that give up after an unknown result that did not
    // apply.
    EXPECT_GT(said, 0);
}

INSTANTIATE_TEST_SUITE_P(Writers, GivingUp,
                         ::testing::Values("cell-ops put", "cell-ops bind", "cell-ops unbind", "cell-ops pause",
                                           "cell-ops resume", "invite new", "invite revoke by code",
                                           "invite revoke by id", "passwd", "dkim tick", "backfill account count"),
                         test_name);

// The line a run ends with about its receipts says what the run knows of
// them: those it knows to be stored (their commits applied, no clear of them
// did) are "left", those it cannot tell of (a commit of unknown result, one
// still in flight, a clear of unknown result) "may be", and a receipt of a
// commit that failed for certain counts for neither. So under faults that
// reach the give-ups (a first commit reported unknown that applied, did not,
// or is still in flight, then reads failing as too old most of the time),
// the receipts of the run stored once it has ended are at least those it
// says are left and at most those and the ones that may be; a run with no
// such line stored none. The line begins a line of its own. A store that
// cannot be opened takes no write, and nothing is said of receipts.
constexpr const char* kLeftOverFaults[] = {"unknown_plan=u,too_old=0.85", "unknown_plan=a,too_old=0.85",
                                           "unknown_plan=f,too_old=0.85", "unknown_plan=-f,too_old=0.65",
                                           "unknown_applied=0.3,unknown_unapplied=0.3,too_old=0.75"};
constexpr unsigned long kLeftOverSeeds[] = {17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28};

class LeftOver : public ::testing::TestWithParam<const char*> {};

TEST_P(LeftOver, TheLineBoundsTheReceiptsTheRunLeaves) {
    const Writer& w = writer(GetParam());
    int known = 0;
    int unsure = 0;
    for (const char* faults : kLeftOverFaults) {
        for (unsigned long seed : kLeftOverSeeds) {
            SCOPED_TRACE(std::string(faults) + ", seed " + std::to_string(seed));
            testing::FreshStore store;
            w.seed(store);
            const testing::ProgramRun run = w.run(store, testing::engine_faults(faults, seed));
            const std::size_t stored = testing::receipts(store).size();
            const auto said = testing::left_over_line(run.err);
            if (!said) {
                EXPECT_EQ(run.err.find(" of this run "), std::string::npos) << run.err;
                EXPECT_EQ(stored, 0u) << run.out << run.err;
                continue;
            }
            EXPECT_GE(stored, said->known) << run.err;
            EXPECT_LE(stored, said->known + said->maybe) << run.err;
            if (said->known > 0) ++known;
            if (said->maybe > 0) ++unsure;
        }
    }
    RecordProperty("left", known);
    RecordProperty("may be left", unsure);
}

TEST_P(LeftOver, AStoreThatCannotBeOpenedHearsOfNoReceipt) {
    const Writer& w = writer(GetParam());
    testing::FreshStore store;
    w.seed(store);
    const auto before = store.dump();
    const testing::ProgramRun run = w.run(store, {{"FDB_CLUSTER_FILE", store.dir() + "/missing/fdb.cluster"}});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("FdbError { error_code: 1515 }"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(" of this run "), std::string::npos) << run.err;
    EXPECT_EQ(store.dump(), before);
}

INSTANTIATE_TEST_SUITE_P(Writers, LeftOver,
                         ::testing::Values("cell-ops put", "cell-ops bind", "cell-ops unbind", "cell-ops pause",
                                           "cell-ops resume", "invite new", "invite revoke by code",
                                           "invite revoke by id", "passwd", "dkim tick", "backfill domainids",
                                           "backfill account count", "domain move"),
                         test_name);

}  // namespace
}  // namespace korvel
