// DomainAtRest: a domain's at-rest encryption policy. Stored in a DomainRecord
// as "optional" (the default) or "required".
#pragma once

#include <string_view>

#include "text/json.h"

namespace korvel::admin {

enum class DomainAtRest { Optional, Required };

inline constexpr std::string_view kDomainAtRestNames[] = {"optional", "required"};
constexpr json::EnumNames json_enum(DomainAtRest) { return {"DomainAtRest", kDomainAtRestNames}; }

}  // namespace korvel::admin
