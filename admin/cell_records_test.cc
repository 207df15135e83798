/*
 * Pins the cell-map records' wire form to literal JSON strings, so any change to member order, key
 * names, defaults or strictness fails here. The tests cover encoding with every key in order,
 * decoding from objects and arrays with defaults, inputs that must be refused, the stored and
 * display status names, the big-endian map-sync time, and decode_rows dropping rows that do not
 * decode.
 */
#include "admin/cell_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::admin {
namespace {

using namespace std::string_literals;

TEST(CellRecords, WriteEveryKeyInOrder) {
    // A default record still writes every key, with empty strings and zeros included, in member
    // order.
    EXPECT_EQ(json::encode(CellRecord{.id = "eu-1"}),
              R"({"id":"eu-1","status":"active","smtp":"","https":"","imap":"","pop3":"","sieve":"",)"
              R"("download":"","mailboxes":0,"capacity":0,"updated_ms":0})");
    // The quotes in the id must come out escaped, and capacity is the largest uint64 value, which
    // must survive encoding and decoding exactly.
    CellRecord full{.id = "eu \"2\"",   .status = CellStatus::Down, .smtp = "mx:25",    .https = "https://x",
                    .imap = "i:143",    .pop3 = "p:110",            .sieve = "s:4190", .download = "d:8081",
                    .mailboxes = 7,     .capacity = 18446744073709551615u, .updated_ms = 12};
    EXPECT_EQ(json::encode(full),
              R"({"id":"eu \"2\"","status":"down","smtp":"mx:25","https":"https://x","imap":"i:143",)"
              R"("pop3":"p:110","sieve":"s:4190","download":"d:8081","mailboxes":7,)"
              R"("capacity":18446744073709551615,"updated_ms":12})");
    EXPECT_EQ(CellRecord::decode(json::encode(full)), full);

    EXPECT_EQ(json::encode(Binding{.tenant = "a.example", .cell = "eu-1", .epoch = 3, .updated_ms = 9}),
              R"({"tenant":"a.example","cell":"eu-1","epoch":3,"updated_ms":9,"deleted":false})");
    // The newline in reason is written as the escape \n, not as a raw line break.
    EXPECT_EQ(json::encode(PauseRecord{.domain = "a.example", .until_ms = 5, .set_at_ms = 4, .reason = "move\n"}),
              R"({"domain":"a.example","until_ms":5,"set_at_ms":4,"reason":"move\n"})");
}

TEST(CellRecords, ReadObjectsArraysAndDefaults) {
    EXPECT_EQ(CellRecord::decode(R"( {"id":"c","status":"draining"} )"),
              (CellRecord{.id = "c", .status = CellStatus::Draining}));
    // Unknown keys are skipped whatever their nesting and even when repeated ("x" twice). Key
    // order does not matter, and the status may also come as a one-key object whose value is null.
    EXPECT_EQ(CellRecord::decode(R"({"status":{"draining":null},"id":"c","x":[{"y":[1,{}]}],"x":2})"),
              (CellRecord{.id = "c", .status = CellStatus::Draining}));
    EXPECT_EQ(CellRecord::decode(R"({"id":"c","status":{"down":null}})"),
              (CellRecord{.id = "c", .status = CellStatus::Down}));
    // An array may end early once the required members are present; the members it omits take
    // their defaults, so smtp is "mx" and the rest stay empty or zero.
    EXPECT_EQ(CellRecord::decode(R"(["c","active","mx",""])"), (CellRecord{.id = "c", .smtp = "mx"}));
    EXPECT_EQ(Binding::decode(R"({"tenant":"a","cell":"c","epoch":2})"),
              (Binding{.tenant = "a", .cell = "c", .epoch = 2}));
    // Array elements map to members by position: 5 is updated_ms and true is deleted.
    EXPECT_EQ(Binding::decode(R"(["a","c",2,5,true])"),
              (Binding{.tenant = "a", .cell = "c", .epoch = 2, .updated_ms = 5, .deleted = true}));
    EXPECT_EQ(PauseRecord::decode(R"(["a",2,1,"r"])"),
              (PauseRecord{.domain = "a", .until_ms = 2, .set_at_ms = 1, .reason = "r"}));
}

TEST(CellRecords, RefuseWhatDoesNotDecode) {
    // Beyond missing or misspelt statuses, these cases must all fail: a repeated known key, null
    // for a string, and a negative, fractional or exponent number. So must 2^64, an array that is
    // too short or too long, trailing text, empty input and a bare null.
    const char* cells[] = {
        R"({"id":"c"})",                                      // no status
        R"({"status":"active"})",                             // no id
        R"({"id":"c","status":"Down"})",                      // status in other case
        R"({"id":"c","status":"up"})",                        // no such status
        R"({"id":"c","status":{"down":1}})",                  // variant object with a value
        R"({"id":"c","status":{"down":null,"active":null}})",  // two names
        R"({"id":"c","status":"active","smtp":null})",
        R"({"id":"c","status":"active","capacity":-1})",
        R"({"id":"c","status":"active","capacity":1.5})",
        R"({"id":"c","status":"active","capacity":1e3})",
        R"({"id":"c","status":"active","capacity":18446744073709551616})",
        R"({"id":"c","id":"d","status":"active"})",
        R"(["c"])",
        R"(["c","active","","","","","","",0,0,0,"extra"])",
        R"({"id":"c","status":"active"} x)",
        "",
        "null",
    };
    for (const char* value : cells) EXPECT_FALSE(CellRecord::decode(value)) << value;

    // epoch is required and may appear only once, deleted must be a JSON boolean rather than a
    // string, and cell cannot be null.
    const char* bindings[] = {
        R"({"tenant":"a","cell":"c"})",
        R"({"tenant":"a","cell":"c","epoch":1,"epoch":2})",
        R"({"tenant":"a","cell":"c","epoch":1,"deleted":"true"})",
        R"({"tenant":"a","cell":null,"epoch":1})",
        R"(["a","c"])",
    };
    for (const char* value : bindings) EXPECT_FALSE(Binding::decode(value)) << value;

    // set_at_ms and reason are required as well, so neither the object nor the three-element array
    // decodes.
    const char* pauses[] = {
        R"({"domain":"a","until_ms":2,"reason":"r"})",
        R"({"domain":"a","until_ms":2,"set_at_ms":1})",
        R"(["a",2,1])",
    };
    for (const char* value : pauses) EXPECT_FALSE(PauseRecord::decode(value)) << value;
}

TEST(CellRecords, StatusNames) {
    EXPECT_EQ(parse_cell_status("draining"), CellStatus::Draining);
    // Only the exact lower-case stored names parse; case is not folded and surrounding spaces are
    // not trimmed.
    for (const char* bad : {"Active", " active", "active ", "", "DOWN"}) EXPECT_EQ(parse_cell_status(bad), std::nullopt);
    EXPECT_EQ(display_name(CellStatus::Down), "Down");
    EXPECT_EQ(display_name(CellStatus::Active), "Active");
    EXPECT_EQ(display_name(CellStatus::Draining), "Draining");
}

TEST(CellRecords, MapSyncValueIsItsFirstEightBytes) {
    // Fewer than 8 bytes gives none; the s suffix keeps the embedded NUL bytes in the string.
    EXPECT_EQ(map_sync_time(""), std::nullopt);
    EXPECT_EQ(map_sync_time("\0\0\0\0\0\0\x01"s), std::nullopt);
    EXPECT_EQ(map_sync_time("\0\0\0\0\0\0\x01\x02"s), 0x0102u);
    // The first byte is the most significant, and the bytes after the eighth ("abcd") are ignored.
    EXPECT_EQ(map_sync_time("\x01\0\0\0\0\0\0\xff" "abcd"s), 0x01000000000000ffu);
    // Eight 0xff bytes must give the largest uint64 value, which holds only if each byte is read
    // as unsigned.
    EXPECT_EQ(map_sync_time("\xff\xff\xff\xff\xff\xff\xff\xff"s), 18446744073709551615u);
}

TEST(CellRecords, RangeDecodingDropsWhatDoesNotDecode) {
    // The middle row is not JSON, so only the records for a and c remain, still in row order.
    const std::vector<fdb::KeyValue> rows = {
        {"cellpause/a", R"({"domain":"a","until_ms":2,"set_at_ms":1,"reason":"r"})"},
        {"cellpause/b", "not json"},
        {"cellpause/c", R"({"domain":"c","until_ms":4,"set_at_ms":3,"reason":"s"})"},
    };
    EXPECT_EQ(decode_rows<PauseRecord>(rows),
              (std::vector<PauseRecord>{{"a", 2, 1, "r"}, {"c", 4, 3, "s"}}));
}

}  // namespace
}  // namespace korvel::admin
