// Every report of the suite, end to end, with stored text (and echoed
// arguments, paths and environment values) that carry line breaks, a tab, a
// backslash, a bidi override, a C1 control, a zero-width character, blanks
// other than U+0020 and characters that show as nothing: nothing of it
// reaches the terminal raw, no line is split or added, and what is shown
// tells the stored text apart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "admin/cell_records.h"
#include "admin/cells.h"
#include "admin/dkimkeys.h"
#include "admin/invite.h"
#include "demo/deployment.h"
#include "dns/dnssec.h"
#include "store/keyspace.h"
#include "testing/run_program.h"
#include "testing/store_fixture.h"
#include "text/json.h"
#include "text/unicode.h"

namespace korvel {
namespace {

using store::Keyspace;

// The hostile value: CR, LF, TAB, U+202E (right-to-left override), a stored
// backslash before "n", U+0085 (a C1 control), U+200B (zero width space),
// U+034F (combining grapheme joiner), the variation selectors U+FE0F and
// U+E0100, U+3164 (Hangul filler), and the blanks U+00A0 (no-break space),
// U+2009 (thin space) and U+3000 (ideographic space).
const std::string kHostile = "a\rb\nc\td\u202ee\\n\u0085f\u200bg\u034fh\ufe0fi\U000E0100j\u3164k\u00a0l\u2009m\u3000n";
// How a one-line field shows it.
const std::string kShown =
    R"(a\rb\nc\td\u{202e}e\\n\u{85}f\u{200b}g\u{34f}h\u{fe0f}i\u{e0100}j\u{3164}k\u{a0}l\u{2009}m\u{3000}n)";
// The part of kShown after the characters that the older renderings began
// with (a Sieve string drops a backslash, so its renderings are spelled out).
const std::string kShownTail = R"(\u{34f}h\u{fe0f}i\u{e0100}j\u{3164}k\u{a0}l\u{2009}m\u{3000}n)";
// How a JSON report shows it: the same JSON value, each escaped character
// as \uxxxx (a surrogate pair above U+FFFF).
const std::string kJson =
    R"(a\rb\nc\td\u202ee\\n\u0085f\u200bg\u034fh\ufe0fi\udb40\udd00j\u3164k\u00a0l\u2009m\u3000n)";
// A value that needs no escape, as many characters long as kShown, so that
// every padded column lines up the same way.
const std::string kClean =
    "a/rb/nc/td/u{202e}e//n/u{85}f/u{200b}g/u{34f}h/u{fe0f}i/u{e0100}j/u{3164}k/u{a0}l/u{2009}m/u{3000}n";

std::string tool(const char* name) {
    return std::string(KORVEL_TOOLS_DIR) + "/" + name;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string with_value(const std::string& text, const std::string& value) {
    return replace_all(text, "{V}", value);
}

// Every character of `text` that a terminal would act on, not show or show
// as a plain blank, as code points; LF, which ends the report's own lines, is
// the one allowed, and U+0020 the one blank. Ill-formed UTF-8 is named as such.
std::string raw_controls(const std::string& text) {
    if (!text::is_valid_utf8(text)) return "ill-formed UTF-8";
    std::string found;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = text::next_scalar(text, pos);
        const bool control = (c < 0x20 && c != '\n') || (c >= 0x7F && c <= 0x9F);
        const bool format = (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
                            (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF || c == 0x061C || c == 0x2028 || c == 0x2029;
        const bool blank =
            c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
        const bool invisible = c == 0x034F || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF) ||
                               (c >= 0x180B && c <= 0x180F) || c == 0x17B4 || c == 0x17B5 || c == 0x115F ||
                               c == 0x1160 || c == 0x3164 || c == 0xFFA0;
        if (control || format || blank || invisible) found += " U+" + std::to_string(static_cast<std::uint32_t>(c));
    }
    return found;
}

std::size_t lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The seconds a write-pause has left change from one run to the next.
std::string steady(const std::string& text) {
    return std::regex_replace(text, std::regex("paused, [0-9]+s left"), "paused, Ns left");
}

struct Report {
    const char* name;
    std::string program{};
    std::function<void(testing::FreshStore&, const std::string& value)> seed{};
    std::vector<std::string> args{};  // "{V}" stands for the value, "{DIR}" for the store's folder
    testing::Environment env{};       // values too
    std::string input{};
    // What the run with the hostile value prints, exactly, where given
    // ("{DIR}" standing for the store's folder, which each run has its own).
    std::optional<std::string> out{}, err{};
    // How the report shows the value where it shows a clean one; none where
    // it shows it in more than one way (a script's error and its source).
    std::optional<std::string> shown = kShown;
    // Line feeds of the value that the report keeps (a script's source is
    // printed as lines).
    std::size_t kept_line_feeds = 0;
};

testing::ProgramRun run_with(const Report& r, const std::string& value) {
    testing::FreshStore store;
    if (r.seed) r.seed(store, value);
    std::vector<std::string> args;
    for (const std::string& a : r.args) args.push_back(replace_all(with_value(a, value), "{DIR}", store.dir()));
    testing::ProgramOptions options{.env = {{"NO_COLOR", "1"},
                                            {"KORVEL_ENGINE_FAULTS", std::nullopt},
                                            {"KORVEL_DNS_MASTER_KEY_FILE", std::nullopt},
                                            {"KORVEL_CELL_ID", "eu-1"}},
                                    .input = r.input};
    for (const auto& [name, set] : r.env) options.env[name] = set ? std::optional(with_value(*set, value)) : set;
    testing::ProgramRun run = testing::run_program(r.program, args, options);
    run.out = replace_all(run.out, store.dir(), "{DIR}");
    run.err = replace_all(run.err, store.dir(), "{DIR}");
    return run;
}

void write(testing::FreshStore& store, const demo::Seed& seed) {
    ASSERT_TRUE(seed.write(*store.db()));
}

void put_cell(testing::FreshStore& store, const admin::CellRecord& cell) {
    store.put(Keyspace::cell_record(cell.id), json::encode(cell));
}

admin::InviteRecord invite(const std::string& value) {
    return admin::InviteRecord{.id = value,
                               .tenant_id = "t1",
                               .domain = value,
                               .quota_bytes = 1048576,
                               .expires_at = std::nullopt,
                               .max_uses = 3,
                               .used = 1,
                               .note = value,
                               .created_at = 1718438400};
}

// mail.example of tenant t-mail with one DKIM key under `selector`.
const std::string kDkimMasterHex = "8899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677";

void selector(testing::FreshStore& store, const std::string& selector, std::uint64_t created) {
    demo::Seed seed;
    seed.domain(demo::domain("mail.example", "t-mail", "id-mail"));
    write(store, seed);
    // Sealed under the master key the tick is given, so that the tick gets
    // past its proof of that key.
    const auto master = admin::MasterKey::from_hex(kDkimMasterHex);
    const auto sealed = master->seal(admin::dkimkeys::aad_for("t-mail", "mail.example", selector), "PEM");
    store.put(Keyspace::dkim_key("t-mail", "mail.example"),
              admin::dkimkeys::encode_keys({admin::StoredDkimKey{.selector = selector,
                                                                 .algorithm = "rsa-sha256",
                                                                 .created = created,
                                                                 .state = "active",
                                                                 .state_since = created,
                                                                 .public_spki = "x",
                                                                 .sealed_pkcs8_pem = dnssec::b64(*sealed)}}));
}

// The domain <value>.example of tenant <value> with domainId <value>, one
// account of tenant t-dst that uses it without a domainId (a cross-tenant
// finding; repointed by a move to t-dst) and one of its own tenant.
demo::Seed accounts_in(const std::string& value) {
    demo::Seed seed;
    seed.tenant(value, "odd");
    seed.tenant("t-dst", "dest");
    seed.domain(demo::domain(value + ".example", value, value));
    seed.account(demo::account("t-dst", value + "@" + value + ".example", ""));
    seed.account(demo::account(value, value + "2@" + value + ".example", value));
    return seed;
}

const std::string kDoNotDeploy =
    "DO NOT DEPLOY THIS PARSER until these are resolved. Each one means the account's\n"
    "mail lands in INBOX instead of the folder its filter names, with nothing but a log\n"
    "line to say so.\n";

std::vector<Report> reports() {
    const std::string V = kShown;
    const std::string none(21, ' ');  // after "-" in an endpoint column of 22
    return {
        {.name = "sieve-scan, a named script that parses (verbose)",
         .program = tool("korvel-sieve-scan"),
         .seed = [](testing::FreshStore& s,
                    const std::string& v) { s.put(std::string("prov\0sievescript\0", 17) + v + '\0' + v, "keep;\n"); },
         .args = {"-v"},
         .out = "ok    " + V + " [" + V +
                "]\n\nscanned  1 script(s)\nparse ok 1\nFAILING  0\n\n"
                "Every stored script still parses. Safe to deploy this parser.\n",
         .err = ""},
        {.name = "sieve-scan, an active script that fails, quoting the value in its error and source",
         .program = tool("korvel-sieve-scan"),
         .seed = [](testing::FreshStore& s,
                    const std::string& v) { s.put(std::string("prov\0sieve\0", 11) + v, "require \"" + v + "\";"); },
         // The Sieve string drops the backslash before "n".
         .out = "\nscanned  1 script(s)\nparse ok 0\nFAILING  1\n\n---\naddress " + V +
                "\nscript  active\n"
                "error   unsupported capability: a\\rb\\nc\\td\\u{202e}en\\u{85}f\\u{200b}g" +
                kShownTail + "\nsource  require \"a\\rb\n        c\\td\\u{202e}e\\\\n\\u{85}f\\u{200b}g" + kShownTail +
                "\";\n---\n\n" + kDoNotDeploy,
         .err = "",
         .shown = std::nullopt,
         .kept_line_feeds = 1},
        {.name = "cell-ops list, this cell's id, endpoints",
         .program = tool("korvel-cell-ops"),
         .seed = [](testing::FreshStore& s,
                    const std::string& v) { put_cell(s, admin::CellRecord{.id = v, .smtp = v, .https = v}); },
         .args = {"list"},
         .env = {{"KORVEL_CELL_ID", "{V}"}},
         .out = V + " active    smtp=" + V + " imap=-" + none + " pop3=-" + none + " sieve=-" + none + " dl=-" + none +
                " https=" + V + " mailboxes=0 capacity=0 <- this cell\n",
         .err = ""},
        {.name = "cell-ops show, a stored cell",
         .program = tool("korvel-cell-ops"),
         .seed = [](testing::FreshStore& s,
                    const std::string& v) { put_cell(s, admin::CellRecord{.id = v, .imap = v, .capacity = 4}); },
         .args = {"show", "--cell", "{V}"}},
        {.name = "cell-ops show, no such cell",
         .program = tool("korvel-cell-ops"),
         .args = {"show", "--cell", "{V}"},
         .out = "no such cell: " + V + "\n",
         .err = ""},
        {.name = "cell-ops pauses, domain and reason",
         .program = tool("korvel-cell-ops"),
         .seed =
             [](testing::FreshStore& s, const std::string& v) {
                 const admin::PauseRecord pause{
                     .domain = v, .until_ms = admin::cells::now_ms() + 200000, .set_at_ms = 1, .reason = v};
                 s.put(Keyspace::domain_pause(v), json::encode(pause));
             },
         .args = {"pauses"}},
        {.name = "cell-ops pauses, none in force on KORVEL_CELL_ID",
         .program = tool("korvel-cell-ops"),
         .args = {"pauses"},
         .env = {{"KORVEL_CELL_ID", "{V}"}},
         .out = "no write-pause is in force on " + V + "\n",
         .err = ""},
        {.name = "cell-ops pause without --yes, the domain it was given",
         .program = tool("korvel-cell-ops"),
         .args = {"pause", "--domain", "{V}", "--secs", "60", "--reason", "cutover"},
         .out = "",
         .err = "pause REFUSES WRITES for " + V +
                " on this cell for 60s.\n\nReads keep working; senders get a temporary failure and retry, so no mail "
                "is lost. It lifts itself when the window ends.\n\nRe-run with --yes.\n"},
        {.name = "cell-ops audit, a fenced domain",
         .program = tool("korvel-cell-ops"),
         .seed =
             [](testing::FreshStore& s, const std::string& v) {
                 put_cell(s, admin::CellRecord{.id = "eu-1"});
                 put_cell(s, admin::CellRecord{.id = v});
                 s.put(Keyspace::cell_domain(v),
                       json::encode(admin::Binding{.tenant = v, .cell = v, .epoch = 7, .updated_ms = 5}));
             },
         .args = {"audit", "--domains", "{V}"}},
        {.name = "cell-ops route, local on KORVEL_CELL_ID",
         .program = tool("korvel-cell-ops"),
         .args = {"route", "--domain", "{V}"},
         .env = {{"KORVEL_CELL_ID", "{V}"}}},
        {.name = "domain-reparent audit, text",
         .program = tool("korvel-domain-reparent"),
         .seed = [](testing::FreshStore& s, const std::string& v) { write(s, accounts_in(v)); },
         .args = {"audit"}},
        {.name = "domain-reparent audit, JSON",
         .program = tool("korvel-domain-reparent"),
         .seed = [](testing::FreshStore& s, const std::string& v) { write(s, accounts_in(v)); },
         .args = {"audit", "--json"},
         // The same JSON values: C1, bidi and zero-width characters as \u escapes.
         .out = R"({"accountsSeen":2,"domainsSeen":1,"truncated":false,"undecodable":0,"danglingCount":0,)"
                R"("crossTenantCount":1,"danglingSample":[],"crossTenantSample":[")" +
                kJson + "@" + kJson + ".example is in tenant t-dst but " + kJson + ".example belongs to tenant " +
                kJson + "\"]}\n",
         .err = "",
         .shown = kJson},
        {.name = "domain-reparent move, dry run",
         .program = tool("korvel-domain-reparent"),
         .seed = [](testing::FreshStore& s, const std::string& v) { write(s, accounts_in(v)); },
         .args = {"--domain", "{V}.example", "--to-tenant", "t-dst"}},
        {.name = "domain-reparent move, --confirm that does not match",
         .program = tool("korvel-domain-reparent"),
         .args = {"--domain", "{V}.example", "--to-tenant", "t-dst", "--apply", "--confirm", "{V}"}},
        {.name = "domain-reparent, a master key file that is not there",
         .program = tool("korvel-domain-reparent"),
         .args = {"audit"},
         .env = {{"KORVEL_DNS_MASTER_KEY_FILE", "/nonexistent/{V}.key"}},
         .out = "",
         .err = "KORVEL_DNS_MASTER_KEY_FILE=/nonexistent/" + V +
                ".key could not be loaded: master key unavailable: /nonexistent/" + V +
                ".key: No such file or directory\nFix the file (or unset the variable if this host holds no keys).\n"},
        {.name = "backfill-domainids, dry run",
         .program = tool("korvel-backfill-domainids"),
         .seed =
             [](testing::FreshStore& s, const std::string& v) {
                 demo::Seed seed;
                 seed.domain(demo::domain(v + ".example", v, ""));
                 write(s, seed);
             },
         .args = {"--dry-run"},
         .out = "",
         .err = "  would assign domainId to " + V + ".example (tenant " + V +
                ")\ndone: 1 domains scanned, 1 assigned (dry-run), 0 already had an id, 0 errors\n"},
        {.name = "dkim-rotate show, a stored selector",
         .program = tool("korvel-dkim-rotate"),
         .seed = [](testing::FreshStore& s, const std::string& v) { selector(s, v, 10); },
         .args = {"show", "--domain", "mail.example"},
         .out = "mail.example: 1 selector(s) published\n  " + V + " v=DKIM1; k=rsa; p=x\u2026\n",
         .err = ""},
        {.name = "dkim-rotate tick, no step, the reason naming the selector",
         .program = tool("korvel-dkim-rotate"),
         .seed =
             [](testing::FreshStore& s, const std::string& v) {
                 selector(s, v, 9000000000);  // far ahead: within its lifetime
                 const std::string key = s.dir() + "/master.key";
                 std::ofstream(key) << kDkimMasterHex << "\n";
                 ::chmod(key.c_str(), 0600);
             },
         .args = {"tick", "--domain", "mail.example", "--master-key-file", "{DIR}/master.key"},
         .out = "no step: selector " + V +
                " within lifetime until 9007776000\nmail.example: 1 selector(s) published\n  " + V +
                " v=DKIM1; k=rsa; p=x\u2026\n",
         .err = ""},
        {.name = "dkim-rotate tick refused, a stored selector the master key does not open",
         .program = tool("korvel-dkim-rotate"),
         .seed =
             [](testing::FreshStore& s, const std::string& v) {
                 selector(s, v, 10);
                 const std::string key = s.dir() + "/other.key";
                 std::ofstream(key) << std::string(64, 'e') << "\n";
                 ::chmod(key.c_str(), 0600);
             },
         .args = {"tick", "--domain", "mail.example", "--master-key-file", "{DIR}/other.key"},
         .out = "",
         .err = "rotation refused: stored DKIM key did not decrypt (selector " + V +
                ": AEAD open failed (wrong master key, or a ciphertext moved between slots)); REFUSING to rotate "
                "\u2014 check the master key file {DIR}/other.key (--master-key-file) before anything else\n"},
        {.name = "dkim-rotate tick refused, a stored selector whose sealed half is not base64",
         .program = tool("korvel-dkim-rotate"),
         .seed =
             [](testing::FreshStore& s, const std::string& v) {
                 selector(s, v, 10);
                 auto keys = admin::dkimkeys::decode_keys(
                     s.get(Keyspace::dkim_key("t-mail", "mail.example")).value_or(""));
                 ASSERT_TRUE(keys);
                 (*keys)[0].sealed_pkcs8_pem = "not base64!";
                 s.put(Keyspace::dkim_key("t-mail", "mail.example"), admin::dkimkeys::encode_keys(*keys));
                 const std::string key = s.dir() + "/master.key";
                 std::ofstream(key) << kDkimMasterHex << "\n";
                 ::chmod(key.c_str(), 0600);
             },
         .args = {"tick", "--domain", "mail.example", "--master-key-file", "{DIR}/master.key"},
         .out = "",
         .err = "rotation refused: stored zone-key record is not readable: selector " + V +
                ": sealed pem is not base64\n"},
        {.name = "dkim-rotate show, a domain nobody knows",
         .program = tool("korvel-dkim-rotate"),
         .args = {"show", "--domain", "{V}"}},
        {.name = "dkim-rotate tick, a master key file that is not there",
         .program = tool("korvel-dkim-rotate"),
         .args = {"tick", "--domain", "mail.example", "--master-key-file", "/nonexistent/{V}.key"},
         .out = "",
         .err = "master key unavailable: /nonexistent/" + V + ".key: No such file or directory\n"},
        {.name = "invite list, id, domain and note",
         .program = tool("korvel-invite"),
         .seed =
             [](testing::FreshStore& s, const std::string& v) {
                 demo::Seed seed;
                 demo::add_invite(seed, "h7rkx2mq-4ptw9bzc-n3fva8ey-5sdgu6jk", invite(v));
                 // add_invite names the invite by its code; this one carries the value.
                 seed.put(seed.rows().back().key, json::encode(invite(v)));
                 write(s, seed);
             },
         .args = {"list"},
         .out = "ID       DOMAIN                        USES  STATE           NOTE\n" + V + " " + V +
                "   1/3    usable          " + V + "\n",
         .err = ""},
        {.name = "invite show",
         .program = tool("korvel-invite"),
         .seed =
             [](testing::FreshStore& s, const std::string& v) {
                 demo::Seed seed;
                 demo::add_invite(seed, "h7rkx2mq-4ptw9bzc-n3fva8ey-5sdgu6jk", invite(v));
                 seed.put(seed.rows().back().key, json::encode(invite(v)));
                 write(s, seed);
             },
         .args = {"show", "--code", "h7rkx2mq-4ptw9bzc-n3fva8ey-5sdgu6jk"}},
        {.name = "passwd, the address it was given",
         .program = tool("korvel-passwd"),
         .args = {"{V}@x.example"},
         .input = "a long enough password\n",
         .out = "",
         .err = "warning: reading the password from a pipe rather than a terminal\nNew password for " + V +
                "@x.example: \nno such account: " + V + "@x.example\n"},
        {.name = "the engine's warnings about its environment, through any program",
         .program = tool("korvel-sieve-scan"),
         .env = {{"KORVEL_ENGINE_FAULTS", "{V}"}, {"KORVEL_ENGINE_SEED", "{V}"}, {"KORVEL_ENGINE_LATENCY_US", "{V}"}},
         .err = "korvel engine: ignoring malformed KORVEL_ENGINE_SEED \"" + V +
                "\"\n"
                "korvel engine: ignoring malformed KORVEL_ENGINE_FAULTS entry \"" +
                V +
                "\"\n"
                "korvel engine: ignoring malformed KORVEL_ENGINE_LATENCY_US \"" +
                V + "\"\n"},
    };
}

TEST(TerminalSafety, NoStoredTextReachesATerminalRaw) {
    for (const Report& r : reports()) {
        SCOPED_TRACE(r.name);
        const testing::ProgramRun clean = run_with(r, kClean);
        const testing::ProgramRun hostile = run_with(r, kHostile);
        EXPECT_EQ(raw_controls(hostile.out), "") << hostile.out;
        EXPECT_EQ(raw_controls(hostile.err), "") << hostile.err;
        EXPECT_EQ(hostile.status, clean.status) << hostile.err;
        EXPECT_EQ(lines(hostile.out), lines(clean.out) + r.kept_line_feeds) << hostile.out;
        EXPECT_EQ(lines(hostile.err), lines(clean.err)) << hostile.err;
        // The hostile value shows exactly where the clean one stands.
        if (r.shown) {
            EXPECT_EQ(steady(hostile.out), steady(replace_all(clean.out, kClean, *r.shown)));
            EXPECT_EQ(hostile.err, replace_all(clean.err, kClean, *r.shown));
        }
        EXPECT_NE(hostile.out + hostile.err, clean.out + clean.err) << "the value is not in this report";
        if (r.out) {
            EXPECT_EQ(hostile.out, *r.out);
        }
        if (r.err) {
            EXPECT_EQ(hostile.err, *r.err);
        }
    }
}

}  // namespace
}  // namespace korvel
