// Fault injection for tests, switched on by the environment:
//
//   KORVEL_ENGINE_FAULTS="conflict=0.2,unknown_applied=0.1,too_old=0.05,crash_after_commits=3"
//   KORVEL_ENGINE_SEED=<integer>
//   KORVEL_ENGINE_PAUSE_FILE=<path>   (with pause_after_commits=N)
//   KORVEL_ENGINE_LATENCY_US=<microseconds>
//
// Each named fault fires with the given probability, drawn from a generator
// seeded with KORVEL_ENGINE_SEED (a fixed default otherwise), so the same seed
// and the same operations give the same faults. Everything is off when the
// variable is unset. The latency models a network between the client and a
// cluster: every read and commit of the database answers that much later.
// The variables are read when a database is opened.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace korvel::engine {

struct FaultConfig {
    double conflict = 0;           // a commit with read conflicts fails with 1020
    double unknown_applied = 0;    // a commit that wrote is applied, then reported as 1021
    double unknown_unapplied = 0;  // a commit that would write is reported as 1021, not applied
    double too_old = 0;            // a read of the store fails with 1007
    double short_batch = 0;        // a range read stops early with more = 1
    long crash_after_commits = 0;  // SIGKILL after this many durable writing commits (0: never)
    // Hold the process after this many durable writing commits (0: never):
    // the engine creates "<pause_file>.paused" and waits until <pause_file>
    // exists, then goes on. Ignored without a pause file.
    long pause_after_commits = 0;
    // The same after this many committed transactions that wrote nothing.
    long pause_after_reads = 0;
    // The same once this many gets have read the store, each held after its
    // value was read and before it is answered: the transaction is open, its
    // read made, its commit still to come.
    long pause_after_gets = 0;
    std::string pause_file;
    uint64_t seed = 0x6b6f7276656cULL;
    // How long after its work every read and commit completes (0: at once).
    std::chrono::microseconds latency{0};

    bool any() const;

    // Parses the variables' values (null: unset). A malformed entry is
    // reported on stderr with one line, which shows it in debug quoting
    // (text/quote.h), and left off.
    static FaultConfig parse(const char* faults, const char* seed, const char* pause_file = nullptr);
    // The latency from KORVEL_ENGINE_LATENCY_US's value (null: unset): whole
    // microseconds, 0 to 60,000,000. A malformed value is reported on stderr
    // with one line and taken as 0.
    static std::chrono::microseconds parse_latency(const char* value);
    static FaultConfig from_env();
};

// The per-database fault source. Used on the network thread only, except
// config(), which never changes.
class Faults {
public:
    explicit Faults(const FaultConfig& config) : config_(config), rng_(config.seed) {}

    const FaultConfig& config() const { return config_; }

    // True with probability p; draws nothing when p is 0.
    bool roll(double p);
    // A number in [0, n).
    uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

    // Counts a durable commit that wrote; kills or holds the process when
    // the configured count is reached.
    void after_durable_commit();
    // Counts a commit that wrote nothing; holds the process when the
    // configured count is reached.
    void after_read_only_commit();
    // Counts a get that read the store; holds the process when the
    // configured count is reached.
    void after_store_get();

private:
    // The pause of pause_after_commits, pause_after_reads and pause_after_gets.
    void hold() const;

    FaultConfig config_;
    std::mt19937_64 rng_;
};

}  // namespace korvel::engine
