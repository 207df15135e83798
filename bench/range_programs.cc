// range_programs: each whole-range program, run as the built binary, beside
// the engine's raw scan of the same rows.
//
//   range_programs [--quick] [--rows N,N...] [--latency US,US...] [--runs R]
//                  [--walks NAME,NAME...] [--tools DIR]
//
// For every row count and latency (KORVEL_ENGINE_LATENCY_US, passed to every
// process through its environment), each walk gets a fresh store seeded with
// that many rows (bench/seed.h), then R rounds of three processes, one after
// the other: the program; the raw scan at the program's page shape (the same
// bounds, one transaction per page, each committed as the program's runner
// commits it; nothing decoded); the raw scan in bulk (one transaction over
// each range, renewed only when it grows too old). Each process is timed from
// its spawn to its exit, so all three pay a process start and a database
// open. The table gives, per walk, the medians of the three times, the median
// and minimum of the per-round ratios program/shape and program/bulk, the
// program's peak resident memory (wait4; the processes are spawned by a
// small launcher forked before anything is seeded, so no parent's memory is
// counted), the pages of its shape and, with a latency, whether the walk
// kept within 1.2 times its pages times the latency ("n/a" when the engine
// serves no latency: probes of 50 one-read transactions are not 50 delays
// slower with it than without). The walk is the program's time beyond that of
// a process that only starts, opens the store and reads one key without
// latency (run in each round too); the raw shape's time beyond it is printed
// beside, since a page costs the engine's own work for its read on top of
// the latency, which the raw read pays as well.
//
// Defaults: rows 100000,1000000; latency 0,1000; 5 runs; every walk.
// --quick: rows 100000 only. --tools DIR: the programs of another build
// (its tools folder), to compare builds. Walks: audit (korvel-domain-reparent audit),
// sieve (korvel-sieve-scan), invites (korvel-invite list), revoke-id
// (korvel-invite revoke --id of an id no invite carries: the search walks
// every invite), recount (korvel-backfill-account-count --dry-run),
// domainids (korvel-backfill-domainids --dry-run). Walks over the same rows
// share one seeded store.
//
// Internal: range_programs --raw WALK shape|bulk runs one raw scan against the
// store of FDB_CLUSTER_FILE and prints "<pages> <rows> <seconds of the scan>".
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "admin/fdbscan.h"
#include "bench/seed.h"
#include "client/fdb.h"
#include "store/keyspace.h"
#include "store/range.h"
#include "testing/store_fixture.h"

extern char** environ;

namespace korvel::bench {
namespace {

using store::Keyspace;
using Clock = std::chrono::steady_clock;

// The programs run: this build's, or those of --tools DIR (another build, to
// compare).
std::string g_tools_dir = KORVEL_TOOLS_DIR;
constexpr std::size_t kTenants = 100;
constexpr std::size_t kDomains = 1000;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "range_programs: %s\n", why.c_str());
    std::exit(1);
}

// ---- The launcher ---------------------------------------------------------------
//
// A child forked at start-up, while this process is small, that spawns each
// measured process and reports its wall time, its status and its own peak
// resident memory (wait4). A process spawned from the driver itself would
// start with the driver's resident memory counted in its peak.

struct Measured {
    double seconds = 0;
    long peak_kib = 0;
    int status = -1;
};

bool write_all(int fd, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool read_all(int fd, void* data, std::size_t n) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// A request: words separated by 00: the output file, then NAME=VALUE words
// for the environment, "--", then the argv.
std::vector<std::string> split_words(const std::string& packed) {
    std::vector<std::string> words;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= packed.size(); ++i) {
        if (i == packed.size() || packed[i] == '\0') {
            words.push_back(packed.substr(start, i - start));
            start = i + 1;
        }
    }
    return words;
}

Measured launch(const std::vector<std::string>& words) {
    Measured m;
    std::size_t i = 0;
    const std::string out = words.at(i++);
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::size_t eq = entry.find('=');
        if (eq != std::string_view::npos) env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    for (; i < words.size() && words[i] != "--"; ++i) {
        const std::size_t eq = words[i].find('=');
        env[words[i].substr(0, eq)] = words[i].substr(eq + 1);
    }
    ++i;
    std::vector<std::string> args(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
    std::vector<std::string> env_words;
    for (const auto& [k, v] : env) env_words.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_words) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        rusage usage{};
        while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        m.peak_kib = usage.ru_maxrss;
        m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    return m;
}

class Launcher {
public:
    Launcher() {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) die("pipe failed");
        pid_ = fork();
        if (pid_ < 0) die("fork failed");
        if (pid_ == 0) {
            ::close(to_child[1]);
            ::close(from_child[0]);
            for (;;) {
                std::uint32_t n = 0;
                if (!read_all(to_child[0], &n, sizeof n)) _exit(0);
                std::string packed(n, '\0');
                if (!read_all(to_child[0], packed.data(), n)) _exit(0);
                const Measured m = launch(split_words(packed));
                if (!write_all(from_child[1], &m, sizeof m)) _exit(0);
            }
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        to_ = to_child[1];
        from_ = from_child[0];
    }
    ~Launcher() {
        ::close(to_);
        ::close(from_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

    // Runs argv with `env` added to the launcher's environment, its standard
    // output into `out`.
    Measured run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& out) {
        std::string packed = out;
        for (const auto& [k, v] : env) packed += std::string(1, '\0') + k + "=" + v;
        packed += std::string(1, '\0') + "--";
        for (const std::string& a : argv) packed += std::string(1, '\0') + a;
        const auto n = static_cast<std::uint32_t>(packed.size());
        Measured m;
        if (!write_all(to_, &n, sizeof n) || !write_all(to_, packed.data(), n) || !read_all(from_, &m, sizeof m)) {
            die("the launcher is gone");
        }
        return m;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

// ---- Raw scans (in a process of their own) ----------------------------------------

struct Scanned {
    std::uint64_t pages = 0;
    std::uint64_t rows = 0;
    double seconds = 0;  // the scan itself, without the process's start
};

// Retries `body(tx)` on the client's retryable errors; every attempt of a
// read-only page is committed, as the programs' runner commits it.
template <class Body>
void one_transaction(fdb::Database& db, Body&& body) {
    auto tx = db.create_transaction();
    if (!tx) die("no transaction");
    for (;;) {
        fdb::Result<void> done = body(*tx);
        if (done) done = tx->commit();
        if (done) return;
        if (!tx->on_error(done.error())) die("a raw read failed: " + done.error().debug());
    }
}

// Pages of [begin, end) as a listing reads them: each page one transaction
// reading up to `limit` rows in batches of `mode` (a listing's want-all, or
// the one exact answer of the domain index's pages), the next page starting
// after the `advance`-th row when the page came full.
void limit_pages(fdb::Database& db, std::string begin, const std::string& end, std::size_t limit, std::size_t advance,
                 FDBStreamingMode mode, Scanned& s) {
    for (;;) {
        std::vector<fdb::KeyValue> rows;
        one_transaction(db, [&](fdb::Transaction& tx) -> fdb::Result<void> {
            rows.clear();
            return store::stream_range(tx, begin, end, {.limit = limit, .mode = mode}, [&](fdb::KeyValue&& row) {
                rows.push_back(std::move(row));
                return true;
            });
        });
        ++s.pages;
        s.rows += std::min(rows.size(), advance);
        if (rows.size() < limit) return;
        begin = rows[advance - 1].key + '\0';
    }
}

// Pages of one get_range call each, with `options`, as the Sieve scan and
// the account count read: the next page starts after the last key read,
// while the client reported more.
void batch_pages(fdb::Database& db, const std::string& begin, const std::string& end, const fdb::RangeOptions& options,
                 std::size_t full, Scanned& s) {
    std::string cursor = begin;
    for (;;) {
        std::size_t rows = 0;
        bool more = false;
        std::string last;
        one_transaction(db, [&](fdb::Transaction& tx) -> fdb::Result<void> {
            auto batch = tx.get_range(fdb::KeySelector::first_greater_or_equal(cursor),
                                      fdb::KeySelector::first_greater_or_equal(end), options);
            if (!batch) return std::unexpected(batch.error());
            rows = batch->rows.size();
            more = batch->more;
            if (rows > 0) last = batch->rows.back().key;
            return {};
        });
        ++s.pages;
        s.rows += rows;
        if (rows == 0 || !(more || (full != 0 && rows == full))) return;
        cursor = last + '\0';
    }
}

// [begin, end) in as few transactions as the engine allows: one, renewed
// from the last key read when it grows too old.
void bulk(fdb::Database& db, const std::string& begin, const std::string& end, Scanned& s) {
    std::string cursor = begin;
    auto tx = db.create_transaction();
    if (!tx) die("no transaction");
    ++s.pages;
    for (;;) {
        std::string last;
        auto read = store::read_range(*tx, cursor, end, [&](fdb::KeyValue&& row) {
            ++s.rows;
            last = std::move(row.key);
            return true;
        });
        if (read) return;
        if (!last.empty()) cursor = last + '\0';
        if (!tx->on_error(read.error())) die("a bulk read failed: " + read.error().debug());
        ++s.pages;
    }
}

// The tenants' ids, read as the audit lists them (pages of 200).
std::vector<std::string> tenant_ids(fdb::Database& db, Scanned& s) {
    const std::string prefix = Keyspace::prov_tenant_prefix();
    std::vector<std::string> ids;
    std::string begin = prefix;
    for (;;) {
        std::vector<fdb::KeyValue> rows;
        one_transaction(db, [&](fdb::Transaction& tx) -> fdb::Result<void> {
            auto read = store::read_rows(tx, begin, Keyspace::prefix_end(prefix), 201);
            if (!read) return std::unexpected(read.error());
            rows = std::move(*read);
            return {};
        });
        ++s.pages;
        for (std::size_t i = 0; i < rows.size() && i < 200; ++i) ids.push_back(rows[i].key.substr(prefix.size()));
        if (rows.size() <= 200) return ids;
        begin = rows[199].key + '\0';
    }
}

constexpr int kProbes = 50;
const std::string kSieveActive("prov\0sieve\0", 11);
const std::string kSieveNamed("prov\0sievescript\0", 17);

Scanned raw_scan(const std::string& walk, bool shape) {
    auto db = fdb::Database::open();
    if (!db) die("cannot open the database");
    fdb::Database& d = **db;
    Scanned s;
    if (walk == "audit") {
        // The domain table, the tenants, then each tenant's accounts.
        const std::string domains = Keyspace::domain_index_prefix();
        if (shape) {
            limit_pages(d, domains, Keyspace::prefix_end(domains), 20001, 20001, FDB_STREAMING_MODE_WANT_ALL, s);
        } else {
            bulk(d, domains, Keyspace::prefix_end(domains), s);
        }
        for (const std::string& tenant : tenant_ids(d, s)) {
            const std::string prefix = Keyspace::prov_account_prefix(tenant);
            if (shape) {
                limit_pages(d, prefix, Keyspace::prefix_end(prefix), 201, 200, FDB_STREAMING_MODE_WANT_ALL, s);
            } else {
                bulk(d, prefix, Keyspace::prefix_end(prefix), s);
            }
        }
    } else if (walk == "sieve") {
        for (const std::string& prefix : {kSieveActive, kSieveNamed}) {
            if (shape) {
                batch_pages(d, prefix, prefix + '\xff', {.mode = FDB_STREAMING_MODE_ITERATOR, .iteration = 1}, 0, s);
            } else {
                bulk(d, prefix, prefix + '\xff', s);
            }
        }
    } else if (walk == "invites") {
        const std::string prefix = Keyspace::prov_invite_prefix();
        if (shape) {
            // The listing's own pager, nothing decoded.
            auto read = admin::fdbscan::scan_pages(d, prefix, prefix + '\xff', [&](fdb::KeyValue&&) {
                ++s.rows;
                return true;
            });
            if (!read) die("the paged invite scan failed");
            s.pages = (s.rows + admin::fdbscan::kPageRows - 1) / admin::fdbscan::kPageRows;
        } else {
            bulk(d, prefix, prefix + '\xff', s);
        }
    } else if (walk == "recount") {
        const std::string prefix = Keyspace::prov_account_id_prefix();
        if (shape) {
            batch_pages(d, prefix, Keyspace::prefix_end(prefix),
                        {.limit = 10000, .mode = FDB_STREAMING_MODE_WANT_ALL, .iteration = 1}, 10000, s);
        } else {
            bulk(d, prefix, Keyspace::prefix_end(prefix), s);
        }
        // The dry run then reads the stored counter.
        one_transaction(d, [&](fdb::Transaction& tx) -> fdb::Result<void> {
            auto got = tx.get(Keyspace::prov_stats_accounts());
            if (!got) return std::unexpected(got.error());
            return {};
        });
        ++s.pages;
    } else if (walk == "domainids") {
        const std::string prefix = Keyspace::domain_index_prefix();
        if (shape) {
            limit_pages(d, prefix, Keyspace::prefix_end(prefix), 1000, 1000, FDB_STREAMING_MODE_EXACT, s);
        } else {
            bulk(d, prefix, Keyspace::prefix_end(prefix), s);
        }
    } else if (walk == "open") {
        // One key read (none is stored): what every process pays before its
        // walk begins, its start, the database's opening and a first read.
        one_transaction(d, [&](fdb::Transaction& tx) -> fdb::Result<void> {
            auto got = tx.get("probe");
            if (!got) return std::unexpected(got.error());
            return {};
        });
    } else if (walk == "probe") {
        // Whether the engine serves a latency: kProbes transactions, each one
        // read and one commit.
        for (int i = 0; i < kProbes; ++i) {
            one_transaction(d, [&](fdb::Transaction& tx) -> fdb::Result<void> {
                auto got = tx.get("probe");
                if (!got) return std::unexpected(got.error());
                return {};
            });
            ++s.pages;
        }
    } else {
        die("no raw scan for " + walk);
    }
    return s;
}

int raw_main(const std::string& walk, const std::string& how) {
    fdb::Network network;
    if (!network.start()) die("cannot start the client network");
    const auto start = Clock::now();
    Scanned s = raw_scan(walk, how == "shape");
    s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%llu %llu %.6f\n", static_cast<unsigned long long>(s.pages), static_cast<unsigned long long>(s.rows),
                s.seconds);
    std::fflush(stdout);
    if (!network.stop()) die("cannot stop the client network");
    return 0;
}

// ---- The walks --------------------------------------------------------------------

struct Walk {
    std::string name;
    std::string label;  // the program as run
    std::function<std::vector<std::string>(std::size_t rows)> argv;
    std::function<std::expected<void, std::string>(fdb::Database&, std::size_t rows)> seed;
    std::string raw;  // the raw scan it is paired with (its own name when empty)
    int expected_status = 0;
};

std::vector<Walk> walks() {
    return {
        {"audit", "korvel-domain-reparent audit",
         [](std::size_t n) {
             return std::vector<std::string>{g_tools_dir + "/korvel-domain-reparent", "audit", "--max",
                                             std::to_string(n + 1)};
         },
         [](fdb::Database& db, std::size_t n) { return seed_accounts(db, n, kTenants, kDomains); }, "", 0},
        {"sieve", "korvel-sieve-scan",
         [](std::size_t) { return std::vector<std::string>{g_tools_dir + "/korvel-sieve-scan"}; },
         [](fdb::Database& db, std::size_t n) { return seed_sieve_scripts(db, n); }, "", 0},
        {"invites", "korvel-invite list",
         [](std::size_t) {
             return std::vector<std::string>{g_tools_dir + "/korvel-invite", "list"};
         },
         [](fdb::Database& db, std::size_t n) { return seed_invites(db, n); }, "", 0},
        // An id that no invite carries (ids are hexadecimal): the search
        // walks every invite, and nothing is revoked (status 1).
        {"revoke-id", "korvel-invite revoke --id zzzzzz --yes",
         [](std::size_t) {
             return std::vector<std::string>{g_tools_dir + "/korvel-invite", "revoke", "--id", "zzzzzz", "--yes"};
         },
         [](fdb::Database& db, std::size_t n) { return seed_invites(db, n); }, "invites", 1},
        {"recount", "korvel-backfill-account-count --dry-run",
         [](std::size_t) {
             return std::vector<std::string>{g_tools_dir + "/korvel-backfill-account-count", "--dry-run"};
         },
         [](fdb::Database& db, std::size_t n) { return seed_account_ids(db, n); }, "", 0},
        {"domainids", "korvel-backfill-domainids --dry-run",
         [](std::size_t) {
             return std::vector<std::string>{g_tools_dir + "/korvel-backfill-domainids", "--dry-run"};
         },
         [](fdb::Database& db, std::size_t n) { return seed_domains_without_id(db, n); }, "", 0},
    };
}

// ---- The driver ---------------------------------------------------------------------

std::vector<std::size_t> numbers(const std::string& list) {
    std::vector<std::size_t> out;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoull(item));
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double minimum(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

Scanned read_scanned(const std::string& path) {
    std::ifstream in(path);
    Scanned s;
    unsigned long long pages = 0, rows = 0;
    if (!(in >> pages >> rows >> s.seconds)) die("a raw scan printed nothing");
    s.pages = pages;
    s.rows = rows;
    return s;
}

// Whether the engine serves `latency`: the fastest of three probes (kProbes
// one-read transactions, timed inside the process) with it, against the
// fastest of three without, must differ by at least 0.9 delays a probe. A
// loaded machine slows probes of both kinds alike.
bool latency_served(Launcher& launcher, const std::string& self, std::map<std::string, std::string> env,
                    const std::string& out, std::size_t latency) {
    auto fastest = [&]() {
        double best = 1e9;
        for (int i = 0; i < 3; ++i) {
            if (launcher.run({self, "--raw", "probe", "shape"}, env, out).status != 0) die("the probe failed");
            best = std::min(best, read_scanned(out).seconds);
        }
        return best;
    };
    const double with = fastest();
    env["KORVEL_ENGINE_LATENCY_US"] = "0";
    const double without = fastest();
    return with - without >= 0.9 * kProbes * static_cast<double>(latency) / 1e6;
}

struct Options {
    std::vector<std::size_t> rows{100000, 1000000};
    std::vector<std::size_t> latency_us{0, 1000};
    int runs = 5;
    std::vector<std::string> only;
};

int driver_main(const std::string& self, const Options& options) {
    // Forked first, while this process holds nothing.
    Launcher launcher;
    const auto began = Clock::now();
    auto list = [](const auto& items) {
        std::string out;
        for (const auto& item : items) out += (out.empty() ? "" : ",") + std::to_string(item);
        return out;
    };
    std::printf("# rows %s, KORVEL_ENGINE_LATENCY_US %s, %d runs; times are medians, ratios median/minimum\n",
                list(options.rows).c_str(), list(options.latency_us).c_str(), options.runs);
    std::printf("%-9s %-7s %-42s %7s %9s %9s %9s %13s %13s %8s %8s %s\n", "rows", "lat_us", "program", "pages",
                "prog_ms", "shape_ms", "bulk_ms", "x_shape md/mn", "x_bulk md/mn", "peak_MiB", "raw_MiB", "1ms_target");
    std::fflush(stdout);
    for (std::size_t n : options.rows) {
        std::optional<testing::FreshStore> store;
        std::string seeded_for;
        for (const Walk& walk : walks()) {
            if (!options.only.empty() &&
                std::find(options.only.begin(), options.only.end(), walk.name) == options.only.end()) {
                continue;
            }
            // Walks over the same rows (the same raw scan) share one store.
            const std::string rows_of = walk.raw.empty() ? walk.name : walk.raw;
            if (!store || seeded_for != rows_of) {
                store.reset();
                store.emplace();
                const auto seeding = Clock::now();
                {
                    auto db = fdb::Database::open();
                    if (!db) die("cannot open the store");
                    if (auto seeded = walk.seed(**db, n); !seeded) die("seeding failed: " + seeded.error());
                }
                seeded_for = rows_of;
                std::fprintf(stderr, "seeded %s with %zu rows in %.1f s\n", rows_of.c_str(), n,
                             std::chrono::duration<double>(Clock::now() - seeding).count());
            }
            const std::string out = store->dir() + "/stdout";
            for (std::size_t latency : options.latency_us) {
                const std::map<std::string, std::string> env = {
                    {"FDB_CLUSTER_FILE", store->cluster_file()},
                    {"KORVEL_ENGINE_LATENCY_US", std::to_string(latency)},
                    {"NO_COLOR", "1"},
                };
                // Served when kProbes reads and commits took at least
                // kProbes delays.
                const bool served = latency > 0 && latency_served(launcher, self, env, out, latency);
                std::vector<double> prog, shape, bulk_t, x_shape, x_bulk, opened;
                long peak = 0, raw_peak = 0;
                Scanned shaped;
                for (int r = 0; r < options.runs; ++r) {
                    const Measured p = launcher.run(walk.argv(n), env, "/dev/null");
                    if (p.status != walk.expected_status) die(walk.label + " exited " + std::to_string(p.status));
                    const Measured a = launcher.run({self, "--raw", rows_of, "shape"}, env, out);
                    if (a.status != 0) die("the raw shape scan of " + walk.name + " failed");
                    shaped = read_scanned(out);
                    const Measured b = launcher.run({self, "--raw", rows_of, "bulk"}, env, out);
                    if (b.status != 0) die("the raw bulk scan of " + walk.name + " failed");
                    if (latency > 0) {
                        // A process that only starts and reads one key, with
                        // no latency: what the walk is timed beyond.
                        auto quiet = env;
                        quiet["KORVEL_ENGINE_LATENCY_US"] = "0";
                        const Measured o = launcher.run({self, "--raw", "open", "shape"}, quiet, out);
                        if (o.status != 0) die("the start-up probe failed");
                        opened.push_back(o.seconds);
                    }
                    prog.push_back(p.seconds);
                    shape.push_back(a.seconds);
                    bulk_t.push_back(b.seconds);
                    x_shape.push_back(p.seconds / a.seconds);
                    x_bulk.push_back(p.seconds / b.seconds);
                    peak = std::max(peak, p.peak_kib);
                    raw_peak = std::max({raw_peak, a.peak_kib, b.peak_kib});
                }
                std::string target = "-";
                if (latency > 0) {
                    // The walk: the program's time beyond a process that only
                    // starts and reads one key; beside it, the same for the
                    // raw read of its pages.
                    const double bound = 1.2 * static_cast<double>(shaped.pages) * static_cast<double>(latency) / 1e6;
                    const double walk_s = median(prog) - median(opened);
                    const double raw_s = median(shape) - median(opened);
                    char buf[128];
                    if (!served) {
                        std::snprintf(buf, sizeof buf, "n/a: no latency served");
                    } else {
                        std::snprintf(buf, sizeof buf, "%s: walk %.0f, bound %.0f, raw %.0f ms",
                                      walk_s <= bound ? "met" : "MISSED", walk_s * 1000, bound * 1000, raw_s * 1000);
                    }
                    target = buf;
                }
                char xs[32], xb[32];
                std::snprintf(xs, sizeof xs, "%.2f/%.2f", median(x_shape), minimum(x_shape));
                std::snprintf(xb, sizeof xb, "%.2f/%.2f", median(x_bulk), minimum(x_bulk));
                std::printf("%-9zu %-7zu %-42s %7llu %9.0f %9.0f %9.0f %13s %13s %8.1f %8.1f %s\n", n, latency,
                            walk.label.c_str(), static_cast<unsigned long long>(shaped.pages), median(prog) * 1000,
                            median(shape) * 1000, median(bulk_t) * 1000, xs, xb, static_cast<double>(peak) / 1024,
                            static_cast<double>(raw_peak) / 1024, target.c_str());
                std::fflush(stdout);
            }
        }
    }
    std::printf("# %.0f s in all\n", std::chrono::duration<double>(Clock::now() - began).count());
    return 0;
}

}  // namespace
}  // namespace korvel::bench

int main(int argc, char** argv) {
    using namespace korvel::bench;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "--raw") return raw_main(args[1], args[2]);
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool has_value = i + 1 < args.size();
        if (a == "--quick") {
            options.rows = {100000};
        } else if (a == "--tools" && has_value) {
            g_tools_dir = args[++i];
        } else if (a == "--rows" && has_value) {
            options.rows = numbers(args[++i]);
        } else if (a == "--latency" && has_value) {
            options.latency_us = numbers(args[++i]);
        } else if (a == "--runs" && has_value) {
            options.runs = std::max(1, std::stoi(args[++i]));
        } else if (a == "--walks" && has_value) {
            std::stringstream in(args[++i]);
            for (std::string w; std::getline(in, w, ',');) options.only.push_back(w);
        } else {
            std::fprintf(stderr,
                         "usage: range_programs [--quick] [--rows N,...] [--latency US,...] [--runs R] [--tools DIR] "
                         "[--walks audit,sieve,invites,revoke-id,recount,domainids]\n");
            return 2;
        }
    }
    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) die("cannot find this program's path");
    self[len] = '\0';
    return driver_main(self, options);
}
