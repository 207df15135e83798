// Test support shared by the two backfills' program tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/run_program.h"
#include "testing/store_fixture.h"

namespace korvel::backfill_test {

// Runs `program` with each argument list that only resembles `--dry-run`, or
// asks for help, and expects every one refused with the usage line (status
// 2) before anything is written to `store`: a run that took any of them for
// "write" would change the store.
inline void expect_only_dry_run_accepted(testing::FreshStore& store, const std::string& program,
                                         const std::function<testing::ProgramRun(std::vector<std::string>)>& run) {
    const auto before = store.dump();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"},
             {"-h"},
             {"--version"},
             {"-n"},
             {"--dryrun"},
             {"--dry-run=yes"},
             {"--DRY-RUN"},
             {"dry-run"},
             {""},
             {"--dry-run", "--apply"},
         }) {
        auto result = run(args);
        EXPECT_EQ(result.status, 2) << ::testing::PrintToString(args);
        EXPECT_EQ(result.out, "") << ::testing::PrintToString(args);
        EXPECT_EQ(result.err, "usage: " + program + " [--dry-run]\n") << ::testing::PrintToString(args);
        EXPECT_EQ(store.dump(), before) << ::testing::PrintToString(args);
    }
}

}  // namespace korvel::backfill_test
