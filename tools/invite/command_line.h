// The command line of korvel-invite:
//
//   korvel-invite new --domain <domain> [--uses N] [--days N] [--quota-mb N] [--note <text>] [--tenant <id>]
//   korvel-invite list
//   korvel-invite show --code <code>
//   korvel-invite revoke (--code <code> | --id <id>) --yes
//   korvel-invite reserved
//
// The first argument is the subcommand, exactly; options are found anywhere
// after the program name by the suite's option scanner (first occurrence,
// value = the next argument). Every check is made here, before the database
// is opened, after the program's check that every argument is UTF-8;
// `reserved` is carried out here too. `new` and `revoke` write and have no
// dry run: given an argument anywhere that asks for one ("--dry-run", "-n"
// and the other spellings text::asks_for_dry_run names), they refuse it
// (status 2) before any other check of theirs; then they refuse (status 2) a
// command line that does not read one way (text::writer_line_fault). The
// other subcommands ignore arguments they do not look up.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "text/options.h"

namespace korvel_invite {

// `new`: the domain trimmed and ASCII lower-cased (never empty), the tenant as
// typed, the quota already in bytes.
struct Create {
    std::string domain;
    std::optional<std::string> tenant;
    std::uint32_t max_uses = 1;
    std::uint64_t days = 14;
    std::uint64_t quota_bytes = 0;
    std::string note;

    bool operator==(const Create&) const = default;
};
struct List {
    bool operator==(const List&) const = default;
};
struct Show {
    std::string code;  // as typed
    bool operator==(const Show&) const = default;
};
struct Revoke {
    bool by_id = false;  // `value` is a short id (else a code), as typed
    std::string value;
    bool operator==(const Revoke&) const = default;
};
using InvitePlan = std::variant<Create, List, Show, Revoke>;

// A run that ends on the command line: what it prints and its status.
struct Finished {
    int status = 0;
    std::string out;
    std::string err;

    bool operator==(const Finished&) const = default;
};

extern const std::string_view kUsage;
extern const std::array<std::string_view, 38> kReservedLocalParts;

// The plan, or how the run ends. `now` (seconds since the Unix epoch) bounds
// --days: an expiry that would not fit a signed 64-bit count is refused.
std::variant<InvitePlan, Finished> read_command_line(const korvel::text::Options& args, std::int64_t now);

// The value of option `name` as an unsigned 64-bit number: an optional "+",
// then one or more ASCII digits, at most 18446744073709551615; `fallback`
// when the option is absent; otherwise the number message with status 2.
std::expected<std::uint64_t, Finished> num(const korvel::text::Options& args, std::string_view name,
                                           std::uint64_t fallback);

// The number message of option `name` and the value as typed.
Finished not_a_number(std::string_view name, std::string_view typed);

// The expiry of an invite made `now` for `days` days: none for 0 days; an
// error when now + days × 86400 does not fit a signed 64-bit count.
std::expected<std::optional<std::int64_t>, std::monostate> expiry(std::int64_t now, std::uint64_t days);

}  // namespace korvel_invite
