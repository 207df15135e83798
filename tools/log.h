// The log formatter of the programs that log: WARN and above, one line per
// event on standard output, the level in colour unless NO_COLOR is set.
//
// Line form: "<UTC time, RFC 3339 with microseconds>  WARN <target>: <message>".
#pragma once

#include <string_view>

namespace korvel::log {

enum class Level { Error, Warn };

// Installs the formatter once per process; false if it cannot be installed.
bool install();

// Emits an event when the formatter is installed; otherwise does nothing.
void event(Level level, std::string_view target, std::string_view message);

inline void warn(std::string_view target, std::string_view message) { event(Level::Warn, target, message); }
inline void error(std::string_view target, std::string_view message) { event(Level::Error, target, message); }

}  // namespace korvel::log
