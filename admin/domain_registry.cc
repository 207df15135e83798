/*
 * Implements DomainRegistry on top of the store helpers: point reads of the global index, bounded
 * and paged scans of its key range, a page-by-page walk shared by walk and walk_keys, the tenant
 * move, and the id-giving upsert. Reads decode index values with DomainRecord::decode and skip or
 * count the values that fail. Both writers decide from the index copy alone and then write every
 * copy together. reparent_in collects its writes in Riders, which reparent replays inside a
 * Landing write. upsert hands the index bytes, plus riders for the tenant and id copies and any
 * webhook delivery, to Landing::write_key.
 */
#include "admin/domain_registry.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "admin/uuid.h"
#include "admin/webhooks.h"
#include "store/keyspace.h"
#include "store/landing.h"
#include "store/range.h"
#include "store/runner.h"
#include "text/quote.h"

namespace korvel::admin {

using store::Keyspace;

std::expected<std::optional<DomainRecord>, AdminError> DomainRegistry::get_by_name(std::string_view name) const {
    auto value = store::read_key(*db, Keyspace::domain_index(name));
    if (!value) return std::unexpected(AdminError::from(value.error()));
    if (!*value) return std::nullopt;
    return DomainRecord::decode(**value);
}

std::expected<Reparent, TxFailure> DomainRegistry::reparent_in(fdb::Reads tx, std::string_view name,
                                                               std::string_view from_tenant, std::string_view to_tenant,
                                                               store::Riders& writes) {
    // The whole decision rests on this index copy; the source tenant's row is only cleared, never
    // read.
    const std::string index_key = Keyspace::domain_index(name);
    auto stored = tx.get(index_key);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return Reparent{Reparent::Missing{}};
    auto record = DomainRecord::decode(**stored);
    if (!record) return Reparent{Reparent::Unreadable{}};
    if (record->tenant == to_tenant) return Reparent{Reparent::AlreadyThere{std::move(*record)}};
    if (record->tenant != from_tenant) return Reparent{Reparent::Elsewhere{std::move(record->tenant)}};

    // The old key is built before the tenant is overwritten. It uses the stored tenant, which
    // equals from_tenant at this point.
    const std::string old_key = Keyspace::domain(record->tenant, record->domain);
    record->tenant = std::string(to_tenant);
    // The record is encoded once, before any write is recorded, so a failure leaves `writes` empty
    // and every copy gets the same bytes.
    auto bytes = json::encode_checked(*record);
    if (!bytes) return std::unexpected(AdminError::Internal{bytes.error().reason});
    // The old and new tenant keys always differ here, because equal tenants returned AlreadyThere
    // above; the later set therefore cannot undo this clear.
    writes.clear(old_key);
    writes.set(Keyspace::domain(to_tenant, record->domain), *bytes);
    writes.set(index_key, *bytes);
    // A record without an id gets no by-id copy; an existing by-id row is overwritten with the new
    // tenant.
    if (!record->domain_id.empty()) writes.set(Keyspace::domain_by_id(record->domain_id), *bytes);
    return Reparent{Reparent::Moved{std::move(*record)}};
}

std::expected<Reparent, AdminError> DomainRegistry::reparent(std::string_view name, std::string_view from_tenant,
                                                             std::string_view to_tenant) const {
    store::Landing<Reparent> landing;
    // Each call decides into a fresh local Riders and copies it into `writes` only on success. A
    // failed outcome therefore writes nothing, and decisions from separate calls never accumulate.
    auto move = [&](fdb::Reads tx, store::Writes& writes) -> std::expected<Reparent, TxFailure> {
        store::Riders decided;
        auto outcome = reparent_in(tx, name, from_tenant, to_tenant, decided);
        if (outcome) decided.write(writes);
        return outcome;
    };
    auto outcome = landing.write_many(*db, move);
    if (!outcome) return std::unexpected(AdminError::from(outcome.error()));
    return std::move(*outcome);
}

std::expected<DomainScan, AdminError> DomainRegistry::scan(std::uint64_t bound) const {
    const std::string prefix = Keyspace::domain_index_prefix();
    const std::string end = Keyspace::prefix_end(prefix);
    auto result = store::run(*db, [&](fdb::Transaction& tx) -> std::expected<DomainScan, TxFailure> {
        DomainScan scan;
        // Read-only: the next batch is read while this one is decoded.
        auto read = store::stream_range(tx, prefix, end, {.read_ahead = true}, [&](fdb::KeyValue&& row) {
            // The bound is checked only when a further row arrives, so truncated means a row
            // really exists past the bound-th record; returning false stops the stream. With a
            // bound of 0, the first row sets truncated.
            if (scan.domains.size() >= bound) {
                scan.truncated = true;
                return false;
            }
            if (auto record = DomainRecord::decode(row.value)) {
                scan.domains.push_back(std::move(*record));
            } else {
                ++scan.undecodable;
            }
            return true;
        });
        if (!read) return std::unexpected(read.error());
        return scan;
    });
    if (!result) return std::unexpected(AdminError::from(result.error()));
    return std::move(*result);
}

std::expected<Page<DomainRecord>, AdminError> DomainRegistry::scan_page(std::optional<std::string_view> after,
                                                                        std::uint64_t rows) const {
    const std::string prefix = Keyspace::domain_index_prefix();
    const std::string end = Keyspace::prefix_end(prefix);
    std::string begin = prefix;
    if (after) {
        begin = Keyspace::domain_index(*after);
        // Appending a zero byte gives the smallest key after the cursor's index key, so the page
        // starts just past the last row returned and never reads it again.
        begin += '\0';
    }
    // The value is clamped to 1..2^30, so rows 0 still reads one row and a very large value fits
    // in size_t.
    const std::size_t limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(rows, 1, 1u << 30));
    auto result = store::run(*db, [&](fdb::Transaction& tx) -> std::expected<Page<DomainRecord>, TxFailure> {
        Page<DomainRecord> page;
        std::size_t read = 0;
        std::string last_key;
        // The whole page in one answer where nothing else cuts it.
        auto done = store::stream_range(tx, begin, end, {.limit = limit, .mode = FDB_STREAMING_MODE_EXACT},
                                        [&](fdb::KeyValue&& row) {
                                            // Every row counts toward the page size, whether it
                                            // decodes or not, so the cursor also moves past rows
                                            // that do not decode.
                                            ++read;
                                            if (auto record = DomainRecord::decode(row.value)) {
                                                page.items.push_back(std::move(*record));
                                            }
                                            last_key = std::move(row.key);
                                            return true;
                                        });
        if (!done) return std::unexpected(done.error());
        // A page that fills its limit gets a cursor even when no rows remain after it; the next
        // call then returns an empty page with no cursor. The cursor is the index key with the
        // prefix removed, and the next call passes it back through domain_index.
        if (read == limit) page.next_cursor = last_key.substr(prefix.size());
        return page;
    });
    if (!result) return std::unexpected(AdminError::from(result.error()));
    return std::move(*result);
}

namespace {

// The walk of the index shared by DomainRegistry::walk and walk_keys: every
// row, page by page (see scan_page), to `visit`.
std::expected<void, AdminError> walk_index(fdb::Database& db, std::uint64_t rows,
                                           const std::function<void(fdb::KeyValue&&)>& visit) {
    const std::string prefix = Keyspace::domain_index_prefix();
    const std::string end = Keyspace::prefix_end(prefix);
    // This is the same clamp as scan_page, so a walk's pages hold the same number of rows.
    const std::size_t limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(rows, 1, 1u << 30));
    // Reads one page starting at `begin` and keeps the raw rows, so decoding waits until each row
    // is visited.
    auto read_page = [&](fdb::Transaction& tx, const store::Attempt&, const std::string& begin,
                         store::Backlog& backlog) -> fdb::Result<store::WalkPage<std::string>> {
        store::WalkPage<std::string> page;
        // The whole page in one answer where nothing else cuts it.
        auto done = store::stream_range(
            tx, begin, end, {.limit = limit, .mode = FDB_STREAMING_MODE_EXACT, .read_ahead = true, .backlog = &backlog},
            [&](fdb::KeyValue&& row) {
                page.rows.push_back(std::move(row));
                return true;
            });
        if (!done) return std::unexpected(done.error());
        // next is the last key plus a zero byte, the same successor rule scan_page uses for its
        // cursor. A page that is not full leaves next empty.
        if (page.rows.size() == limit) page.next = page.rows.back().key + '\0';
        return page;
    };
    auto walked = store::walk_pages(db, prefix, read_page, [&](fdb::KeyValue&& row) {
        visit(std::move(row));
        return true;
    });
    if (!walked) return std::unexpected(AdminError::from(walked.error()));
    return {};
}

}  // namespace

std::expected<void, AdminError> DomainRegistry::walk(std::uint64_t rows,
                                                     const std::function<void(DomainRecord&&)>& visit) const {
    return walk_index(*db, rows, [&](fdb::KeyValue&& row) {
        // Rows that do not decode are skipped without a count, unlike scan.
        if (auto record = DomainRecord::decode(row.value)) visit(std::move(*record));
    });
}

std::expected<void, AdminError> DomainRegistry::walk_keys(
    std::uint64_t rows, const std::function<void(const DomainKeys&, std::string_view)>& visit) const {
    // One DomainKeys serves the whole walk, so its buffers are reused from row to row and the
    // views handed to visit are overwritten by the next row.
    DomainKeys keys;
    return walk_index(*db, rows, [&](fdb::KeyValue&& row) {
        if (keys.read(row.value)) visit(keys, row.value);
    });
}

namespace {

// A failure the upsert's body raises itself; AdminError::from shows its text.
struct UpsertFailure {
    std::string text;
    std::string debug() const { return text; }

    // A refusal, shown as Custom { kind: Other, error: "<message>" }.
    static UpsertFailure refusal(const std::string& message) {
        return {"Custom { kind: Other, error: " + text::debug_quote(message) + " }"};
    }
    static UpsertFailure internal(std::string text) {
        // Builds an Internal AdminError and keeps only its debug text, so internal failures and
        // refusals travel as the same type.
        return {AdminError(AdminError::Internal{std::move(text)}).debug()};
    }
    static UpsertFailure of(const AdminError& error) { return {error.debug()}; }
};

std::uint64_t now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before the epoch gives 0 instead of wrapping to a huge unsigned value.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t now_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

json::Value text_value(std::string text) {
    json::Value v;
    v.kind = json::Kind::String;
    v.text = std::move(text);
    return v;
}

// The data of a DomainCreated event.
json::Value domain_created_data(const DomainRecord& record) {
    // Members are pushed in this order, and the record's tenant goes out under the key "tenantId".
    json::Value data;
    data.kind = json::Kind::Object;
    data.members.push_back({"domainId", {}, text_value(record.domain_id)});
    data.members.push_back({"domain", {}, text_value(record.domain)});
    data.members.push_back({"tenantId", {}, text_value(record.tenant)});
    return data;
}

}  // namespace

std::expected<DomainRegistry::Upserted, AdminError> DomainRegistry::upsert(DomainRecord given) const {
    using Failure = store::TxError<UpsertFailure>;
    // This index key is the only key the decision reads; write_key passes its current value to the
    // lambda.
    const std::string index_key = Keyspace::domain_index(given.domain);
    store::Landing<Upserted> landing;
    using Decided = std::expected<store::Decision<Upserted>, Failure>;
    auto written = landing.write_key(*db, index_key, [&](fdb::Reads, const store::Held& value) -> Decided {
        // The webhook registry is held in a local shared_ptr so it stays alive for the whole
        // decision.
        const std::shared_ptr<WebhookRegistry> hooks = webhooks;
        // Any present value, even empty bytes, counts as existing and goes through decode.
        const bool created = !value.has_value();
        // Created: the record as given. Otherwise the stored record as it is
        // now, of which only a missing id is filled in.
        DomainRecord record = given;
        if (!created) {
            auto stored = DomainRecord::decode(*value);
            if (!stored) {
                return std::unexpected(UpsertFailure::refusal(
                    "domain " + text::debug_quote(given.domain) +
                    " has an index record that cannot be read; refusing to overwrite it — repair or remove "
                    "that value first."));
            }
            // A stored empty tenant is accepted for any caller. Because `record` is then replaced
            // by the stored record, it keeps the empty tenant and not the given one.
            if (!stored->tenant.empty() && stored->tenant != given.tenant) {
                return std::unexpected(UpsertFailure::refusal(
                    "domain " + text::debug_quote(given.domain) + " already belongs to tenant " +
                    text::debug_quote(stored->tenant) + "; refusing to re-key it under " +
                    text::debug_quote(given.tenant) +
                    " — a re-key mints a new domainId and drops the DNS mode, custom records, at-rest mandate and "
                    "status override. Use korvel-domain-reparent to move it."));
            }
            // Another writer gave it an id: nothing is left to add.
            if (!stored->domain_id.empty()) {
                return store::Decision<Upserted>::keep(Upserted{std::move(*stored), false});
            }
            // From here on, the stored record replaces the given one completely; given fields
            // beyond domain and tenant have no effect.
            record = std::move(*stored);
        }
        // On create, a given id is kept; a stored record that reaches this line always lacks an
        // id.
        if (record.domain_id.empty()) {
            auto id = new_uuid_v4();
            if (!id)
                return std::unexpected(
                    UpsertFailure::internal("the operating system's random source failed: " + id.error()));
            record.domain_id = std::move(*id);
        }
        // An existing record with created_at 0 also gets the current time, not only a new one.
        if (record.created_at == 0) record.created_at = now_seconds();

        auto bytes = json::encode_checked(record);
        if (!bytes) return std::unexpected(UpsertFailure::internal(bytes.error().reason));

        // The other two copies, and the event's deliveries, ride on the index
        // copy.
        store::Riders also;
        // The tenant copy uses record.tenant, which for an existing record is the stored tenant.
        also.set(Keyspace::domain(record.tenant, record.domain), *bytes);
        also.set(Keyspace::domain_by_id(record.domain_id), *bytes);

        // Events are sent only for creates, and only when a webhook registry is set; filling in an
        // id on an existing record queues nothing.
        if (created && hooks) {
            // One timestamp serves both the envelope and the queue entry.
            const std::uint64_t now_ms = now_millis();
            auto payload = admin::webhooks::envelope(EventKind::DomainCreated, "tenant", record.tenant, now_ms,
                                                     domain_created_data(record));
            if (!payload) return std::unexpected(UpsertFailure::of(payload.error()));
            // A dropped event (no endpoints loaded, payload too large) does not fail the upsert.
            auto queued =
                hooks->enqueue_in_txn(also, EventKind::DomainCreated, "tenant", record.tenant, *payload, now_ms);
            // A queueing failure returns before put, so the record is not written either.
            if (!queued) return std::unexpected(UpsertFailure::of(queued.error()));
        }
        // Created or given its id here: either way, this transaction gives
        // the domain its id.
        return store::Decision<Upserted>::put(Upserted{std::move(record), true}, std::move(*bytes), std::move(also));
    });
    if (!written) return std::unexpected(AdminError::from(written.error()));
    return std::move(*written);
}

}  // namespace korvel::admin
