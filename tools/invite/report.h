// What korvel-invite prints about invites. Pure texts: the caller writes them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/invite.h"

namespace korvel_invite {

// "all uses spent" when used >= max_uses; else "expired" when the expiry is
// set and `now` has reached it; else "usable".
std::string_view state_word(const korvel::admin::InviteRecord& invite, std::int64_t now);

// The lines of `new`: the code, the invite as stored, and the warning that
// the code is shown only this once.
std::string created_report(std::string_view code, const korvel::admin::InviteRecord& stored, std::int64_t now);

// The table of `list`: "no invites" first when there are none, the header,
// then one row per invite in the order given. Control characters in a stored
// id, domain or note are shown escaped (\n, \r, \t, \u{1b}, ...).
std::string list_report(const std::vector<korvel::admin::InviteRecord>& invites, std::int64_t now);

// The same table handed to `write` as it is made, in pieces of whole lines
// of some tens of kilobytes each (the last one shorter): the bytes of
// list_report, without holding all of them at once.
void write_list_report(const std::vector<korvel::admin::InviteRecord>& invites, std::int64_t now,
                       const std::function<void(std::string_view)>& write);

// The answer of `show`: the record's debug form, then its state.
std::string show_report(const korvel::admin::InviteRecord& invite, std::int64_t now);

}  // namespace korvel_invite
