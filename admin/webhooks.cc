/*
 * Builds webhook event text and queues one delivery row per interested endpoint inside a caller's
 * transaction. envelope assembles the event JSON with keys in ascending order, reusing
 * write_sorted for caller data and utc_time for the timestamp. wants filters one endpoint by
 * activity, subscribed kinds and scope. WebhookRegistry keeps an immutable EndpointSnapshot behind
 * a shared_mutex: publish swaps in a new one whole, and enqueue_in_txn reads one snapshot per
 * call. It encodes each Delivery through Delivery::json_format, adds the rows to store::Riders
 * only once all are built, and counts queued rows and dropped events in the metrics counters.
 */
#include "admin/webhooks.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "admin/uuid.h"
#include "store/keyspace.h"
#include "store/landing.h"

namespace korvel::admin {

namespace {

// Indexed by the EventKind's underlying value, so this order must match the enum's declaration
// order.
constexpr std::string_view kEventNames[] = {
    "job.completed",  "account.created", "account.deleted", "account.status_changed",
    "domain.created", "domain.verified", "domain.deleted",
};

// A fresh id, or the random source's failure as an admin error.
std::expected<std::string, AdminError> fresh_id() {
    auto id = new_uuid_v4();
    // The random source's own error text is kept after the prefix so the cause survives into the
    // admin error.
    if (!id) return std::unexpected(AdminError::Internal{"the operating system's random source failed: " + id.error()});
    return std::move(*id);
}

// `v` as compact JSON with the keys of every object in ascending byte order;
// of a key given twice the last value is written.
void write_sorted(std::string& out, const json::Value& v) {
    switch (v.kind) {
        case json::Kind::Null:
            out += "null";
            return;
        case json::Kind::Bool:
            out += v.boolean ? "true" : "false";
            return;
        // Numbers are copied from their stored text unchanged, not reformatted.
        case json::Kind::Number:
            out += v.text;
            return;
        case json::Kind::String:
            json::write_string(out, v.text);
            return;
        case json::Kind::Array:
            out += '[';
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                if (i) out += ',';
                write_sorted(out, v.items[i]);
            }
            out += ']';
            return;
        case json::Kind::Object: {
            // std::map orders the string_view keys bytewise. Assigning into it overwrites, so of
            // "m":"s","m":"last" only "last" is written. The pointers refer into v.members and are
            // used before v can change.
            std::map<std::string_view, const json::Value*> sorted;
            for (const json::Member& m : v.members) sorted[m.key] = &m.value;
            out += '{';
            bool first = true;
            for (const auto& [key, value] : sorted) {
                if (!first) out += ',';
                first = false;
                // Keys go back through write_string, so escaping is redone rather than copied from
                // input.
                json::write_string(out, key);
                out += ':';
                write_sorted(out, *value);
            }
            out += '}';
            return;
        }
    }
}

// "YYYY-MM-DDTHH:MM:SSZ" (UTC, proleptic Gregorian, the year at least four
// digits) of a time in milliseconds since the Unix epoch; milliseconds dropped.
std::string utc_time(std::uint64_t ms) {
    // Integer division drops the milliseconds; second_of_day is 0..86399.
    const std::uint64_t days = ms / 86400000;
    const std::uint64_t second_of_day = (ms / 1000) % 86400;
    // Days to a civil date (H. Hinnant's algorithm, for day numbers >= 0).
    const std::uint64_t z = days + 719468;
    const std::uint64_t era = z / 146097;
    const std::uint64_t doe = z - era * 146097;
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so mp 10 and 11 are January and February.
    const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    // Because the computed year begins in March, January and February belong to the following
    // civil year.
    const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char text[64];
    // %04llu pads to four digits but never truncates, so year 10000 prints five digits. The
    // 64-byte buffer holds any 64-bit year.
    std::snprintf(text, sizeof text, "%04llu-%02llu-%02lluT%02llu:%02llu:%02lluZ",
                  static_cast<unsigned long long>(year), static_cast<unsigned long long>(month),
                  static_cast<unsigned long long>(day), static_cast<unsigned long long>(second_of_day / 3600),
                  static_cast<unsigned long long>(second_of_day / 60 % 60),
                  static_cast<unsigned long long>(second_of_day % 60));
    return text;
}

}  // namespace

std::string_view event_name(EventKind kind) {
    // No range check: kind must be one of the declared enumerators.
    return kEventNames[static_cast<std::size_t>(kind)];
}

const json::Format<Delivery>& Delivery::json_format() {
    using R = Delivery;
    // Built once on first use; the field order here is the key order of the row JSON.
    static const json::Format<R> format("Delivery", {
                                                        json::field<&R::id>("id").required(),
                                                        json::field<&R::endpoint_id>("endpoint_id").required(),
                                                        json::field<&R::event>("event").required(),
                                                        json::field<&R::payload>("payload").required(),
                                                        json::field<&R::attempts>("attempts").required(),
                                                        json::field<&R::due_ms>("due_ms").required(),
                                                        json::field<&R::lease_until_ms>("lease_until_ms").required(),
                                                        json::field<&R::occurred_ms>("occurred_ms").required(),
                                                    });
    return format;
}

namespace webhooks {

// The id is taken first, so a random-source failure builds nothing. Keys are written literally as
// data, event, id, occurredAt, subject (and id before kind inside subject), which is already
// ascending byte order. Any new key must be placed to keep that order.
std::expected<std::string, AdminError> envelope(EventKind kind, std::string_view subject_kind,
                                                std::string_view subject_id, std::uint64_t occurred_ms,
                                                const json::Value& data) {
    auto id = fresh_id();
    if (!id) return std::unexpected(std::move(id.error()));
    std::string out = "{\"data\":";
    write_sorted(out, data);
    out += ",\"event\":";
    json::write_string(out, event_name(kind));
    out += ",\"id\":";
    json::write_string(out, *id);
    out += ",\"occurredAt\":";
    json::write_string(out, utc_time(occurred_ms));
    out += ",\"subject\":{\"id\":";
    json::write_string(out, subject_id);
    out += ",\"kind\":";
    json::write_string(out, subject_kind);
    out += "}}";
    // The whole assembled text is checked, so text that is not UTF-8 in the subject, the data or
    // anything else fails the call with the check's reason.
    if (auto checked = json::check_encoded(out); !checked) {
        return std::unexpected(AdminError::Internal{checked.error().reason});
    }
    return out;
}

bool wants(const Endpoint& endpoint, EventKind kind, std::string_view subject_kind, std::string_view subject_id) {
    // Inactive endpoints are rejected before their kinds or scope are looked at.
    if (!endpoint.active) return false;
    if (std::find(endpoint.events.begin(), endpoint.events.end(), kind) == endpoint.events.end()) return false;
    // Scope comparisons are exact and case-sensitive: "Platform" or an empty scope takes nothing.
    // A platform scope ignores scope_id.
    if (endpoint.scope == "platform") return true;
    if (endpoint.scope == "tenant" || endpoint.scope == "domain") {
        // The subject kind must equal the scope string itself. A tenant-scoped endpoint with
        // scope_id "t1" rejects a domain subject whose id is "t1".
        return subject_kind == endpoint.scope && subject_id == endpoint.scope_id;
    }
    return false;
}

}  // namespace webhooks

// The initial snapshot has loaded false, so every event is dropped until the first publish.
WebhookRegistry::WebhookRegistry(std::shared_ptr<fdb::Database> db)
    : db(std::move(db)), snapshot_(std::make_shared<const EndpointSnapshot>()) {}

std::shared_ptr<const EndpointSnapshot> WebhookRegistry::snapshot() const {
    // Readers share the lock. The returned handle keeps its snapshot alive even after publish
    // replaces it.
    std::shared_lock lock(lock_);
    return snapshot_;
}

void WebhookRegistry::publish(EndpointSnapshot snapshot) {
    // The allocation happens outside the lock. After the swap, `next` holds the old snapshot, and
    // the lock is released before `next` is destroyed.
    auto next = std::make_shared<const EndpointSnapshot>(std::move(snapshot));
    std::unique_lock lock(lock_);
    snapshot_.swap(next);
}

std::expected<std::size_t, AdminError> WebhookRegistry::enqueue_in_txn(store::Riders& writes, EventKind kind,
                                                                       std::string_view subject_kind,
                                                                       std::string_view subject_id,
                                                                       std::string_view payload,
                                                                       std::uint64_t now_ms) const {
    // The limit is in bytes: a payload of exactly kMaxPayload (65536) is queued, one of 65537 is
    // dropped.
    if (payload.size() > webhooks::kMaxPayload) {
        metrics::WEBHOOK_DROPPED.fetch_add(1);
        return 0;
    }
    // One snapshot serves the whole call, so a concurrent publish cannot mix two endpoint lists in
    // one event.
    const std::shared_ptr<const EndpointSnapshot> current = snapshot();
    if (!current->loaded) {
        metrics::WEBHOOK_DROPPED.fetch_add(1);
        return 0;
    }
    // Every row is built before the first is written, so a failure writes nothing.
    std::vector<fdb::KeyValue> rows;
    // An endpoint listing the same kind twice still gets one row, since wants only tests
    // membership.
    for (const Endpoint& endpoint : current->endpoints) {
        if (!webhooks::wants(endpoint, kind, subject_kind, subject_id)) continue;
        // Each delivery gets its own id, distinct from the envelope's id inside the payload.
        auto id = fresh_id();
        if (!id) return std::unexpected(std::move(id.error()));
        const Delivery delivery{
            .id = *id,
            .endpoint_id = endpoint.id,
            .event = kind,
            .payload = std::string(payload),
            .attempts = 0,
            .due_ms = now_ms,
            .lease_until_ms = 0,
            .occurred_ms = now_ms,
        };
        auto json = json::encode_checked(delivery);
        if (!json) return std::unexpected(AdminError::Internal{json.error().reason});
        // All rows of one call share now_ms in their key, so the delivery id is what keeps the
        // keys apart.
        rows.push_back({store::Keyspace::webhook_delivery(now_ms, *id), std::move(*json)});
    }
    // Writes are added only after every row encoded, so a failure part-way leaves `writes`
    // untouched.
    for (const fdb::KeyValue& row : rows) writes.set(row.key, row.value);
    // Counts rows, not events. An event nobody wants adds nothing here and is not counted as
    // dropped.
    metrics::WEBHOOK_QUEUED.fetch_add(rows.size());
    return rows.size();
}

}  // namespace korvel::admin
