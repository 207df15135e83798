// DnsMode: who serves a domain's DNS. Stored in a DomainRecord as "external"
// (the default) or "internal".
#pragma once

#include <string_view>

#include "text/json.h"

namespace korvel::admin {

enum class DnsMode { External, Internal };

inline constexpr std::string_view kDnsModeNames[] = {"external", "internal"};
constexpr json::EnumNames json_enum(DnsMode) { return {"DnsMode", kDnsModeNames}; }

}  // namespace korvel::admin
