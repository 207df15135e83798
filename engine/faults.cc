#include "engine/faults.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <string>

#include "engine/warning.h"

namespace korvel::engine {

namespace {

bool parse_probability(std::string_view text, double& out) {
    std::string s(text);
    char* end = nullptr;
    double v = strtod(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size() || !(v >= 0 && v <= 1)) return false;
    out = v;
    return true;
}

template <class Int>
bool parse_integer(std::string_view text, Int& out) {
    Int v{};
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return false;
    out = v;
    return true;
}

// Writing commits of the whole process, for crash_after_commits and
// pause_after_commits; commits that wrote nothing, for pause_after_reads;
// gets that read the store, for pause_after_gets.
std::atomic<long> g_durable_commits{0};
std::atomic<long> g_read_only_commits{0};
std::atomic<long> g_store_gets{0};

// The step pause_at holds the process at, and its pause file, armed once
// for the process: the pause VFS has no database to ask. The file is
// written before the step is published and never changes after.
std::atomic<PauseStep> g_pause_at{PauseStep::kNone};
std::atomic<bool> g_pause_held{false};
std::once_flag g_pause_armed;
std::string g_pause_file;

constexpr struct {
    std::string_view name;
    PauseStep step;
} kPauseSteps[] = {
    {"write_lock", PauseStep::kWriteLock},     {"rows_written", PauseStep::kRowsWritten},
    {"log_restart", PauseStep::kLogRestart},   {"log_cut", PauseStep::kLogCut},
    {"index_header", PauseStep::kIndexHeader}, {"committed", PauseStep::kCommitted},
    {"checkpoint", PauseStep::kCheckpoint},    {"checkpoint_end", PauseStep::kCheckpointEnd},
    {"last_close", PauseStep::kLastClose},
};

bool parse_pause_step(std::string_view text, PauseStep& out) {
    for (const auto& s : kPauseSteps) {
        if (s.name == text) {
            out = s.step;
            return true;
        }
    }
    return false;
}

// Creates "<file>.paused", then waits until <file> exists.
void hold(const std::string& file) {
    const std::string paused = file + ".paused";
    int fd = open(paused.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
    while (access(file.c_str(), F_OK) != 0) usleep(1000);
}

}  // namespace

FaultConfig FaultConfig::parse(const char* faults, const char* seed, const char* pause_file) {
    FaultConfig c;
    if (pause_file != nullptr) c.pause_file = pause_file;
    if (seed != nullptr && !parse_integer(std::string_view(seed), c.seed)) {
        warn_malformed("KORVEL_ENGINE_SEED", seed);
    }
    std::string_view rest = faults != nullptr ? faults : "";
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (item.empty()) continue;
        size_t eq = item.find('=');
        std::string_view name = item.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
        bool ok = eq != std::string_view::npos;
        if (!ok) {
        } else if (name == "conflict") {
            ok = parse_probability(value, c.conflict);
        } else if (name == "unknown_applied") {
            ok = parse_probability(value, c.unknown_applied);
        } else if (name == "unknown_unapplied") {
            ok = parse_probability(value, c.unknown_unapplied);
        } else if (name == "unknown_plan") {
            ok = !value.empty() && value.find_first_not_of("auf-") == std::string_view::npos;
            if (ok) c.unknown_plan = std::string(value);
        } else if (name == "too_old") {
            ok = parse_probability(value, c.too_old);
        } else if (name == "short_batch") {
            ok = parse_probability(value, c.short_batch);
        } else if (name == "crash_after_commits") {
            ok = parse_integer(value, c.crash_after_commits) && c.crash_after_commits >= 0;
        } else if (name == "pause_after_commits") {
            ok = parse_integer(value, c.pause_after_commits) && c.pause_after_commits >= 0 && !c.pause_file.empty();
            if (!ok) c.pause_after_commits = 0;
        } else if (name == "pause_after_reads") {
            ok = parse_integer(value, c.pause_after_reads) && c.pause_after_reads >= 0 && !c.pause_file.empty();
            if (!ok) c.pause_after_reads = 0;
        } else if (name == "pause_after_gets") {
            ok = parse_integer(value, c.pause_after_gets) && c.pause_after_gets >= 0 && !c.pause_file.empty();
            if (!ok) c.pause_after_gets = 0;
        } else if (name == "pause_at") {
            ok = parse_pause_step(value, c.pause_at) && !c.pause_file.empty();
            if (!ok) c.pause_at = PauseStep::kNone;
        } else {
            ok = false;
        }
        if (!ok) {
            warn_malformed("KORVEL_ENGINE_FAULTS entry", item);
        }
    }
    return c;
}

std::chrono::microseconds FaultConfig::parse_latency(const char* value) {
    if (value == nullptr) return std::chrono::microseconds(0);
    constexpr int64_t kMaxLatencyUs = 60'000'000;
    int64_t us = 0;
    if (!parse_integer(std::string_view(value), us) || us < 0 || us > kMaxLatencyUs) {
        warn_malformed("KORVEL_ENGINE_LATENCY_US", value);
        return std::chrono::microseconds(0);
    }
    return std::chrono::microseconds(us);
}

FaultConfig FaultConfig::from_env() {
    FaultConfig c =
        parse(getenv("KORVEL_ENGINE_FAULTS"), getenv("KORVEL_ENGINE_SEED"), getenv("KORVEL_ENGINE_PAUSE_FILE"));
    c.latency = parse_latency(getenv("KORVEL_ENGINE_LATENCY_US"));
    return c;
}

Faults::Faults(const FaultConfig& config) : config_(config), rng_(config.seed) {
    if (config_.pause_at == PauseStep::kNone) return;
    std::call_once(g_pause_armed, [this] {
        g_pause_file = config_.pause_file;
        g_pause_at.store(config_.pause_at);
    });
}

bool Faults::roll(double p) {
    if (p <= 0) return false;
    double u = static_cast<double>(rng_() >> 11) * 0x1.0p-53;
    return u < p;
}

void Faults::after_durable_commit() {
    long n = g_durable_commits.fetch_add(1) + 1;
    if (config_.crash_after_commits > 0 && n == config_.crash_after_commits) {
        kill(getpid(), SIGKILL);
    }
    if (config_.pause_after_commits > 0 && n == config_.pause_after_commits) hold(config_.pause_file);
}

void Faults::after_read_only_commit() {
    long n = g_read_only_commits.fetch_add(1) + 1;
    if (config_.pause_after_reads > 0 && n == config_.pause_after_reads) hold(config_.pause_file);
}

void Faults::after_store_get() {
    if (config_.pause_after_gets <= 0) return;
    long n = g_store_gets.fetch_add(1) + 1;
    if (n == config_.pause_after_gets) hold(config_.pause_file);
}

void pause_if_armed(PauseStep step) {
    if (step == PauseStep::kNone || g_pause_at.load() != step) return;
    if (g_pause_held.exchange(true)) return;
    hold(g_pause_file);
}

bool pause_armed_inside_sqlite() {
    switch (g_pause_at.load()) {
        case PauseStep::kLogRestart:
        case PauseStep::kLogCut:
        case PauseStep::kIndexHeader:
        case PauseStep::kCheckpoint:
        case PauseStep::kCheckpointEnd:
        case PauseStep::kLastClose:
            return true;
        default:
            return false;
    }
}

}  // namespace korvel::engine
