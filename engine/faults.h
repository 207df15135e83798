// Fault injection for tests, switched on by the environment:
//
//   KORVEL_ENGINE_FAULTS="conflict=0.2,unknown_applied=0.1,too_old=0.05,crash_after_commits=3"
//   KORVEL_ENGINE_FAULTS="unknown_plan=ua"   (the first writing commits, one by one)
//   KORVEL_ENGINE_SEED=<integer>
//   KORVEL_ENGINE_PAUSE_FILE=<path>   (with pause_after_commits=N, pause_after_reads=N,
//                                      pause_after_gets=N or pause_at=STEP)
//   KORVEL_ENGINE_LATENCY_US=<microseconds>
//
// Each named fault fires with the given probability, drawn from a generator
// seeded with KORVEL_ENGINE_SEED (a fixed default otherwise), so the same seed
// and the same operations give the same faults. Everything is off when the
// variable is unset. The latency models a network between the client and a
// cluster: every read and commit of the database answers that much later.
// The variables are read when a database is opened.
//
// pause_at=STEP holds the process the first time it reaches STEP, one of the
// steps of a commit that wrote something, or of the close of its last
// connection to the store (see PauseStep), so that a test can look at what
// other processes do while one is stopped there. The steps inside SQLite are
// seen through a VFS that forwards everything to SQLite's own (pause_vfs.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace korvel::engine {

// Where pause_at holds a process, in the order a commit reaches them; the
// name each has in the variable comes first.
enum class PauseStep {
    kNone,
    // write_lock: the commit holds SQLite's write lock (BEGIN IMMEDIATE);
    // nothing is written yet.
    kWriteLock,
    // rows_written: the rows, the conflict log's new rows (and its pruning)
    // and the new version are written; COMMIT has not run.
    kRowsWritten,
    // log_restart: the write-ahead log, copied whole into the data file,
    // starts over from its beginning as the commit writes its first page
    // into it (inside COMMIT, or earlier when the rows spill out of the page
    // cache): the writer holds the write lock and every read mark but the
    // first exclusively.
    kLogRestart,
    // log_cut: inside COMMIT, right before the -wal file, which grew past
    // 16 MiB, is cut back to that size; the write lock is held and the
    // commit is not visible yet.
    kLogCut,
    // index_header: between the two copies of the header of the log's
    // shared index that a writer writes one after the other, when COMMIT
    // makes the new version visible (or, first, when the log starts over):
    // the write lock is held, and a reader finding the copies differ may
    // rebuild the header only under that lock.
    kIndexHeader,
    // committed: the commit is durable and its locks let go; no checkpoint
    // has run.
    kCommitted,
    // checkpoint: inside a checkpoint, right before its first page is
    // written into the data file (in WAL mode nothing else writes it): the
    // checkpoint lock and the first read mark are held exclusively.
    kCheckpoint,
    // checkpoint_end: inside a checkpoint that copied its pages and moved
    // the mark of what is copied, right before it lets go of the first read
    // mark: a reader finding the log copied whole cannot take that mark (to
    // read the data file alone) and must read through the log.
    kCheckpointEnd,
    // last_close: the process's last connection to a store nobody else has
    // open holds the data file's exclusive lock, its final checkpoint done,
    // right before it deletes the -wal file.
    kLastClose,
};

struct FaultConfig {
    double conflict = 0;           // a commit with read conflicts fails with 1020
    double unknown_applied = 0;    // a commit that wrote is applied, then reported as 1021
    double unknown_unapplied = 0;  // a commit that would write is reported as 1021, not applied
    double too_old = 0;            // a read of the store fails with 1007
    double short_batch = 0;        // a range read stops early with more = 1
    // How the first writing commits end, one letter each, in order, before
    // the probabilities above take over: 'a' applied and reported as 1021,
    // 'u' reported as 1021 and not applied, '-' committed as asked, 'f'
    // reported as 1039 and left in flight (unknown_plan=-ua: the second is
    // not applied, the third applied). Only commits that would write count.
    // A 'u' is reported before the commit meets its conflicts (a commit
    // lost on its way); an 'a' stands for a commit that applied, so one
    // that fails on a conflict leaves its letter to the next. An 'f' is a
    // commit still on its way: it lands right after the database handle's
    // next commit (any, whatever its result) has done its work, or when the
    // handle is destroyed, and applies whole only if it would commit then
    // (no write since its read version meets its read conflict ranges, its
    // read version still within the read window and the log), unseen by
    // anyone. One commit at most is in flight per handle: a second 'f' lands
    // the first as its own commit ends. A landing counts for no crash or
    // pause count (Database::land).
    std::string unknown_plan;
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
    // Hold the process the first time it reaches this step. Ignored without
    // a pause file.
    PauseStep pause_at = PauseStep::kNone;
    std::string pause_file;
    uint64_t seed = 0x6b6f7276656cULL;
    // How long after its work every read and commit completes (0: at once).
    std::chrono::microseconds latency{0};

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
    // Arms the config's pause_at step for the whole process, unless a step
    // is armed already (the first database opened with one decides).
    explicit Faults(const FaultConfig& config);

    const FaultConfig& config() const { return config_; }

    // True with probability p; draws nothing when p is 0.
    bool roll(double p);
    // A number in [0, n).
    uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
    // The unknown_plan letter of the writing commit now ending ('\0' once
    // the plan is spent).
    char planned_commit() { return planned_ < config_.unknown_plan.size() ? config_.unknown_plan[planned_++] : '\0'; }
    // Gives the letter just taken back to the next writing commit.
    void unplan_commit() {
        if (planned_ > 0) --planned_;
    }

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
    FaultConfig config_;
    std::mt19937_64 rng_;
    std::size_t planned_ = 0;  // unknown_plan letters used
};

// Holds the process if `step` is the armed pause_at step and the process
// has not been held there yet: creates "<pause_file>.paused" and waits until
// <pause_file> exists. Any thread; costs one atomic load when nothing is
// armed.
void pause_if_armed(PauseStep step);

// True when the armed step lies inside SQLite (log_restart, log_cut,
// index_header, checkpoint, checkpoint_end, last_close): connections are then opened through the pause VFS.
bool pause_armed_inside_sqlite();

}  // namespace korvel::engine
