// The move's own reads and writes outside the registries: whole prefixes,
// single keys, and the destination tenant's accounts that name the domain.
//
// Each operation is one transaction of the runner (walk_listings and
// accounts_naming: one per page of the listing). A failure is reported as text: for a client failure
// the client's error text ("FdbError { error_code: N }"), for a refusal its
// own words. Nothing is returned together with a failure, and a write that
// failed wrote nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/provision.h"
#include "client/fdb.h"
#include "store/landing.h"
#include "store/runner.h"

namespace korvel::reparent {

using Row = fdb::KeyValue;
using Rows = std::vector<Row>;
using store::Writes;

// A body's own refusal, carried through the runner as a text.
struct Refusal {
    std::string text;
    std::string debug() const { return text; }
};
using TxRefusal = store::TxError<Refusal>;

// A client error's text as the move shows it. A run whose commit of unknown
// result is known not to have applied wrote nothing, but it is one step of
// the move, and the steps before it stand: the text says that this step
// wrote nothing, where the client's says "nothing was written".
std::string step_text(std::string_view text);

// The text of a failed run: its refusal, or the client's error text as
// step_text shows it.
std::string failure_text(const TxRefusal& failure);

// A step of the move that failed: why (a refusal's own words, or the client's
// error text as step_text shows it), whether a write of it may be stored (its
// run ended on a commit the client reports as maybe committed), and whether
// it was refused rather than given up: a refusal (the claim or the registry
// no longer as the step expects, a key record that does not open) is met
// again by a rerun, where a store that failed is not.
struct Failure {
    std::string text;
    bool may_have_committed = false;
    bool refused = false;
    bool key_refused = false;  // refused for the key records themselves; the move's claim stands

    Failure(std::string_view why, bool maybe = false) : text(step_text(why)), may_have_committed(maybe) {}
    Failure(const char* why) : Failure(std::string_view(why)) {}
    Failure(const std::string& why) : Failure(std::string_view(why)) {}

    static Failure refusal(std::string_view why, bool maybe = false) {
        Failure failure(why, maybe);
        failure.refused = true;
        return failure;
    }

    static Failure key_refusal(std::string_view why) {
        Failure failure = refusal(why);
        failure.key_refused = true;
        return failure;
    }
};

// A failed run as a Failure.
Failure failure_of(const TxRefusal& failure);

// Every row whose key begins with `prefix`, in key order, read within `tx`
// (want-all batches, each continuing after the last key of the one before).
fdb::Result<Rows> read_prefix(fdb::Reads tx, std::string_view prefix);

// read_prefix in a transaction of its own: one consistent image of the range.
std::expected<Rows, std::string> scan_prefix(fdb::Database& db, std::string_view prefix);

// The value at `key` (an empty value is a value), or none.
std::expected<std::optional<std::string>, std::string> get_one(fdb::Database& db, std::string_view key);

// `rows` (as scanned under `from`) rewritten under `to`: the part of each key
// after `from` is kept. Fails, before anything is written, when a key does
// not begin with `from`.
std::expected<Rows, std::string> rebase(std::string_view from, std::string_view to, const Rows& rows);

// A check made inside a write's transaction before it writes: its reads join
// the transaction, so the write commits only while the check holds. It only
// reads.
using Precondition = std::function<std::expected<void, TxRefusal>(fdb::Reads)>;

// Sets `key` to `value` only while `precondition` holds, in one run
// (store::write_key). The precondition is the move's claim (claim.h), read
// in the same transaction.
std::expected<void, Failure> set_one(fdb::Database& db, std::string_view key, std::string_view value,
                                     const Precondition& precondition);

// One transaction through the runner, committed only while `precondition`
// holds: body(tx, writes) makes its writes through `writes` and gives the
// answer (std::expected<T, TxRefusal>), through store::Landing::write_many.
// `precondition` is always the move's claim, checked in the same
// transaction.
template <class T, class Body>
std::expected<T, TxRefusal> run_recorded(fdb::Database& db, const Precondition& precondition, Body&& body) {
    store::Landing<T> landing;
    return landing.write_many(db, [&](fdb::Reads tx, Writes& writes) -> std::expected<T, TxRefusal> {
        if (auto holds = precondition(tx); !holds) return std::unexpected(holds.error());
        return body(tx, writes);
    });
}

// The most a page of a paged write or clearing holds: rows, and bytes of
// keys and values (a page always takes at least one row).
inline constexpr std::size_t kPageRows = 1000;
inline constexpr std::size_t kPageBytes = 1000000;

// Writes the rebased rows in pages of at most kPageRows rows and kPageBytes
// bytes, each page its own transaction that commits only while
// `precondition` holds; with `clear_first` the first page clears the range
// under `to` before it writes, so that afterwards the range holds exactly the
// rebased rows. An empty list still runs one page. A retry of a page after
// an unknown commit result that finds the page's receipt writes nothing
// more. A failure stops at its page (the pages before it stay
// written). Gives the number of rows.
std::expected<std::uint64_t, Failure> write_pages(fdb::Database& db, std::string_view from, std::string_view to,
                                                      const Rows& rows, bool clear_first,
                                                      const Precondition& precondition);

// The rows under each of `prefixes` in turn, in key order, read as the
// registry's listings read them (ProvisionRegistry::list_accounts): pages of
// `page_size` rows (1 to ProvisionRegistry::kMaxPage), each one transaction
// that reads one row more than it hands over, the next page starting after
// the page's last row. The pages are walked with store::walk_pages: a page
// is read while the rows of the one before are handed over, and the first
// page under a prefix follows the last page under the one before without a
// pause. `visit` returns false to end the walk. A failed page fails the walk
// with the AdminError's display form, after the rows of the pages before it.
std::expected<void, std::string> walk_listings(fdb::Database& db, const std::vector<std::string>& prefixes,
                                               std::uint64_t page_size,
                                               const std::function<bool(fdb::KeyValue&&)>& visit);

// An account that names the domain: its address and its domainId (possibly
// empty).
struct AccountMatch {
    std::string address;
    std::string domain_id;

    bool operator==(const AccountMatch&) const = default;
};

// The tenant's accounts whose `domain` equals `domain` up to ASCII case, in
// listing order (pages of 200). A failed page fails the whole call with the
// AdminError's display form.
std::expected<std::vector<AccountMatch>, std::string> accounts_naming(const admin::ProvisionRegistry& registry,
                                                                      std::string_view tenant_id,
                                                                      std::string_view domain);

}  // namespace korvel::reparent
