// OperatorStatus: an operator's override of a domain's status. A DomainRecord
// holds it optionally (absent: no override); its one value is "disabled".
#pragma once

#include <string_view>

#include "text/json.h"

namespace korvel::admin {

enum class OperatorStatus { Disabled };

inline constexpr std::string_view kOperatorStatusNames[] = {"disabled"};
constexpr json::EnumNames json_enum(OperatorStatus) { return {"OperatorStatus", kOperatorStatusNames}; }

}  // namespace korvel::admin
