// Decoding of the records the whole-range programs walk, one record an
// iteration: the time per record, and the heap allocations per record
// (allocs_per_record, counted by this binary's own operator new).
//
//   AccountRecord      json::decode<AccountRecord>: the whole record
//   AccountKeys        account::AccountKeys::read: the texts the reparent
//                      audit compares, as views (what the audit does)
//   InviteRecord       invite::record_from_row: the whole record (what the
//                      invite listing keeps)
//   InviteRowId        invite::RowId::read: the id only (revoke by id)
//   DomainRecord       DomainRecord::decode: the whole record (what an upsert
//                      of the domain-id backfill starts from)
//   DomainKeys         DomainKeys::read: id, name and tenant as views (what
//                      the domain-id backfill's walk reads of each record)
//   ScriptRowCopied    a stored Sieve script copied out of its row (name,
//                      address and source as strings: the scan's former
//                      record)
//   ScriptRow          sieve_scan::script_row: the row viewed (what the scan
//                      does)
//   ScriptParsed       the row viewed and its source parsed: the scan's whole
//                      work per stored script
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "admin/account.h"
#include "admin/domain_record.h"
#include "admin/invite.h"
#include "admin/provision.h"
#include "bench/seed.h"
#include "sieve/sieve.h"
#include "text/unicode.h"
#include "tools/sieve_script.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace korvel {
namespace {

constexpr std::size_t kRecords = 1024;

// Counts the allocations of the measured loop, per record.
class AllocationCount {
public:
    explicit AllocationCount(benchmark::State& state) : state_(state), start_(g_allocations.load()) {}
    ~AllocationCount() {
        const auto n = static_cast<double>(g_allocations.load() - start_);
        state_.counters["allocs_per_record"] = benchmark::Counter(n, benchmark::Counter::kAvgIterations);
    }

private:
    benchmark::State& state_;
    std::uint64_t start_;
};

const std::vector<std::string>& accounts() {
    static const std::vector<std::string> rows = [] {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < kRecords; ++i) out.push_back(bench::account(i, 100, 1000).serialize());
        return out;
    }();
    return rows;
}

const std::vector<fdb::KeyValue>& invites() {
    static const std::vector<fdb::KeyValue> rows = [] {
        std::vector<fdb::KeyValue> out;
        for (std::size_t i = 0; i < kRecords; ++i) {
            bench::StoredInvite s = bench::invite(i);
            out.push_back({s.key, json::encode(s.record)});
        }
        return out;
    }();
    return rows;
}

const std::vector<std::string>& domains() {
    static const std::vector<std::string> rows = [] {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < kRecords; ++i) out.push_back(bench::domain_without_id(i).serialize());
        return out;
    }();
    return rows;
}

const std::vector<fdb::KeyValue>& scripts() {
    static const std::vector<fdb::KeyValue> rows = [] {
        std::vector<fdb::KeyValue> out;
        for (std::size_t i = 0; i < kRecords; ++i) out.push_back({bench::sieve_key(i), bench::sieve_script(i)});
        return out;
    }();
    return rows;
}

const std::string kActive("prov\0sieve\0", 11);
const std::string kNamed("prov\0sievescript\0", 17);

void BM_AccountRecord(benchmark::State& state) {
    const auto& rows = accounts();
    std::size_t i = 0;
    AllocationCount count(state);
    for (auto _ : state) {
        auto record = json::decode<admin::AccountRecord>(rows[i++ % kRecords]);
        benchmark::DoNotOptimize(record);
    }
}

void BM_AccountKeys(benchmark::State& state) {
    const auto& rows = accounts();
    admin::account::AccountKeys keys;
    std::size_t i = 0;
    AllocationCount count(state);
    for (auto _ : state) {
        auto read = keys.read(rows[i++ % kRecords]);
        benchmark::DoNotOptimize(read);
        benchmark::DoNotOptimize(keys.domain_id().data());
    }
}

void BM_InviteRecord(benchmark::State& state) {
    const auto& rows = invites();
    std::size_t i = 0;
    AllocationCount count(state);
    for (auto _ : state) {
        const fdb::KeyValue& row = rows[i++ % kRecords];
        auto record = admin::invite::record_from_row(row.key, row.value);
        benchmark::DoNotOptimize(record);
    }
}

void BM_InviteRowId(benchmark::State& state) {
    const auto& rows = invites();
    admin::invite::RowId row_id;
    std::size_t i = 0;
    AllocationCount count(state);
    for (auto _ : state) {
        const fdb::KeyValue& row = rows[i++ % kRecords];
        auto id = row_id.read(row.key, row.value);
        benchmark::DoNotOptimize(id);
    }
}

void BM_DomainRecord(benchmark::State& state) {
    const auto& rows = domains();
    std::size_t i = 0;
    AllocationCount count(state);
    for (auto _ : state) {
        auto record = admin::DomainRecord::decode(rows[i++ % kRecords]);
        benchmark::DoNotOptimize(record);
    }
}

void BM_DomainKeys(benchmark::State& state) {
    const auto& rows = domains();
    admin::DomainKeys keys;
    std::size_t i = 0;
    AllocationCount count(state);
    for (auto _ : state) {
        const bool read = keys.read(rows[i++ % kRecords]);
        benchmark::DoNotOptimize(read);
        benchmark::DoNotOptimize(keys.domain_id().data());
    }
}

struct CopiedScript {
    std::string name;
    std::string address;
    std::string source;
};

// Runs `use` on each stored script row in turn, viewed as the scan views it,
// counting allocations.
template <class Use>
void over_script_rows(benchmark::State& state, Use&& use) {
    const auto& rows = scripts();
    std::size_t i = 0;
    AllocationCount count(state);
    for (auto _ : state) {
        const std::size_t k = i++ % kRecords;
        use(sieve_scan::script_row(rows[k], k % 2 == 0 ? kActive : kNamed, k % 2 == 0 ? "active" : ""));
    }
}

void BM_ScriptRowCopied(benchmark::State& state) {
    over_script_rows(state, [](const auto& viewed) {
        CopiedScript copied{text::lossy_utf8(viewed->name), text::lossy_utf8(viewed->address),
                            std::string(viewed->source)};
        benchmark::DoNotOptimize(copied);
    });
}

void BM_ScriptRow(benchmark::State& state) {
    over_script_rows(state, [](const auto& viewed) { benchmark::DoNotOptimize(viewed); });
}

void BM_ScriptParsed(benchmark::State& state) {
    over_script_rows(state, [](const auto& viewed) {
        auto parsed = sieve::parse(viewed->source);
        benchmark::DoNotOptimize(parsed);
    });
}

BENCHMARK(BM_AccountRecord);
BENCHMARK(BM_AccountKeys);
BENCHMARK(BM_InviteRecord);
BENCHMARK(BM_InviteRowId);
BENCHMARK(BM_DomainRecord);
BENCHMARK(BM_DomainKeys);
BENCHMARK(BM_ScriptRowCopied);
BENCHMARK(BM_ScriptRow);
BENCHMARK(BM_ScriptParsed);

}  // namespace
}  // namespace korvel

BENCHMARK_MAIN();
