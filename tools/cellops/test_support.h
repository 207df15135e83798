// Test support for korvel-cell-ops's end-to-end tests (header only; not part
// of the program): the built program run as an operator runs it on cell
// "eu-1", and seeding and reading the cell map of a test store.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "admin/cell_records.h"
#include "admin/cells.h"
#include "store/keyspace.h"
#include "testing/run_program.h"
#include "testing/store_fixture.h"
#include "text/json.h"

namespace korvel::cellops::test {

inline const std::string kProgram = std::string(KORVEL_TOOLS_DIR) + "/korvel-cell-ops";
inline const std::string kLocal = "eu-1";

using Env = std::map<std::string, std::optional<std::string>>;

// Runs the program with KORVEL_CELL_ID=eu-1 unless `env` says otherwise. A
// run that hangs is killed after a minute (status 137).
inline testing::ProgramRun run(const std::vector<std::string>& args, Env env = {}) {
    env.emplace("NO_COLOR", "1");
    env.emplace("KORVEL_CELL_ID", kLocal);
    env.emplace("KORVEL_CELL_SERVING_STALENESS_SECS", std::nullopt);
    env.emplace("KORVEL_ENGINE_FAULTS", std::nullopt);
    return testing::run_program(kProgram, args, {.env = std::move(env), .kill_after = std::chrono::seconds(60)});
}

// The environment that makes the engine inject `faults` with `seed`.
inline Env faults(const std::string& faults, unsigned seed) { return testing::engine_faults(faults, seed); }

inline std::string describe_run(const testing::ProgramRun& r) {
    return "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
}

inline void put_cell(testing::FreshStore& store, const admin::CellRecord& cell) {
    store.put(store::Keyspace::cell_record(cell.id), json::encode(cell));
}

inline void put_binding(testing::FreshStore& store, const std::string& domain, const std::string& cell,
                        std::uint64_t epoch, bool deleted = false) {
    store.put(store::Keyspace::cell_domain(domain),
              json::encode(admin::Binding{.tenant = domain, .cell = cell, .epoch = epoch, .updated_ms = 5,
                                          .deleted = deleted}));
}

inline void put_pause(testing::FreshStore& store, const std::string& domain, std::uint64_t until_ms,
                      const std::string& reason) {
    store.put(store::Keyspace::domain_pause(domain),
              json::encode(admin::PauseRecord{.domain = domain, .until_ms = until_ms, .set_at_ms = 1, .reason = reason}));
}

// The binding stored for `domain` (the exact key), decoded; none if absent or
// undecodable.
inline std::optional<admin::Binding> binding(testing::FreshStore& store, const std::string& domain) {
    auto value = store.get(store::Keyspace::cell_domain(domain));
    if (!value) return std::nullopt;
    auto b = admin::Binding::decode(*value);
    if (!b) return std::nullopt;
    return *b;
}

}  // namespace korvel::cellops::test
