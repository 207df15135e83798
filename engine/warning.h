// How the engine's lines on stderr show an operator's text (a variable's
// value it ignores, the cluster file beside which it creates no store), and
// the line about a malformed variable.
#pragma once

#include <string>
#include <string_view>

namespace korvel::engine {

// An operator's text (a variable's value, a path) as the engine's lines show
// it: in the suite's debug quoting, except that each byte that is not part of
// valid UTF-8 is written \xhh, as the programs' reports write it, rather than
// as U+FFFD (under which different values would look the same).
std::string quote_text(std::string_view value);

// One line on stderr: the value of `what` is malformed and ignored.
void warn_malformed(std::string_view what, std::string_view value);

}  // namespace korvel::engine
