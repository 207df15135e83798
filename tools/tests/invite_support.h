// Test support for korvel-invite end to end: running the built program and
// seeding invites straight into a store.
#pragma once

#include <string>
#include <vector>

#include "admin/invite.h"
#include "store/keyspace.h"
#include "testing/run_program.h"
#include "testing/store_fixture.h"
#include "text/json.h"

namespace korvel::invite_test {

inline const std::string kInvite = std::string(KORVEL_TOOLS_DIR) + "/korvel-invite";

inline const std::string kUsage =
    "usage:\n"
    "  korvel-invite new --domain <domain> [--uses N] [--days N]\n"
    "                    [--quota-mb N] [--note <text>] [--tenant <id>]\n"
    "  korvel-invite list\n"
    "  korvel-invite show --code <code>\n"
    "  korvel-invite revoke --code <code> --yes\n"
    "  korvel-invite revoke --id <id> --yes      (the short id shown by `list`)\n"
    "\n"
    "The code is printed once by `new` and is not recoverable afterwards: only its\n"
    "hash is stored, so that reading the database cannot hand out working invites.\n";

inline const std::string kHeader =
    "ID       DOMAIN                        USES  STATE           NOTE\n";

inline testing::ProgramRun invite(const std::vector<std::string>& args, testing::ProgramOptions options = {}) {
    return testing::run_program(kInvite, args, options);
}

// A run under injected engine faults.
inline testing::ProgramRun invite_with_faults(const std::vector<std::string>& args, const std::string& faults,
                                              unsigned long seed) {
    return invite(args, {.env = testing::engine_faults(faults, seed)});
}

inline std::string invite_key(const std::string& code) {
    return store::Keyspace::prov_invite(admin::invite::hash_bytes(admin::invite::code_hash(code)));
}

// The stored invite rows, in key order.
inline std::vector<fdb::KeyValue> invite_rows(testing::FreshStore& store) {
    const std::string prefix = store::Keyspace::prov_invite_prefix();
    return store.dump(prefix, prefix + '\xff');
}

// The code printed by `new` on its first line, or "" when there is none.
inline std::string printed_code(const std::string& out) {
    const std::string head = "invite code: ";
    if (out.rfind(head, 0) != 0) return "";
    return out.substr(head.size(), out.find('\n') - head.size());
}

}  // namespace korvel::invite_test
