// The pieces of korvel-cell-ops that need no store: the
// stale-map limit from the environment, the cell line and seconds left.
#include <gtest/gtest.h>

#include <string>

#include "tools/cellops/command_line.h"
#include "tools/cellops/commands.h"

namespace korvel::cellops {
namespace {

TEST(CellOpsNumbers, StalenessLimitFromTheEnvironment) {
    struct Case {
        const char* value;  // null: unset
        std::uint64_t limit_ms;
    };
    const Case cases[] = {
        {nullptr, 21600000},
        {"", 21600000},
        {"six hours", 21600000},
        {"-1", 21600000},
        {" 60", 21600000},
        {"\xff", 21600000},
        {"0", 0},
        {"+60", 60000},
        {"18446744073709551", 18446744073709551000u},
        {"18446744073709552", UINT64_MAX},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", 21600000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stale_limit_ms(c.value), c.limit_ms) << (c.value ? c.value : "(unset)");
    }
}

TEST(CellOpsReport, CellLine) {
    using admin::CellRecord;
    using admin::CellStatus;
    EXPECT_EQ(describe(CellRecord{.id = "eu-1"}),
              "eu-1       active    smtp=-                      imap=-                      "
              "pop3=-                      sieve=-                      dl=-                      "
              "https=- mailboxes=0 capacity=0");
    const CellRecord full{.id = "ü-cell-long-id",
                          .status = CellStatus::Draining,
                          .smtp = "mx.ü.example:25",
                          .https = "https://eu.example/",
                          .imap = "imap.example:143",
                          .pop3 = "a-very-long-pop3-endpoint:110",
                          .sieve = "s:4190",
                          .download = "d:8081",
                          .mailboxes = 12,
                          .capacity = 5000};
    EXPECT_EQ(describe(full),
              "ü-cell-long-id draining  smtp=mx.ü.example:25        imap=imap.example:143       "
              "pop3=a-very-long-pop3-endpoint:110 sieve=s:4190                 dl=d:8081                 "
              "https=https://eu.example/ mailboxes=12 capacity=5000");
    EXPECT_EQ(describe(CellRecord{.id = "x\x1b[2J", .status = CellStatus::Down}).substr(0, 26),
              "x\\u{1b}[2J down      smtp=");
}

TEST(CellOpsReport, SecondsLeftDropTheFractionAndNeverGoNegative) {
    EXPECT_EQ(seconds_left(10999, 1000), 9u);
    EXPECT_EQ(seconds_left(11000, 1000), 10u);
    EXPECT_EQ(seconds_left(1000, 1000), 0u);
    EXPECT_EQ(seconds_left(5, 1000), 0u);
    EXPECT_EQ(seconds_left(UINT64_MAX, 0), UINT64_MAX / 1000);
}

}  // namespace
}  // namespace korvel::cellops
