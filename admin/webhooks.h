// The webhook delivery queue: a registry operation announces a change to the
// endpoints that subscribe to it, atomically with the change.
//
// The operation builds the event's envelope (webhooks::envelope) and calls
// WebhookRegistry::enqueue_in_txn while it decides its own transaction, which
// adds one delivery row per interested endpoint under
// Keyspace::webhook_delivery(due time, delivery id) to the writes that ride on
// the change (store::Riders); the rows commit with the change or not at all.
// The rows are read by the delivery worker outside this suite; nothing here
// reads them.
//
// A Delivery row is compact JSON with the keys in this order:
//   {"id":"<uuid>","endpoint_id":"<endpoint>","event":"DomainCreated",
//    "payload":"<envelope text as one JSON string>","attempts":0,
//    "due_ms":<now>,"lease_until_ms":0,"occurred_ms":<now>}
// The envelope is compact JSON whose objects, at every level, have their keys
// in ascending byte order:
//   {"data":{...},"event":"domain.created","id":"<uuid>",
//    "occurredAt":"2024-06-15T08:30:00Z","subject":{"id":"<id>","kind":"tenant"}}
// Delivery and envelope ids are fresh version-4 UUIDs, unrelated to each other.
//
// Text that is not UTF-8 cannot be written as JSON any reader accepts: such an
// envelope or delivery row is an AdminError::Internal and nothing is queued.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "admin/error.h"
#include "client/fdb.h"
#include "text/json.h"

namespace korvel::store {
class Riders;
}  // namespace korvel::store

namespace korvel::admin {

// The kind of an event. Written in delivery rows as its variant name
// ("DomainCreated"); named in envelopes by its event name ("domain.created").
enum class EventKind : std::uint8_t {
    JobCompleted,
    AccountCreated,
    AccountDeleted,
    AccountStatusChanged,
    DomainCreated,
    DomainVerified,
    DomainDeleted,
};
inline constexpr std::string_view kEventKindNames[] = {
    "JobCompleted",  "AccountCreated", "AccountDeleted", "AccountStatusChanged",
    "DomainCreated", "DomainVerified", "DomainDeleted",
};
constexpr json::EnumNames json_enum(EventKind) {
    return {"EventKind", kEventKindNames};
}

// "job.completed", "account.created", ... "domain.deleted".
std::string_view event_name(EventKind kind);

// One subscribed endpoint, as far as the queue reads it.
struct Endpoint {
    std::string id;
    std::string scope;     // "platform", "tenant" or "domain"; anything else takes nothing
    std::string scope_id;  // the tenant id or domain a scope is limited to
    std::vector<EventKind> events;
    bool active = false;
};

// The registry's view of its endpoints; never changed once published.
struct EndpointSnapshot {
    std::vector<Endpoint> endpoints;
    bool loaded = false;  // false until the endpoints have been read: events are dropped
};

// One queued delivery, in its initial state.
struct Delivery {
    std::string id;
    std::string endpoint_id;
    EventKind event = EventKind::JobCompleted;
    std::string payload;
    std::uint32_t attempts = 0;
    std::uint64_t due_ms = 0;
    std::uint64_t lease_until_ms = 0;
    std::uint64_t occurred_ms = 0;

    bool operator==(const Delivery&) const = default;
    static const json::Format<Delivery>& json_format();
};

// Process-wide counters: delivery rows written, and events not queued at all.
namespace metrics {
inline std::atomic<std::uint64_t> WEBHOOK_QUEUED{0};
inline std::atomic<std::uint64_t> WEBHOOK_DROPPED{0};
}  // namespace metrics

namespace webhooks {

// Longest payload queued; a longer one drops the event.
inline constexpr std::size_t kMaxPayload = 65536;

// The envelope of an event that happened at `occurred_ms` to the subject
// (`subject_kind`, `subject_id`), carrying `data`. Objects inside `data` are
// written with their keys sorted too (a key given twice keeps its last value).
std::expected<std::string, AdminError> envelope(EventKind kind, std::string_view subject_kind,
                                                std::string_view subject_id, std::uint64_t occurred_ms,
                                                const json::Value& data);

// Whether `endpoint` takes this event: active, subscribed to the kind, and
// either platform-wide or limited to exactly this subject ("tenant" or
// "domain" scope, the subject kind equal to the scope and its id to scope_id).
bool wants(const Endpoint& endpoint, EventKind kind, std::string_view subject_kind, std::string_view subject_id);

}  // namespace webhooks

class WebhookRegistry {
public:
    // A registry whose endpoints are not loaded yet.
    explicit WebhookRegistry(std::shared_ptr<fdb::Database> db);

    std::shared_ptr<fdb::Database> db;

    // The current snapshot; the lock is held only while the handle is copied.
    std::shared_ptr<const EndpointSnapshot> snapshot() const;
    // Replaces the snapshot as a whole.
    void publish(EndpointSnapshot snapshot);

    // Queues the event in the caller's transaction: one row per endpoint of
    // the snapshot that wants it, all keyed by `now_ms` and each by its own
    // delivery id, added to `writes`, which the caller's transaction makes
    // with its change. Gives the number of rows.
    // A payload longer than kMaxPayload, or a snapshot not loaded yet, drops
    // the event: 0, counted in metrics::WEBHOOK_DROPPED, nothing added.
    // A row that cannot be written as JSON fails the call and adds nothing.
    std::expected<std::size_t, AdminError> enqueue_in_txn(store::Riders& writes, EventKind kind,
                                                          std::string_view subject_kind, std::string_view subject_id,
                                                          std::string_view payload, std::uint64_t now_ms) const;

private:
    mutable std::shared_mutex lock_;
    std::shared_ptr<const EndpointSnapshot> snapshot_;
};

}  // namespace korvel::admin
