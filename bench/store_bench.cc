// Key building and record decoding/encoding: the work every registry step does
// per row.
#include <benchmark/benchmark.h>

#include <string>

#include "admin/domain_record.h"
#include "admin/provision.h"
#include "store/keyspace.h"

namespace korvel {
namespace {

void BM_TenantKey(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(store::Keyspace::dkim_key("tenant-0001", "mail.example.com"));
}
BENCHMARK(BM_TenantKey);

void BM_AuditKey(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(store::Keyspace::dns_audit("tenant-0001", "example.com", 1700000000000, 7));
    }
}
BENCHMARK(BM_AuditKey);

const std::string kDomain =
    R"({"domainId":"6f1c2a9e-8d4b-4c3e-9a7f-0b1d2e3f4a5b","domain":"example.com","tenant":"tenant-0001",)"
    R"("selectors":["k2024","k2025"],"active_selector":"k2025","dkim_published":{"selector":"k2025",)"
    R"("verified_at":1700000000},"created_at":1690000000,"atRest":"required","settings":{"max_size":)"
    R"({"value":52428800},"spam.strict":{"value":true,"locked":true}},"dnsMode":"internal"})";

const std::string kAccount =
    R"({"id":"acct-42","tenantId":"tenant-0001","address":"jane.doe@example.com","domain":"example.com",)"
    R"("domainId":"6f1c2a9e-8d4b-4c3e-9a7f-0b1d2e3f4a5b","displayName":"Jane Doe","status":"active",)"
    R"("quotaBytes":10737418240,"aliases":["jd@example.com","jane@example.com"],"createdAtSecs":1690000000,)"
    R"("createdAt":"2023-07-22T04:26:40Z","settings":{"forward":{"value":false}}})";

void BM_DomainDecode(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(admin::DomainRecord::decode(kDomain));
    state.SetBytesProcessed(state.iterations() * kDomain.size());
}
BENCHMARK(BM_DomainDecode);

void BM_DomainSerialize(benchmark::State& state) {
    auto record = admin::DomainRecord::decode(kDomain).value();
    for (auto _ : state) benchmark::DoNotOptimize(record.serialize());
}
BENCHMARK(BM_DomainSerialize);

void BM_AccountDecode(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(json::decode<admin::AccountRecord>(kAccount));
    state.SetBytesProcessed(state.iterations() * kAccount.size());
}
BENCHMARK(BM_AccountDecode);

void BM_AccountDecodeTree(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(json::decode_tree<admin::AccountRecord>(kAccount));
    state.SetBytesProcessed(state.iterations() * kAccount.size());
}
BENCHMARK(BM_AccountDecodeTree);

}  // namespace
}  // namespace korvel
