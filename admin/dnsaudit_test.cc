/*
 * Checks the DNS audit trail helpers. change() builds a ZoneChange stamped with the current
 * wall-clock millisecond, and json::encode writes that row as a JSON object with its keys in a
 * fixed order. record() queues one row into a store::Riders batch, which the test then applies
 * inside a transaction. The Record test reads the keyspace range back to show how the timestamp
 * and a sequence number together form each row's key.
 */
#include "admin/dnsaudit.h"

#include <gtest/gtest.h>

#include <chrono>

#include "store/keyspace.h"
#include "store/runner.h"
#include "testing/store_fixture.h"

namespace korvel::admin::dnsaudit {
namespace {

// Milliseconds since the Unix epoch from the system clock, the same scale the test expects in
// at_millis.
std::int64_t now_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(Change, StampsNowAndUpperCasesOnlyTheType) {
    // The stamp can only be pinned between two clock readings taken around the call, so the test
    // checks a range rather than an exact value.
    std::int64_t before = now_millis();
    ZoneChange c = change(Actor::cli("korvel-domain-reparent"), Action::Mode, "Mail.Example.COM", "mx\xc3\xa9-a1", {},
                          {"10 mx.example.com."});
    std::int64_t after = now_millis();
    EXPECT_GE(c.at_millis, before);
    EXPECT_LE(c.at_millis, after);
    EXPECT_EQ(c.actor, "cli:korvel-domain-reparent");
    EXPECT_EQ(c.name, "Mail.Example.COM");
    // Only ASCII letters of the type are upper-cased: the name keeps its mixed case, and the bytes
    // above ASCII pass through unchanged.
    EXPECT_EQ(c.rtype, "MX\xc3\xa9-A1");
    EXPECT_EQ(c.action, Action::Mode);
    EXPECT_TRUE(c.before.empty());
    EXPECT_EQ(c.after, std::vector<std::string>{"10 mx.example.com."});
    // An empty tool name still yields the bare "cli:" prefix.
    EXPECT_EQ(Actor::cli("").text, "cli:");
}

TEST(ZoneChangeJson, WritesAllSevenKeysInOrder) {
    struct Case {
        Action action;
        const char* name;
    };
    const Case cases[] = {{Action::Upsert, "upsert"},
                          {Action::Remove, "remove"},
                          {Action::Mode, "mode"},
                          {Action::RemoveDomain, "remove_domain"}};
    for (const auto& c : cases) {
        // The row puts a quote in the actor, a backslash and a newline in the values, and
        // non-ASCII bytes in the name, so one string checks each kind of escaping while only the
        // action name varies.
        ZoneChange row{.at_millis = 1700000000123,
                       .actor = "cli:t\"x",
                       .action = c.action,
                       .name = "\xc3\xa9xample.com",
                       .rtype = "TXT",
                       .before = {},
                       .after = {"a\\b", "line\nbreak"}};
        // Keys come out in declaration order. The quote, backslash and newline are escaped,
        // non-ASCII bytes are written raw, and an empty before list is written as [] rather than
        // omitted.
        EXPECT_EQ(json::encode(row), std::string(R"({"at_millis":1700000000123,"actor":"cli:t\"x","action":")") +
                                         c.name +
                                         R"(","name":"éxample.com","rtype":"TXT","before":[],)"
                                         R"("after":["a\\b","line\nbreak"]})");
    }
}

TEST(Record, AddsOneRowToTheCallersTransaction) {
    testing::FreshStore store;
    using Failure = store::TxError<store::NoBodyError>;
    // Each call runs its own transaction. record() only adds to the Riders batch, and nothing
    // reaches the store until writes.write is applied to the transaction's Writes.
    auto write = [&](std::uint32_t seq, const ZoneChange& row) {
        auto done = store::run(*store.db(), [&](fdb::Transaction& tx) -> std::expected<void, Failure> {
            store::Riders writes;
            record(writes, "t1", "example.com", seq, row);
            store::Writes made(tx);
        writes.write(made);
            return {};
        });
        ASSERT_TRUE(done);
    };
    ZoneChange first{.at_millis = 5,
                     .actor = "cli:a",
                     .action = Action::Upsert,
                     .name = "www",
                     .rtype = "A",
                     .before = {},
                     .after = {"192.0.2.1"}};
    ZoneChange second = first;
    second.after = {"192.0.2.2"};
    ZoneChange third = first;
    third.action = Action::Remove;

    write(0, first);
    write(1, second);  // same millisecond, next sequence: a second row
    write(0, third);   // same key: replaces the first

    // All three rows share at_millis 5, so their keys differ only by sequence. Sequence 0 is
    // written twice, and the third row replaces the first, which leaves two rows.
    const std::string prefix = store::Keyspace::dns_audit_prefix("t1", "example.com");
    auto rows = store.dump(prefix, store::Keyspace::prefix_end(prefix));
    ASSERT_EQ(rows.size(), 2u);
    // After the prefix come eight big-endian bytes holding the millisecond 5, then five zero bytes
    // with sequence 0. Rows therefore sort by time, then by sequence.
    EXPECT_EQ(rows[0].key, prefix + std::string("\0\0\0\0\0\0\0\x05\0\0\0\0\0", 13));
    EXPECT_EQ(rows[0].value, json::encode(third));
    EXPECT_EQ(rows[1].key, store::Keyspace::dns_audit("t1", "example.com", 5, 1));
    EXPECT_EQ(rows[1].value, R"({"at_millis":5,"actor":"cli:a","action":"upsert","name":"www","rtype":"A","before":[],)"
                             R"("after":["192.0.2.2"]})");
    // Nothing else was written anywhere in the store.
    EXPECT_EQ(store.dump().size(), 2u);
}

}  // namespace
}  // namespace korvel::admin::dnsaudit
