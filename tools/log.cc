/*
 * Formats warnings and errors as one line each on standard output, stamped with the UTC time to
 * the microsecond, but only once install has run. install lets a single caller set the
 * process-wide flag and reads NO_COLOR to choose colour. event builds the whole line first, then
 * writes and flushes it under a mutex, so lines from event never interleave.
 */
#include "tools/log.h"

#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace korvel::log {

namespace {

std::atomic<bool> installed{false};
bool colour = true;
std::mutex out_mu;

std::string utc_now() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::tm tm{};
    gmtime_r(&tv.tv_sec, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    // strftime's count excludes the terminator, so the microseconds follow the seconds directly:
    // tv_usec 5 gives ".000005Z".
    std::snprintf(buf + n, sizeof buf - n, ".%06ldZ", static_cast<long>(tv.tv_usec));
    return buf;
}

}  // namespace

bool install() {
    bool expected = false;
    if (!installed.compare_exchange_strong(expected, true)) return false;  // a second install is refused
    const char* no_colour = std::getenv("NO_COLOR");
    // A NO_COLOR that is set but empty counts as unset, so colour stays on.
    colour = no_colour == nullptr || *no_colour == '\0';
    return true;
}

void event(Level level, std::string_view target, std::string_view message) {
    if (!installed.load()) return;
    const char* name = level == Level::Error ? "ERROR" : " WARN";
    const char* on = level == Level::Error ? "\x1b[31m" : "\x1b[33m";
    std::string line = utc_now() + " ";
    if (colour) line += on;
    line += name;
    if (colour) line += "\x1b[0m";
    line.append(" ").append(target).append(": ").append(message).append("\n");
    std::lock_guard lock(out_mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace korvel::log
