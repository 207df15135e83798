// DomainRegistry: reads a domain's record from the global index, moves a
// domain between tenants, scans the whole index, and stores a record under
// its three keys (upsert).
//
// A record is stored as the same JSON under Keyspace::domain_index(name) (the
// authority on ownership), Keyspace::domain(tenant, name), and, when its
// domainId is not empty, Keyspace::domain_by_id(id). Names and tenant ids are
// used exactly as given (callers normalise them). Every operation is one
// transaction of the runner; a database failure is AdminError::Fdb.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "admin/domain_record.h"
#include "admin/error.h"
#include "admin/provision.h"
#include "client/fdb.h"
#include "store/landing.h"

namespace korvel::admin {

class WebhookRegistry;

// The outcome of DomainRegistry::reparent.
struct Reparent {
    // The index named the source tenant; the rows now name the destination.
    struct Moved {
        DomainRecord record;  // as written
    };
    // The index already names the destination tenant; nothing was written.
    struct AlreadyThere {
        DomainRecord record;  // as read
    };
    // The index names a third tenant; nothing was written.
    struct Elsewhere {
        std::string tenant;
    };
    // No index entry for the name; nothing was written.
    struct Missing {};
    // The index value does not decode; it is left as it is.
    struct Unreadable {};

    std::variant<Moved, AlreadyThere, Elsewhere, Missing, Unreadable> outcome;

    template <class K>
    const K* get_if() const {
        return std::get_if<K>(&outcome);
    }
};

// The result of DomainRegistry::scan.
struct DomainScan {
    std::vector<DomainRecord> domains;  // in index key order
    std::uint64_t undecodable = 0;      // index values that did not decode
    bool truncated = false;             // a row exists after the bound-th record
};

// Built directly from the database handle and, optionally, a webhook registry.
struct DomainRegistry {
    std::shared_ptr<fdb::Database> db;
    std::shared_ptr<WebhookRegistry> webhooks = nullptr;

    // The record the global index holds for `name`; none when there is no
    // entry or it does not decode.
    std::expected<std::optional<DomainRecord>, AdminError> get_by_name(std::string_view name) const;

    // Moves the domain from `from_tenant` to `to_tenant` when the index still
    // names `from_tenant`, in one transaction: clears the source tenant's row
    // and writes the record, with only its tenant changed, under the
    // destination tenant, in the index and (for a non-empty domainId) by id.
    // An index that already names `to_tenant` gives AlreadyThere (checked
    // first, so from == to gives AlreadyThere too). A `to_tenant` that is not
    // UTF-8 cannot be stored as JSON: the move fails (AdminError::Fdb carrying
    // the Internal error) and nothing is written.
    // The move runs through store::Landing: after a commit of unknown result
    // it gives that commit's outcome when its receipt shows it applied, and
    // decides again from what the store holds when it did not.
    std::expected<Reparent, AdminError> reparent(std::string_view name, std::string_view from_tenant,
                                                 std::string_view to_tenant) const;
    // The same move decided within a transaction it only reads: its writes
    // are left in `writes`, in the order made, for the caller to make in its
    // own commit (store/landing.h).
    static std::expected<Reparent, TxFailure> reparent_in(fdb::Reads tx, std::string_view name,
                                                          std::string_view from_tenant, std::string_view to_tenant,
                                                          store::Riders& writes);

    // Every decodable record of the index in key order, up to `bound` of them,
    // in one transaction. Rows that do not decode are counted, not bounded.
    std::expected<DomainScan, AdminError> scan(std::uint64_t bound) const;

    // One page of the index for a walk over all of it in short transactions:
    // the decodable records among the next `rows` index rows (at least one)
    // after the domain named `after` (from the start without one), in one
    // transaction. The cursor is the name of the page's last row when the
    // page is full; the walk ends at a page that is not. Each page reads at
    // its own version: a walk is not one snapshot, but reads no key twice.
    std::expected<Page<DomainRecord>, AdminError> scan_page(std::optional<std::string_view> after,
                                                            std::uint64_t rows) const;

    // The whole walk of scan_page's pages from the start, with the same
    // pages and transactions: every decodable record goes to `visit` in key
    // order, each page's once its transaction committed, while the page
    // after it is being read (store::walk_pages). A page that fails for good
    // ends the walk with its error, after the records of the pages before it.
    std::expected<void, AdminError> walk(std::uint64_t rows, const std::function<void(DomainRecord&&)>& visit) const;
    // The same walk, the same pages and transactions, for visitors that
    // decide on a record's id, name and tenant: every decodable record goes
    // to `visit` as its keys (read as DomainKeys::read reads them) and its
    // stored bytes, from which DomainRecord::decode gives the whole record.
    // Both stay valid until `visit` returns.
    std::expected<void, AdminError> walk_keys(std::uint64_t rows,
                                              const std::function<void(const DomainKeys&, std::string_view)>& visit) const;

    // What upsert stored.
    struct Upserted {
        DomainRecord record;  // as stored
        // This run's transaction gave the domain its id (and wrote it); false
        // when the stored record already had one, given by another writer
        // (nothing was written then).
        bool assigned = false;
    };

    // Gives a domain its id, in one transaction that decides on the index
    // copy it reads:
    //   * nothing stored: the domain is created from `record`, with a new
    //     random id when it has none and the current time when created_at
    //     is 0, under its three keys;
    //   * a stored record of the same tenant (both empty counts) or of an
    //     empty tenant: when it has no id, it is stored again exactly as
    //     read but for a new random id, under its three keys (every other
    //     field as the index holds it then: what other writers changed since
    //     `record` was read is kept); when it has an id, nothing is written;
    //   * stored tenant not empty and different from the given one (an
    //     empty given tenant included): refused, nothing written; moving a
    //     domain is korvel-domain-reparent's job;
    //   * stored value unreadable: refused, the value left as it is.
    // Nothing is cleared: copies under an earlier id or another tenant stay.
    // When the domain is created and the registry carries a webhook
    // registry, a DomainCreated event is queued in the same transaction.
    // The write runs through store/landing.h. Every failure is
    // AdminError::Fdb (a refusal carries its message, a record that cannot be
    // written as JSON the Internal error) and writes nothing.
    std::expected<Upserted, AdminError> upsert(DomainRecord record) const;
};

}  // namespace korvel::admin
