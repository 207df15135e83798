// Parsing throughput over a generated corpus of realistic user scripts.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sieve/sieve.h"

namespace korvel::sieve {
namespace {

// Building blocks of the scripts users keep: filing rules, spam checks,
// vacation replies, flags and variables. Each is a complete command.
const char* const kRules[] = {
    R"(if header :contains "subject" ["[list-@N@]", "newsletter"] { fileinto "Lists.@N@"; stop; }
)",
    R"(if address :domain :is ["from", "sender"] "example@N@.com" { fileinto :flags "\\Seen" "Work.@N@"; }
)",
    R"(if allof (header :value "ge" :comparator "i;ascii-numeric" "X-Spam-Score" "5", not exists "X-Whitelisted") {
  fileinto "Junk"; stop;
}
)",
    R"(if envelope :detail "to" "tag@N@" { addflag ["$Tagged", "\\Flagged"]; fileinto "Tagged.${1}"; }
)",
    R"(if anyof (size :over 10M, body :raw :contains "unsubscribe") { setflag "$Bulk"; keep; }
)",
    R"(if currentdate :zone "+0100" :value "ge" "hour" "18" {
  vacation :days 1 :subject "After hours" :addresses ["me@example.com"] "I read mail tomorrow morning.";
}
)",
    R"(if header :matches "subject" "*invoice*" { set :lower "folder" "${1}"; fileinto "Invoices.${folder}"; }
)",
    R"(/* forward copies of alerts */
if string :is "${env}" "prod" { redirect "oncall@N@@example.com"; } elsif true { discard; }
)",
    R"(# keep everything else
if hasflag :contains "\\Seen" { removeflag "\\Recent"; } else { keep; }
)",
};

const char* const kRequire =
    R"(require ["fileinto", "imap4flags", "relational", "comparator-i;ascii-numeric", "envelope",
         "subaddress", "body", "date", "vacation", "variables"];
)";

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

// `count` scripts of 1 to 40 rules each, fixed seed.
std::vector<std::string> corpus(int count) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> rules(1, 40), pick(0, std::size(kRules) - 1);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        std::string s = kRequire;
        for (int r = rules(rng); r > 0; --r) {
            s += replace_all(kRules[pick(rng)], "@N@", std::to_string(r));
        }
        out.push_back(std::move(s));
    }
    return out;
}

void BM_ParseCorpus(benchmark::State& state) {
    const std::vector<std::string> scripts = corpus(2000);
    std::int64_t bytes = 0;
    for (const std::string& s : scripts) {
        if (!parse(s)) state.SkipWithError("corpus script does not parse");
        bytes += static_cast<std::int64_t>(s.size());
    }
    for (auto _ : state) {
        for (const std::string& s : scripts) benchmark::DoNotOptimize(parse(s));
    }
    state.SetBytesProcessed(bytes * state.iterations());
    state.counters["scripts/s"] =
        benchmark::Counter(static_cast<double>(scripts.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ParseCorpus)->Unit(benchmark::kMillisecond);

void BM_ParseLargeScript(benchmark::State& state) {
    std::string script = kRequire;
    for (int i = 0; script.size() < (1u << 20); ++i) {
        script += replace_all(kRules[i % std::size(kRules)], "@N@", std::to_string(i));
    }
    if (!parse(script)) state.SkipWithError("large script does not parse");
    for (auto _ : state) benchmark::DoNotOptimize(parse(script));
    state.SetBytesProcessed(static_cast<std::int64_t>(script.size()) * state.iterations());
}
BENCHMARK(BM_ParseLargeScript)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel::sieve
