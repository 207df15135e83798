/*
 * Tests envelope key order and timestamps, event names, rejection of text that is not UTF-8,
 * endpoint filtering, and enqueueing through committed transactions on a fresh store, reading back
 * the rows under the queue prefix. The metrics counters are process-wide and shared across tests,
 * so each check compares the difference before and after the call rather than absolute values. The
 * envelope's random id is masked before whole-text comparison.
 */
#include "admin/webhooks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/keyspace.h"
#include "store/landing.h"
#include "store/runner.h"
#include "testing/store_fixture.h"

namespace korvel::admin {
namespace {

json::Value text(std::string s) {
    json::Value v;
    v.kind = json::Kind::String;
    v.text = std::move(s);
    return v;
}

// The envelope with its random id replaced by "ID".
std::string without_id(std::string envelope) {
    // The search starts at "event": because data precedes it and may contain its own "id" keys.
    // The envelope id is the next key after event, before the subject's id. 36 is the UUID text
    // length.
    const std::string marker = "\"id\":\"";
    const std::size_t at = envelope.find(marker, envelope.find("\"event\":"));
    // A missing or short id leaves the text unchanged, so the comparison that follows fails
    // visibly.
    if (at == std::string::npos || envelope.size() < at + marker.size() + 36) return envelope;
    return envelope.replace(at + marker.size(), 36, "ID");
}

TEST(Webhooks, EnvelopeIsKeySortedAtEveryLevel) {
    // Unsorted keys at several depths, inside an array too, plus a duplicate "m" whose last value
    // must win.
    auto data = json::parse(R"({"z":1,"a":{"y":[{"b":2,"a":null}],"x":true},"m":"s","m":"last"})");
    ASSERT_TRUE(data);
    // 1718440245123 ms must render as 2024-06-15T08:30:45Z, the trailing 123 ms dropped.
    auto envelope = webhooks::envelope(EventKind::AccountStatusChanged, "domain", "a.b", 1718440245123, *data);
    ASSERT_TRUE(envelope) << envelope.error().display();
    EXPECT_EQ(without_id(*envelope),
              R"({"data":{"a":{"x":true,"y":[{"a":null,"b":2}]},"m":"last","z":1},"event":"account.status_changed",)"
              R"("id":"ID","occurredAt":"2024-06-15T08:30:45Z","subject":{"id":"a.b","kind":"domain"}})");
    auto again = webhooks::envelope(EventKind::AccountStatusChanged, "domain", "a.b", 1718440245123, *data);
    // The two calls have identical inputs, so they can differ only by the fresh id.
    EXPECT_NE(*envelope, *again) << "each envelope has its own id";
}

TEST(Webhooks, EnvelopeTimesAndNames) {
    struct Case {
        std::uint64_t ms;
        const char* at;
    };
    // The cases cover the last millisecond of a day, a leap day in a year divisible by 400, 2100
    // without a leap day, and a five-digit year.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {86399999, "1970-01-01T23:59:59Z"},
        {86400000, "1970-01-02T00:00:00Z"},
        {951782400000, "2000-02-29T00:00:00Z"},   // leap day of a year divisible by 400
        {4107542399000, "2100-02-28T23:59:59Z"},  // 2100 is not a leap year
        {4107542400000, "2100-03-01T00:00:00Z"},
        {253402300799999, "9999-12-31T23:59:59Z"},
        {253402300800000, "10000-01-01T00:00:00Z"},  // the year grows past four digits
    };
    for (const auto& c : cases) {
        auto envelope = webhooks::envelope(EventKind::JobCompleted, "tenant", "t", c.ms, text("d"));
        ASSERT_TRUE(envelope);
        EXPECT_NE(envelope->find(std::string("\"occurredAt\":\"") + c.at + "\""), std::string::npos)
            << c.ms << ": " << *envelope;
    }
    const std::pair<EventKind, const char*> names[] = {
        {EventKind::JobCompleted, "job.completed"},     {EventKind::AccountCreated, "account.created"},
        {EventKind::AccountDeleted, "account.deleted"}, {EventKind::AccountStatusChanged, "account.status_changed"},
        {EventKind::DomainCreated, "domain.created"},   {EventKind::DomainVerified, "domain.verified"},
        {EventKind::DomainDeleted, "domain.deleted"},
    };
    for (const auto& [kind, name] : names) EXPECT_EQ(event_name(kind), name);
    // Delivery rows name the kind by its enum variant name, unlike the dotted event name in
    // envelopes.
    EXPECT_EQ(json::encode(EventKind::DomainCreated), "\"DomainCreated\"");
}

TEST(Webhooks, EnvelopeOfTextThatIsNotUtf8Fails) {
    // "\xff" is never valid UTF-8, so the checked envelope fails with the internal error shown.
    auto bad_subject = webhooks::envelope(EventKind::DomainCreated, "tenant", "t\xff", 0, text("d"));
    ASSERT_FALSE(bad_subject);
    EXPECT_EQ(bad_subject.error().display(), "internal: a text of the record is not valid UTF-8");
    // A lone lead byte in data fails as well, showing the check covers the data too.
    EXPECT_FALSE(webhooks::envelope(EventKind::DomainCreated, "tenant", "t", 0, text("\xc3")));
}

TEST(Webhooks, WhoWantsAnEvent) {
    struct Case {
        const char* name;
        Endpoint endpoint;
        std::string subject_kind;
        std::string subject_id;
        bool wanted;
    };
    const auto created = std::vector<EventKind>{EventKind::DomainCreated};
    // Endpoint fields in order are id, scope, scope_id, events, active. The first case's scope_id
    // "ignored" shows platform scope does not read it.
    const Case cases[] = {
        {"platform", {"e", "platform", "ignored", created, true}, "tenant", "t1", true},
        {"inactive", {"e", "platform", "", created, false}, "tenant", "t1", false},
        {"other kind", {"e", "platform", "", {EventKind::DomainDeleted}, true}, "tenant", "t1", false},
        {"no kinds", {"e", "platform", "", {}, true}, "tenant", "t1", false},
        {"tenant scope, its tenant", {"e", "tenant", "t1", created, true}, "tenant", "t1", true},
        {"tenant scope, another tenant", {"e", "tenant", "t1", created, true}, "tenant", "t2", false},
        {"tenant scope, domain subject", {"e", "tenant", "t1", created, true}, "domain", "t1", false},
        {"domain scope, its domain", {"e", "domain", "a.b", created, true}, "domain", "a.b", true},
        {"domain scope, tenant subject", {"e", "domain", "a.b", created, true}, "tenant", "a.b", false},
        {"capitalised scope", {"e", "Platform", "", created, true}, "tenant", "t1", false},
        {"empty scope", {"e", "", "", created, true}, "", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(webhooks::wants(c.endpoint, EventKind::DomainCreated, c.subject_kind, c.subject_id), c.wanted)
            << c.name;
    }
}

// Runs enqueue_in_txn in one committed transaction of `store`, which makes
// the rows it queued.
std::expected<std::size_t, AdminError> enqueue(testing::FreshStore& store, const WebhookRegistry& hooks,
                                               std::string_view payload, std::string_view subject_id = "t1") {
    // The call's result is carried out of the lambda by reference. Returning its error aborts the
    // transaction, so a failed enqueue commits nothing.
    std::expected<std::size_t, AdminError> result = 0;
    auto run = store::run(*store.db(), [&](fdb::Transaction& tx) -> std::expected<void, TxFailure> {
        store::Riders writes;
        result = hooks.enqueue_in_txn(writes, EventKind::DomainCreated, "tenant", subject_id, payload, 1234);
        if (!result) return std::unexpected(result.error());
        store::Writes made(tx);
        // The rows queued in Riders reach the store only here, through the transaction's writes.
        writes.write(made);
        return {};
    });
    // The transaction may fail only when the enqueue itself failed.
    EXPECT_TRUE(run || !result);
    return result;
}

std::vector<fdb::KeyValue> queue(testing::FreshStore& store) {
    // The explicit length is needed because the prefix contains NUL bytes, which would end a plain
    // C-string constructor early.
    const std::string prefix("wh\0q\0", 5);
    return store.dump(prefix, store::Keyspace::prefix_end(prefix));
}

TEST(Webhooks, EnqueueWritesOneRowPerInterestedEndpoint) {
    testing::FreshStore store;
    WebhookRegistry hooks(store.db());
    EndpointSnapshot snapshot;
    snapshot.loaded = true;
    // The subject is tenant t1: ep-1 lists its kind twice yet gets one row, ep-2 matches t1, and
    // ep-3 is scoped to t2 and gets none.
    snapshot.endpoints = {
        {"ep-1", "platform", "", {EventKind::DomainCreated, EventKind::DomainCreated}, true},
        {"ep-2", "tenant", "t1", {EventKind::DomainCreated}, true},
        {"ep-3", "tenant", "t2", {EventKind::DomainCreated}, true},
    };
    hooks.publish(snapshot);

    const auto queued = metrics::WEBHOOK_QUEUED.load();
    const auto dropped = metrics::WEBHOOK_DROPPED.load();
    // The quotes are escaped once in the payload and again when the row stores the payload as a
    // JSON string, hence the doubled escapes below.
    const std::string payload = R"({"k":"v \"q\""})";
    auto n = enqueue(store, hooks, payload);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(metrics::WEBHOOK_QUEUED.load() - queued, 2u);
    EXPECT_EQ(metrics::WEBHOOK_DROPPED.load(), dropped);

    const auto rows = queue(store);
    ASSERT_EQ(rows.size(), 2u);
    std::vector<std::string> endpoints;
    for (const auto& row : rows) {
        // The key check on the next line confirms the first 14 bytes are the time-1234 prefix and
        // the rest is the delivery id.
        const std::string id = row.key.substr(14);
        EXPECT_EQ(row.key, store::Keyspace::webhook_delivery(1234, id));
        auto delivery = json::decode<Delivery>(row.value);
        ASSERT_TRUE(delivery);
        endpoints.push_back(delivery->endpoint_id);
        EXPECT_EQ(row.value, "{\"id\":\"" + id + "\",\"endpoint_id\":\"" + delivery->endpoint_id +
                                 R"(","event":"DomainCreated","payload":"{\"k\":\"v \\\"q\\\"\"}","attempts":0,)"
                                 R"("due_ms":1234,"lease_until_ms":0,"occurred_ms":1234})");
    }
    // Row order follows the random ids, so endpoints are sorted before comparing.
    std::sort(endpoints.begin(), endpoints.end());
    EXPECT_EQ(endpoints, (std::vector<std::string>{"ep-1", "ep-2"}));
    // Both rows share the time 1234, so only their ids make the keys differ.
    EXPECT_NE(rows[0].key, rows[1].key);
}

TEST(Webhooks, EventsDroppedOrUnwanted) {
    struct Case {
        const char* name;
        bool loaded;
        std::vector<Endpoint> endpoints;
        std::size_t payload_size;
        std::size_t rows;
        std::uint64_t dropped;
    };
    const std::vector<Endpoint> two = {
        {"ep-1", "platform", "", {EventKind::DomainCreated}, true},
        {"ep-2", "platform", "", {EventKind::DomainCreated}, true},
    };
    // The cases cover the boundaries: exactly kMaxPayload is queued and one more byte drops. Not
    // loaded drops even with endpoints. No endpoints, or none wanting the event, give 0 without
    // counting a drop.
    const Case cases[] = {
        {"largest payload", true, two, webhooks::kMaxPayload, 2, 0},
        {"payload one byte over", true, two, webhooks::kMaxPayload + 1, 0, 1},
        {"not loaded, with endpoints", false, two, 10, 0, 1},
        {"loaded, no endpoints", true, {}, 10, 0, 0},
        {"nobody wants it", true, {{"ep-1", "platform", "", {EventKind::JobCompleted}, true}}, 10, 0, 0},
    };
    for (const auto& c : cases) {
        testing::FreshStore store;
        WebhookRegistry hooks(store.db());
        hooks.publish(EndpointSnapshot{c.endpoints, c.loaded});
        const auto queued = metrics::WEBHOOK_QUEUED.load();
        const auto dropped = metrics::WEBHOOK_DROPPED.load();
        auto n = enqueue(store, hooks, std::string(c.payload_size, 'p'));
        ASSERT_TRUE(n) << c.name;
        EXPECT_EQ(*n, c.rows) << c.name;
        EXPECT_EQ(queue(store).size(), c.rows) << c.name;
        EXPECT_EQ(metrics::WEBHOOK_QUEUED.load() - queued, c.rows) << c.name;
        EXPECT_EQ(metrics::WEBHOOK_DROPPED.load() - dropped, c.dropped) << c.name;
    }
    // A registry that has published nothing drops every event.
    testing::FreshStore store;
    // A registry that never published keeps its initial unloaded snapshot.
    auto n = enqueue(store, WebhookRegistry(store.db()), "p");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
}

TEST(Webhooks, ARowThatCannotBeWrittenFailsAndWritesNothing) {
    testing::FreshStore store;
    WebhookRegistry hooks(store.db());
    // The second endpoint's id is not UTF-8: the first row encodes fine, yet the call fails and
    // neither row is written nor counted.
    hooks.publish(EndpointSnapshot{{{"ep-1", "platform", "", {EventKind::DomainCreated}, true},
                                    {"ep-\xff", "platform", "", {EventKind::DomainCreated}, true}},
                                   true});
    const auto queued = metrics::WEBHOOK_QUEUED.load();
    auto n = enqueue(store, hooks, "p");
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().display(), "internal: a text of the record is not valid UTF-8");
    EXPECT_TRUE(queue(store).empty());
    EXPECT_EQ(metrics::WEBHOOK_QUEUED.load(), queued);

    // A payload that is not UTF-8 fails the same way, because the row embeds it as a JSON string.
    auto bad_payload = enqueue(store, hooks, "\xff");
    EXPECT_FALSE(bad_payload);
    EXPECT_TRUE(queue(store).empty());
}

}  // namespace
}  // namespace korvel::admin
