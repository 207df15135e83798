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
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/provision.h"
#include "client/fdb.h"
#include "store/runner.h"

namespace korvel::reparent {

using Row = fdb::KeyValue;
using Rows = std::vector<Row>;

// A body's own refusal, carried through the runner as a text.
struct Refusal {
    std::string text;
    std::string debug() const { return text; }
};
using TxRefusal = store::TxError<Refusal>;

// The text of a failed run: its refusal, or the client's error text.
std::string failure_text(const TxRefusal& failure);

// Every row whose key begins with `prefix`, in key order, read within `tx`
// (want-all batches, each continuing after the last key of the one before).
fdb::Result<Rows> read_prefix(fdb::Transaction& tx, std::string_view prefix);

// read_prefix in a transaction of its own: one consistent image of the range.
std::expected<Rows, std::string> scan_prefix(fdb::Database& db, std::string_view prefix);

// The value at `key` (an empty value is a value), or none.
std::expected<std::optional<std::string>, std::string> get_one(fdb::Database& db, std::string_view key);

// Sets `key` to `value` (store::write_key: a retry after an unknown commit
// result that finds `value` there writes nothing more; one that finds the key
// changed by another writer fails with that result).
std::expected<void, std::string> set_one(fdb::Database& db, std::string_view key, std::string_view value);

// Sets `key` to `value` only while nothing is stored there, deciding on a
// read in the same transaction. True when the key now holds `value` because
// of this call (an earlier attempt of the same call that committed counts:
// the value found is byte for byte `value`); false when another value is
// stored, which is left as it is.
std::expected<bool, std::string> set_if_absent(fdb::Database& db, std::string_view key, std::string_view value);

// `rows` (as scanned under `from`) rewritten under `to`: the part of each key
// after `from` is kept. Fails, before anything is written, when a key does
// not begin with `from`.
std::expected<Rows, std::string> rebase(std::string_view from, std::string_view to, const Rows& rows);

// Writes the rebased rows in one transaction and returns their number. Keys
// under `to` that are not among them keep their values. An empty list still
// commits an empty transaction.
std::expected<std::uint64_t, std::string> copy_prefix(fdb::Database& db, std::string_view from, std::string_view to,
                                                      const Rows& rows);

// A check made inside a write's transaction before it writes: its reads join
// the transaction, so the write commits only while the check holds.
using Precondition = std::function<std::expected<void, TxRefusal>(fdb::Transaction&)>;

// Sets `key` to `value` only while `precondition` holds (set_one otherwise).
std::expected<void, std::string> set_one(fdb::Database& db, std::string_view key, std::string_view value,
                                         const Precondition& precondition);

// The writes of one attempt of a transaction body, made through this record
// so that a later attempt can tell whether they are in place (run_recorded).
class Writes {
public:
    void set(fdb::Transaction& tx, std::string_view key, std::string_view value);
    void clear(fdb::Transaction& tx, std::string_view key);
    void clear_range(fdb::Transaction& tx, std::string_view begin, std::string_view end);

    // Within `tx`: true when the store reads as these writes left it: each
    // key set holds its value, each key cleared holds nothing, and each range
    // cleared holds nothing but the keys set in it afterwards.
    fdb::Result<bool> in_place(fdb::Transaction& tx) const;

private:
    std::map<std::string, std::optional<std::string>> keys_;  // each key's last write; none: cleared
    std::vector<std::pair<std::string, std::string>> ranges_;
};

// One transaction through the runner, committed only while `precondition`
// holds: body(tx, writes) makes its writes through `writes` and gives the
// answer (std::expected<T, TxRefusal>). After a commit whose result was
// unknown (store::OwnWrites), an attempt that finds every write of an
// earlier such attempt in place takes that attempt as applied, gives its
// answer and writes nothing more: writing again would be another commit
// whose result may be unknown, and so on for as long as the client says so.
template <class T, class Body>
std::expected<T, TxRefusal> run_recorded(fdb::Database& db, const Precondition& precondition, Body&& body) {
    struct Wrote {
        T answer;
        Writes writes;
    };
    store::OwnWrites<Wrote> own;
    return store::run(db, [&](fdb::Transaction& tx, const store::Attempt& attempt) -> std::expected<T, TxRefusal> {
        own.begin(attempt);
        if (auto holds = precondition(tx); !holds) return std::unexpected(holds.error());
        // The newest earlier attempt first: its writes are the last made.
        for (auto earlier = own.unknown().rbegin(); earlier != own.unknown().rend(); ++earlier) {
            auto found = earlier->writes.in_place(tx);
            if (!found) return std::unexpected(found.error());
            if (*found) return earlier->answer;
        }
        Writes writes;
        std::expected<T, TxRefusal> answer = body(tx, writes);
        if (answer) own.wrote({*answer, std::move(writes)});
        return answer;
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
// an unknown commit result that finds the page's writes in place writes
// nothing more. A failure stops at its page (the pages before it stay
// written) and gives its text. Gives the number of rows.
std::expected<std::uint64_t, std::string> write_pages(fdb::Database& db, std::string_view from, std::string_view to,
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
