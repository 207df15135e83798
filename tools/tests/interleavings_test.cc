// Two commands on the same keys, interleaved, through the built programs. The
// first (A) runs with every commit applied and then reported as an unknown
// result, and is held right after one of its commits that write (its first,
// unless a row says otherwise); meanwhile a second command (B: another
// operator's run, or the mail server's write) changes the same keys, as the
// opposite command, the same command with another value, or one that puts
// the old value back; then A goes on. A learns from its commit's receipt
// that the commit applied: it ends as it ends in the same interleaving
// without the fault (each row is run so too, to the same endings), with its
// own output and status, and B's change stays in force. A does not write
// again what it wrote there; when that commit was its last, A writes nothing
// once let go. Once both have ended, no receipt of theirs is in the store.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "admin/cell_records.h"
#include "admin/domain_record.h"
#include "admin/invite.h"
#include "demo/deployment.h"
#include "store/keyspace.h"
#include "testing/held_run.h"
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

using store::Keyspace;

// Values the texts of a row name as "{{name}}": the store's folder ("dir"),
// and what a row learns as it runs (an id given, a time stored).
using Vars = std::map<std::string, std::string>;

// `text` with each "{{name}}" replaced by the value of `name`.
std::string filled(const std::string& text, const Vars& vars) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t open; (open = text.find("{{", at)) != std::string::npos;) {
        const std::size_t close = text.find("}}", open);
        if (close == std::string::npos) break;
        const std::string name = text.substr(open + 2, close - open - 2);
        const auto value = vars.find(name);
        EXPECT_NE(value, vars.end()) << "no value for {{" << name << "}}";
        out += text.substr(at, open - at);
        out += value == vars.end() ? "" : value->second;
        at = close + 2;
    }
    return out + text.substr(at);
}

// A built program and the environment an operator runs it in.
struct Program {
    std::string path;
    testing::Environment env;
};

// One run of a program: its arguments and what it reads on standard input.
struct Command {
    Program program;
    std::vector<std::string> args;
    std::string input{};
};

// How a run ended.
struct Ending {
    std::string out;
    std::string err;
    int status = -1;
};

// One row's store and what happened to it.
struct World {
    testing::FreshStore store;
    Vars vars{{"dir", store.dir()}};
    std::vector<fdb::KeyValue> held;     // every row while A was held, before B
    std::vector<fdb::KeyValue> after_b;  // every row once B was done (A's live receipt among them)
    std::string a_out;                   // what A printed on standard output
};

testing::ProgramOptions options_for(const Command& command, const Vars& vars, const testing::Environment& faults) {
    testing::ProgramOptions options{.input = command.input, .kill_after = std::chrono::seconds(60)};
    options.env["KORVEL_ENGINE_FAULTS"] = std::nullopt;
    for (const auto& [name, value] : command.program.env) {
        options.env[name] = value ? std::optional(filled(*value, vars)) : std::nullopt;
    }
    for (const auto& [name, value] : faults) options.env[name] = value;
    return options;
}

std::vector<std::string> args_for(const Command& command, const Vars& vars) {
    std::vector<std::string> args;
    for (const std::string& arg : command.args) args.push_back(filled(arg, vars));
    return args;
}

// A's neighbour on the same keys: another run of a built program, or a write
// straight into the store (as the mail server makes it).
using Other = std::variant<Command, std::function<void(World&)>>;

struct Row {
    const char* name;
    std::function<void(World&)> seed;
    Command a;
    Other b;
    Ending b_ends;  // B's run, when B is a program
    Ending a_ends;
    // Checks what the store holds at the end (B's write in force, A's own
    // where B left it); may learn values that the texts name, from the store
    // or from what A printed.
    std::function<void(World&)> stored;
    // A is held after this commit of its own that writes; when it is not its
    // last, A goes on to its later steps once let go.
    long held_after = 1;
    bool goes_on = false;
};

// Every row of the store but the receipts, one a line, for comparing two
// states: while A is held, its last commit's receipt is in the store.
std::string rows_text(const std::vector<fdb::KeyValue>& rows) {
    std::string text;
    for (const auto& row : testing::without_receipts(rows)) {
        text += ::testing::PrintToString(row.key) + " = " + ::testing::PrintToString(row.value) + "\n";
    }
    return text;
}

// What `rows` holds under `key`.
std::optional<std::string> row_of(const std::vector<fdb::KeyValue>& rows, const std::string& key) {
    for (const auto& row : rows) {
        if (row.key == key) return row.value;
    }
    return std::nullopt;
}

void check_ending(const char* who, const testing::ProgramRun& run, const Ending& expected, const Vars& vars) {
    SCOPED_TRACE(who);
    EXPECT_EQ(run.out, filled(expected.out, vars));
    EXPECT_EQ(run.err, filled(expected.err, vars));
    EXPECT_EQ(run.status, expected.status);
}

void run_row(const Row& row, const testing::Environment& faults) {
    World w;
    row.seed(w);
    const std::vector<fdb::KeyValue> before = w.store.dump();
    const Command& a = row.a;
    testing::ProgramRun b;
    const auto meanwhile = [&] {
        w.held = w.store.dump();
        if (const Command* other = std::get_if<Command>(&row.b)) {
            b = testing::run_program(other->program.path, args_for(*other, w.vars), options_for(*other, w.vars, {}));
        } else {
            std::get<std::function<void(World&)>>(row.b)(w);
        }
        w.after_b = w.store.dump();
    };
    auto held = testing::run_held(a.program.path, args_for(a, w.vars), options_for(a, w.vars, faults),
                                  row.held_after, w.store.dir() + "/release", meanwhile);
    ASSERT_TRUE(held.held) << held.run.out << held.run.err;
    EXPECT_NE(rows_text(w.held), rows_text(before)) << "A was held before its commit applied";
    w.a_out = held.run.out;
    row.stored(w);
    if (std::holds_alternative<Command>(row.b)) check_ending("B", b, row.b_ends, w.vars);
    check_ending("A", held.run, row.a_ends, w.vars);
    if (!row.goes_on) {
        EXPECT_EQ(rows_text(w.store.dump()), rows_text(w.after_b)) << "A wrote again once let go";
    }
    EXPECT_EQ(testing::receipts(w.store), std::vector<fdb::KeyValue>()) << "a receipt outlived its program";
}

// ---- korvel-cell-ops

// Run from cell eu-1.
Command cell_ops(std::vector<std::string> args) {
    return {{cellops::test::kProgram,
             {{"NO_COLOR", "1"}, {"KORVEL_CELL_ID", "eu-1"}, {"KORVEL_CELL_SERVING_STALENESS_SECS", std::nullopt}}},
            std::move(args)};
}

Command bind(const std::string& cell) {
    return cell_ops({"bind", "--domain", "acme.example", "--cell", cell, "--yes"});
}
Command unbind() {
    return cell_ops({"unbind", "--domain", "acme.example", "--yes"});
}
Command pause(const std::string& reason) {
    return cell_ops({"pause", "--domain", "acme.example", "--secs", "120", "--reason", reason, "--yes"});
}
Command resume() {
    return cell_ops({"resume", "--domain", "acme.example"});
}
Command put_capacity(const std::string& capacity) {
    return cell_ops({"put", "--cell", "eu-1", "--capacity", capacity});
}

// A cell-ops run that succeeded, printing `out`.
Ending cell_ops_done(const std::string& out) {
    return {out, "", 0};
}

void cells(World& w) {
    cellops::test::put_cell(w.store, admin::CellRecord{.id = "eu-1", .smtp = "mx.eu-1:25", .mailboxes = 40});
    cellops::test::put_cell(w.store, admin::CellRecord{.id = "eu-2", .smtp = "mx.eu-2:25"});
}

void cells_and_eu1_bound(World& w) {
    cells(w);
    cellops::test::put_binding(w.store, "acme.example", "eu-1", 5);
}

std::function<void(World&)> binding_is(const std::string& cell, std::uint64_t epoch, bool deleted) {
    return [=](World& w) {
        const auto stored = cellops::test::binding(w.store, "acme.example");
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->cell, cell);
        EXPECT_EQ(stored->epoch, epoch);
        EXPECT_EQ(stored->deleted, deleted);
    };
}

std::optional<admin::PauseRecord> stored_pause(World& w) {
    const auto value = w.store.get(Keyspace::domain_pause("acme.example"));
    if (!value) return std::nullopt;
    auto pause = json::decode<admin::PauseRecord>(*value);
    EXPECT_TRUE(pause) << *value;
    return pause ? std::optional(*pause) : std::nullopt;
}

// B's pause is the one in force; its end is the time B printed.
void theirs_paused(World& w) {
    const auto pause = stored_pause(w);
    ASSERT_TRUE(pause);
    EXPECT_EQ(pause->reason, "theirs");
    w.vars["until"] = std::to_string(pause->until_ms);
}

const Ending kTheirPause = {
    "acme.example: WRITES PAUSED for 120s \u2014 theirs\nReads are unaffected. It lifts itself at "
    "{{until}} even if nothing lifts it; `resume` lifts it now.\n",
    "", 0};

// A's pause, as its held commit stored it: its end is the time A printed.
void mine_held(World& w) {
    const auto value = row_of(w.held, Keyspace::domain_pause("acme.example"));
    ASSERT_TRUE(value);
    const auto pause = json::decode<admin::PauseRecord>(*value);
    ASSERT_TRUE(pause) << *value;
    EXPECT_EQ(pause->reason, "mine");
    w.vars["mine_until"] = std::to_string(pause->until_ms);
}

const Ending kMyPause = {
    "acme.example: WRITES PAUSED for 120s \u2014 mine\nReads are unaffected. It lifts itself at "
    "{{mine_until}} even if nothing lifts it; `resume` lifts it now.\n",
    "", 0};

// ---- korvel-passwd

Command passwd(const std::string& password) {
    return {{passwd_test::kPasswd, {}}, {"ann@acme.example"}, password + "\n"};
}

const std::string kPasswdPrompt = passwd_test::kPipeWarning + "New password for ann@acme.example: ";

// ---- korvel-dkim-rotate

Command tick() {
    namespace d = dkim_rotate_test;
    return {{d::kProgram, {}},
            {"tick", "--domain", std::string(d::kDomain), "--master-key-file", "{{dir}}/master.key", "--lifetime-secs",
             "0", "--hold-secs", "0"}};
}

void one_active_key(World& w) {
    namespace d = dkim_rotate_test;
    testing::write_key_file(w.store.dir() + "/master.key", d::kMasterHex + "\n");
    demo::Seed seed;
    seed.domain(demo::domain(d::kDomain, d::kTenant, "5d0c3a7e-1f42-4b8e-9a61-2c7d8e9f0a1b"));
    seed.put(d::dkim_key(), admin::dkimkeys::encode_keys({d::sealed_key("zd1", "active", 1000, 1000)}));
    ASSERT_TRUE(seed.write(*w.store.db()));
}

// The key A pre-published is switched in by B, zd1 retiring: one step of B's
// on A's record.
void switched_by_the_other_tick(World& w) {
    namespace d = dkim_rotate_test;
    auto prepublished = admin::dkimkeys::decode_keys(row_of(w.held, d::dkim_key()).value_or(""));
    ASSERT_TRUE(prepublished);
    ASSERT_EQ(prepublished->size(), 2u);
    EXPECT_EQ((*prepublished)[1].selector, "zd2");
    EXPECT_EQ((*prepublished)[1].state, "published");
    const auto stored = admin::dkimkeys::decode_keys(w.store.get(d::dkim_key()).value_or(""));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 2u);
    std::vector<admin::StoredDkimKey> expected = *prepublished;
    expected[0].state = "retiring";
    expected[1].state = "active";
    for (auto& key : expected) key.state_since = (*stored)[1].state_since;
    EXPECT_EQ(w.store.get(d::dkim_key()), admin::dkimkeys::encode_keys(expected));
    std::string listing = "mail.example: 2 selector(s) published\n";
    for (const auto& key : expected) listing += d::listing_line(key);
    w.vars["listing"] = listing;
}

// ---- korvel-invite

const std::string kInviteCode = "k7m2p9qr-x4tz8wnb-h3jc6dye-fsag5uvk";

Command invite(std::vector<std::string> args) {
    return {{invite_test::kInvite, {}}, std::move(args)};
}

void tenant_and_domain(World& w) {
    demo::Seed seed;
    seed.tenant("t-acme", "acme");
    seed.domain(demo::domain("acme.example", "t-acme", "id-acme"));
    ASSERT_TRUE(seed.write(*w.store.db()));
}

std::string invite_id() {
    return admin::invite::invite_id(admin::invite::code_hash(kInviteCode));
}

void one_invite(World& w) {
    tenant_and_domain(w);
    admin::InviteRecord invite;
    invite.id = invite_id();
    invite.tenant_id = "t-acme";
    invite.domain = "acme.example";
    invite.max_uses = 3;
    invite.note = "for ann";
    invite.created_at = 1718438400;
    w.store.put(invite_test::invite_key(kInviteCode), json::encode(invite));
}

// The mail server redeems the one invite stored: it rewrites it counting one
// use.
void redeem(World& w) {
    const auto rows = invite_test::invite_rows(w.store);
    ASSERT_EQ(rows.size(), 1u);
    auto record = json::decode<admin::InviteRecord>(rows[0].value);
    ASSERT_TRUE(record) << rows[0].value;
    record->used = 1;
    w.store.put(rows[0].key, json::encode(*record));
}

// The invite A printed is the one stored, as the mail server left it: its
// code hashes to the stored key, and the id and expiry A printed are the
// stored ones.
void redeemed_as_printed(World& w) {
    const auto rows = invite_test::invite_rows(w.store);
    ASSERT_EQ(rows.size(), 1u);
    const std::string code = invite_test::printed_code(w.a_out);
    EXPECT_EQ(rows[0].key, invite_test::invite_key(code)) << w.a_out;
    auto record = json::decode<admin::InviteRecord>(rows[0].value);
    ASSERT_TRUE(record) << rows[0].value;
    EXPECT_EQ(record->used, 1u);
    w.vars["code"] = code;
    w.vars["invite_id"] = record->id;
    ASSERT_TRUE(record->expires_at);
    w.vars["expires"] = std::to_string(*record->expires_at);
}

// ---- korvel-backfill-domainids

Command backfill() {
    return {{std::string(KORVEL_TOOLS_DIR) + "/korvel-backfill-domainids", {{"NO_COLOR", "1"}}}, {}};
}

admin::DomainRecord a_example(const std::string& id) {
    admin::DomainRecord d = demo::domain("a.example", "t1", id);
    d.created_at = 1718438400;
    d.selectors = {"s1"};
    return d;
}

void domain_without_id(World& w) {
    demo::Seed seed;
    seed.domain(a_example(""));
    ASSERT_TRUE(seed.write(*w.store.db()));
}

// The domain's record as A's held commit stored it: with the id A gave.
admin::DomainRecord as_given(World& w) {
    auto record = admin::DomainRecord::decode(w.store.get(Keyspace::domain_index("a.example")).value_or(""));
    EXPECT_TRUE(record);
    EXPECT_FALSE(!record || record->domain_id.empty());
    return record.value_or(admin::DomainRecord{});
}

// The mail server edits the domain's DKIM state in the record it reads,
// keeping the id, and writes all three copies.
void edit_domain(World& w) {
    admin::DomainRecord edited = as_given(w);
    edited.selectors = {"s1", "zd2"};
    edited.active_selector = "zd2";
    demo::Seed seed;
    seed.domain(edited);
    ASSERT_TRUE(seed.write(*w.store.db()));
    w.vars["id"] = edited.domain_id;
    w.vars["edited"] = edited.serialize();
}

// The domain is removed: its three copies go.
void remove_domain(World& w) {
    const std::string id = as_given(w).domain_id;
    w.vars["id"] = id;
    w.store.erase(Keyspace::domain_index("a.example"));
    w.store.erase(Keyspace::domain("t1", "a.example"));
    w.store.erase(Keyspace::domain_by_id(id));
}

std::string backfill_summary(int assigned, int errors) {
    return "done: 1 domains scanned, " + std::to_string(assigned) + " assigned, 0 already had an id, " +
           std::to_string(errors) + " errors\n";
}

// ---- korvel-domain-reparent

const admin::MasterKey& move_master() {
    static const admin::MasterKey key = *admin::MasterKey::from_hex(reparent::test::kMasterHex);
    return key;
}

Command move() {
    const std::string domain(demo::kDemoDomain);
    return {{reparent::test::kProgram, {{"NO_COLOR", "1"}, {"KORVEL_DNS_MASTER_KEY_FILE", "{{dir}}/master.key"}}},
            {"--domain", domain, "--to-tenant", "acme", "--apply", "--confirm", domain}};
}

void demo_deployment(World& w) {
    reparent::test::write_master_key(w.store);
    static const demo::Seed deployment = *demo::demo_deployment(move_master());
    ASSERT_TRUE(deployment.write(*w.store.db()));
}

// What a move of the demo domain prints before it claims the move.
const std::string kMovePlan =
    "domain    acme.example\n"
    "  id      7f3a9c1e-4b2d-4e8f-9a61-2c5d8e0b1f47   (PRESERVED by this move)\n"
    "  tenant  t-acme-legacy  ->  t-acme\n"
    "  dnsMode internal\n"
    "carries:\n"
    "        3 custom DNS record(s)\n"
    "        2 audit trail row(s)\n"
    "        1 zone serial record\n"
    "        1 DNSSEC key record (re-sealed)\n"
    "        1 DKIM key record (re-sealed)\n"
    "accounts:\n"
    "        2 in t-acme will have domainId set to 7f3a9c1e-4b2d-4e8f-9a61-2c5d8e0b1f47 \u2014 their MAIL DOES NOT "
    "MOVE\n"
    "            alice@acme.example  (was 0d4c2b1a-dead-4bee-8f00-000000000000)\n"
    "            bob@acme.example  (was unset)\n"
    "        1 in t-acme-legacy ALSO use acme.example and are NOT touched:\n"
    "            postmaster@acme.example\n"
    "            After this move those accounts sit in a tenant that does not\n"
    "            own their domain. Pointing them at it would be a cross-tenant\n"
    "            reference, which account creation refuses outright \u2014 so they\n"
    "            are left alone. Move them with korvel-tenantmove, or delete\n"
    "            them, or move the domain to THEIR tenant instead.\n"
    "\n";

// What a move prints after its plan up to its key phase.
const std::string kMoveCopied =
    "copied   3 custom DNS record(s)\n"
    "copied   2 audit row(s)\n"
    "copied   zone serial\n"
    "re-sealed DNSSEC keys for the destination tenant\n"
    "re-sealed DKIM key for the destination tenant\n";

// ... up to its clearing.
const std::string kMoveFlipped =
    kMoveCopied +
    "moved    registry record -> tenant t-acme (id 7f3a9c1e-4b2d-4e8f-9a61-2c5d8e0b1f47)\n"
    "cleared  source rows under tenant t-acme-legacy\n";

// What the whole move prints after its plan.
const std::string kMoveDone =
    kMoveFlipped +
    "repointed 2 account(s) at domainId 7f3a9c1e-4b2d-4e8f-9a61-2c5d8e0b1f47\n"
    "\n"
    "done     acme.example: t-acme-legacy -> t-acme, domainId 7f3a9c1e-4b2d-4e8f-9a61-2c5d8e0b1f47 unchanged\n";

// The custom record "www A" of the demo domain under `tenant`.
std::string www_a(const std::string& tenant) {
    return Keyspace::dns_rrset_prefix(tenant, demo::kDemoDomain) + std::string("www\0A", 5);
}

// An operator sets the destination's "www A" record, copied by A's held
// commit with the other records of the page.
void www_a_changed(World& w) {
    ASSERT_EQ(row_of(w.held, www_a("t-acme")), R"(["192.0.2.10"])");
    w.store.put(www_a("t-acme"), R"(["192.0.2.77"])");
}

// The move is done, and the record changed after its copy is as it was set.
void moved_keeping_www_a(World& w) {
    auto record = admin::DomainRecord::decode(w.store.get(Keyspace::domain_index(demo::kDemoDomain)).value_or(""));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->tenant, "t-acme");
    EXPECT_EQ(w.store.get(www_a("t-acme")), R"(["192.0.2.77"])");
    EXPECT_EQ(w.store.get(www_a("t-acme-legacy")), std::nullopt);
    const std::string records = Keyspace::dns_rrset_prefix("t-acme", demo::kDemoDomain);
    EXPECT_EQ(w.store.dump(records, Keyspace::prefix_end(records)).size(), 3u);
}

// The account row of alice@acme.example in the destination tenant.
std::string alice() {
    return Keyspace::prov_account("t-acme", "alice@acme.example");
}

std::string domain_id_of(const std::optional<std::string>& row) {
    auto account = json::decode<admin::AccountRecord>(row.value_or(""));
    EXPECT_TRUE(account) << row.value_or("(none)");
    return account ? account->domain_id : std::string();
}

// The mail server gives alice, just repointed by A's held commit, another
// domain id.
void alice_given_another_id(World& w) {
    ASSERT_EQ(domain_id_of(row_of(w.held, alice())), "7f3a9c1e-4b2d-4e8f-9a61-2c5d8e0b1f47");
    auto account = json::decode<admin::AccountRecord>(w.store.get(alice()).value_or(""));
    ASSERT_TRUE(account);
    account->domain_id = "11111111-2222-4333-8444-555555555555";
    w.store.put(alice(), json::encode(*account));
}

// The move, as B made it, is in force: the registry names the destination
// and the keys open under the master key for it.
void moved(World& w) {
    auto record = admin::DomainRecord::decode(w.store.get(Keyspace::domain_index(demo::kDemoDomain)).value_or(""));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->tenant, "t-acme");
    EXPECT_TRUE(reparent::test::keys_open_under(*w.store.db(), move_master(), "t-acme", demo::kDemoDomain));
}

std::vector<Row> rows() {
    const auto nothing = [](World&) {};
    // A check of the store that also learns what A's own pause holds.
    const auto and_mine_held = [](std::function<void(World&)> check) {
        return [check](World& w) {
            mine_held(w);
            check(w);
        };
    };
    return {
        {"bind, then another bind",
         cells,
         bind("eu-1"),
         bind("eu-2"),
         {"acme.example: eu-1 -> eu-2 (epoch 2)\n", "", 0},
         cell_ops_done("acme.example: bound to eu-1 (epoch 1)\n"),
         binding_is("eu-2", 2, false)},
        {"bind, then unbind",
         cells,
         bind("eu-1"),
         unbind(),
         {"acme.example: unbound from eu-1 (tombstone at epoch 2)\n", "", 0},
         cell_ops_done("acme.example: bound to eu-1 (epoch 1)\n"),
         binding_is("eu-1", 2, true)},
        {"unbind, then bind",
         cells_and_eu1_bound,
         unbind(),
         bind("eu-2"),
         {"acme.example: bound to eu-2 (epoch 7)\n", "", 0},
         cell_ops_done("acme.example: unbound from eu-1 (tombstone at epoch 6)\n"),
         binding_is("eu-2", 7, false)},
        {"bind, then a bind back to the old cell",
         cells_and_eu1_bound,
         bind("eu-2"),
         bind("eu-1"),
         {"acme.example: eu-2 -> eu-1 (epoch 7)\n", "", 0},
         cell_ops_done("acme.example: eu-1 -> eu-2 (epoch 6)\n"),
         binding_is("eu-1", 7, false)},
        {"pause, then resume",
         nothing,
         pause("mine"),
         resume(),
         {"acme.example: writes resumed on eu-1\n", "", 0},
         kMyPause,
         and_mine_held([](World& w) { EXPECT_FALSE(stored_pause(w)); })},
        {"pause, then another pause", nothing, pause("mine"), pause("theirs"), kTheirPause, kMyPause,
         and_mine_held(theirs_paused)},
        {"resume, then pause",
         [](World& w) {
             cellops::test::put_pause(w.store, "acme.example", admin::cells::now_ms() + 100000, "tenant move");
         },
         resume(), pause("theirs"), kTheirPause, cell_ops_done("acme.example: writes resumed on eu-1\n"),
         theirs_paused},
        {"put, then another put",
         cells,
         put_capacity("9000"),
         put_capacity("5"),
         {"eu-1       active    smtp=mx.eu-1:25             imap=-                      pop3=-                      "
          "sieve=-                      dl=-                      https=- mailboxes=40 capacity=5\n",
          "", 0},
         cell_ops_done("eu-1       active    smtp=mx.eu-1:25             imap=-                      pop3=-          "
                       "            sieve=-                      dl=-                      https=- mailboxes=40 "
                       "capacity=9000\n"),
         [](World& w) {
             auto cell = json::decode<admin::CellRecord>(w.store.get(Keyspace::cell_record("eu-1")).value_or(""));
             ASSERT_TRUE(cell);
             EXPECT_EQ(cell->capacity, 5u);
             EXPECT_EQ(cell->mailboxes, 40u);
         }},
        {"passwd, then another passwd",
         [](World& w) { passwd_test::seed_accounts(w.store); },
         passwd("the first new password"),
         passwd("the second new password"),
         {passwd_test::success("ann@acme.example"), kPasswdPrompt, 0},
         {passwd_test::success("ann@acme.example"), kPasswdPrompt, 0},
         [](World& w) {
             const auto cred = w.store.get(Keyspace::prov_cred("acct-ann"));
             ASSERT_TRUE(cred);
             EXPECT_TRUE(passwd_test::verifies_independently(*cred, "the second new password"));
             EXPECT_FALSE(passwd_test::verifies_independently(*cred, "the first new password"));
         }},
        {"tick, then another tick",
         one_active_key,
         tick(),
         tick(),
         {"stepped: Switch\n{{listing}}", "", 0},
         // A lists the selectors as it finds them once let go: B's switch.
         {"stepped: PrePublish\n{{listing}}", "", 0},
         switched_by_the_other_tick},
        {"revoke by code, then revoke by id",
         one_invite,
         invite({"revoke", "--code", kInviteCode, "--yes"}),
         invite({"revoke", "--id", invite_id(), "--yes"}),
         {"no such invite\n", "", 1},
         {"revoked\n", "", 0},
         [](World& w) { EXPECT_FALSE(w.store.get(invite_test::invite_key(kInviteCode))); }},
        {"invite new, then the mail server redeems it",
         tenant_and_domain,
         invite({"new", "--domain", "acme.example"}),
         redeem,
         {},
         {"invite code: {{code}}\n"
          "  id        : {{invite_id}}  (use this to revoke it later)\n"
          "  domain    : acme.example\n"
          "  tenant    : t-acme\n"
          "  uses      : 1\n"
          "  expires   : in 14 days (unix {{expires}})\n"
          "  quota     : 1024 MiB\n"
          "\n"
          "Write it down now \u2014 only its hash is stored, so this\n"
          "is the only time it can be shown.\n",
          "", 0},
         redeemed_as_printed},
        {"backfill, then the mail server edits the domain",
         domain_without_id,
         backfill(),
         edit_domain,
         {},
         {"", "  a.example -> domainId {{id}}\n" + backfill_summary(1, 0), 0},
         [](World& w) {
             const std::string& edited = w.vars.at("edited");
             EXPECT_EQ(w.store.get(Keyspace::domain_index("a.example")), edited);
             EXPECT_EQ(w.store.get(Keyspace::domain("t1", "a.example")), edited);
             EXPECT_EQ(w.store.get(Keyspace::domain_by_id(w.vars.at("id"))), edited);
         }},
        {"backfill, then the domain is removed",
         domain_without_id,
         backfill(),
         remove_domain,
         {},
         // A reports the id it gave: its commit applied before the removal.
         {"", "  a.example -> domainId {{id}}\n" + backfill_summary(1, 0), 0},
         [](World& w) { EXPECT_EQ(rows_text(w.store.dump()), ""); }},
        {"move, then the same move",
         demo_deployment,
         move(),
         move(),
         {kMovePlan + kMoveDone, "", 0},
         // A's claim applied; B took the move over and finished it, so A finds
         // the registry moved when it goes on to copy.
         {kMovePlan,
          "copying custom records failed: the registry no longer names t-acme-legacy for acme.example; somebody "
          "moved it while this was running\n",
          1},
         moved},
        {"the move's copy of the DNS records, then one of them is changed",
         demo_deployment,
         move(),
         www_a_changed,
         {},
         {kMovePlan + kMoveDone, "", 0},
         moved_keeping_www_a,
         2,
         true},
        {"the move's audit row, then the same move",
         demo_deployment,
         move(),
         move(),
         {kMovePlan +
              "copied   3 custom DNS record(s)\n"
              "copied   2 audit row(s)\n"
              "copied   zone serial\n"
              "skipped  DNSSEC keys (already sealed for the destination, same keys)\n"
              "skipped  DKIM key (already sealed for the destination, same key)\n" +
              kMoveDone.substr(kMoveCopied.size()),
          "", 0},
         // A's audit row applied; B took the move over and flipped it, so A's
         // flip is refused.
         {kMovePlan + kMoveCopied,
          "REFUSING the flip: another run of the same move of acme.example has taken it over since this run "
          "started.\nThe registry names t-acme; re-run to see the current state before deciding.\n",
          1},
         moved,
         7},
        {"the move's repointing of an account, then the mail server gives it another domain id",
         demo_deployment,
         move(),
         alice_given_another_id,
         {},
         {kMovePlan + kMoveDone, "", 0},
         [](World& w) { EXPECT_EQ(domain_id_of(w.store.get(alice())), "11111111-2222-4333-8444-555555555555"); },
         12,
         true},
    };
}

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

class Interleaving : public ::testing::TestWithParam<Row> {};

// Each row runs twice: with A's commits applied and reported unknown, and
// without faults, to the same endings.
TEST_P(Interleaving, TheOtherWriteStaysAndTheHeldRunReportsOnlyItsOwn) {
    {
        SCOPED_TRACE("every commit of A applied and reported unknown");
        run_row(GetParam(), testing::engine_faults("unknown_applied=1", 1));
    }
    {
        SCOPED_TRACE("without faults");
        run_row(GetParam(), {});
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Interleaving, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace korvel
