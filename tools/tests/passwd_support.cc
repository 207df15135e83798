/*
 * Builds the data and checks that the korvel-passwd tests share. seed_accounts writes two accounts
 * of tenant "acme", each with failed-login counters, application passwords and a session, plus a
 * group address row and an unparseable address row. cleared_rows names the rows of "acct-ann"
 * among these that a password change clears. verifies_independently checks a PHC string with
 * Python's argon2 module rather than the suite's own code.
 */
#include "tools/tests/passwd_support.h"

#include <unistd.h>

#include "admin/provision.h"
#include "demo/deployment.h"
#include "store/keyspace.h"

namespace korvel::passwd_test {

using store::Keyspace;

void seed_accounts(testing::FreshStore& store) {
    demo::Seed seed;
    seed.tenant("acme", "Acme");
    admin::AccountRecord ann = demo::account("acme", "ann@acme.example", "d1");
    ann.id = "acct-ann";
    ann.aliases = {"Ann.Smith@acme.example", "a@acme.example"};
    seed.account(ann);
    admin::AccountRecord ann2 = demo::account("acme", "ann2@acme.example", "d1");
    ann2.id = "acct-ann2";
    seed.account(ann2);
    // Five counters: ann's address, both aliases, a lowercased form of one alias, and ann2's
    // address; cleared_rows keeps only three of them.
    for (const char* addr : {"ann@acme.example", "Ann.Smith@acme.example", "ann.smith@acme.example", "a@acme.example",
                             "ann2@acme.example"}) {
        seed.put(Keyspace::prov_authfail(addr), "4");
    }
    for (const char* id : {"acct-ann", "acct-ann2"}) {
        seed.put(Keyspace::app_password_prefix(id) + "imap-phone", "$argon2id$app");
        seed.put(Keyspace::app_password_prefix(id) + "smtp-laptop", "$argon2id$app");
        seed.put(Keyspace::prov_session_prefix(id) + "7f3a", "{\"exp\":1}");
    }
    seed.put(Keyspace::prov_cred("acct-ann"), kOldCredential);
    seed.put(
        Keyspace::prov_addr("team@acme.example"),
        R"({"entity":"group","id":"g1","tenantId":"acme","address":"team@acme.example","domain":"acme.example","owner":"ann@acme.example"})");
    seed.put(Keyspace::prov_addr("bad@acme.example"), "{not json");
    auto written = seed.write(*store.db());
    // Throws on a failed write, so no test runs against a half-seeded store.
    if (!written) throw std::runtime_error(written.error());
}

std::vector<std::string> cleared_rows() {
    return {
        Keyspace::prov_authfail("ann@acme.example"),
        Keyspace::prov_authfail("Ann.Smith@acme.example"),
        Keyspace::prov_authfail("a@acme.example"),
        Keyspace::app_password_prefix("acct-ann") + "imap-phone",
        Keyspace::app_password_prefix("acct-ann") + "smtp-laptop",
        Keyspace::prov_session_prefix("acct-ann") + "7f3a",
    };
}

bool verifies_independently(const std::string& phc, const std::string& password) {
    // The script exits 3 when the PHC prefix is not Argon2id v=19 with m=19456, t=2, p=1.
    static const char* const kScript =
        "import sys\n"
        "from argon2 import PasswordHasher, Type\n"
        "from argon2.exceptions import VerificationError\n"
        "from argon2.low_level import verify_secret\n"
        "phc, pw = sys.argv[1].encode(), sys.argv[2].encode()\n"
        "if not phc.startswith(b'$argon2id$v=19$m=19456,t=2,p=1$'): sys.exit(3)\n"
        "try:\n"
        "    verify_secret(phc, pw, Type.ID)\n"
        "except VerificationError:\n"
        "    sys.exit(1)\n"
        "sys.exit(0)\n";
    auto run = testing::run_program("/usr/bin/python3", {"-c", kScript, phc, password});
    // Status 0 means it verifies and 1 means a mismatch; any other status (3, or a missing
    // interpreter or module) throws with stderr rather than counting as a mismatch.
    if (run.status != 0 && run.status != 1) throw std::runtime_error("python3-argon2 failed: " + run.err);
    return run.status == 0;
}

}  // namespace korvel::passwd_test
