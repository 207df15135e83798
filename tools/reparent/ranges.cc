/*
 * Store helpers shared by the reparent steps: reading whole key prefixes and single keys, writing
 * single keys and pages of rows, and walking account listings. Store errors become operator text
 * or a Failure that keeps whether a commit may have applied, and step_text rewrites the store's
 * marker for an unapplied unknown commit into wording about the step. write_pages rebases scanned
 * source rows onto a destination prefix and writes them over several transactions, each under the
 * caller's precondition. walk_listings and accounts_naming page through prefixes so that one
 * transaction reads at most one page.
 */
#include "tools/reparent/ranges.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "store/keyspace.h"
#include "store/range.h"
#include "text/unicode.h"

namespace korvel::reparent {

using store::Keyspace;

std::string step_text(std::string_view text) {
    static constexpr std::string_view kStepWroteNothing =
        "; this step wrote nothing (the commit whose result was unknown did not apply)";
    // Only the first occurrence of the marker is replaced; the text before and after it is kept as
    // it was.
    const std::size_t at = text.find(TxRefusal::kNothingWritten);
    if (at == std::string_view::npos) return std::string(text);
    std::string shown(text.substr(0, at));
    shown += kStepWroteNothing;
    shown += text.substr(at + TxRefusal::kNothingWritten.size());
    return shown;
}

std::string failure_text(const TxRefusal& failure) {
    // A Refusal's text is already meant for the operator, so only store error text is rewritten.
    if (const Refusal* refusal = failure.body()) return refusal->text;
    return step_text(failure.text());
}

Failure failure_of(const TxRefusal& failure) {
    // maybe_committed is carried along so callers can add unknown_result_note.
    if (const Refusal* refusal = failure.body()) return Failure::refusal(refusal->text, failure.maybe_committed());
    return Failure{failure.text(), failure.maybe_committed()};
}

fdb::Result<Rows> read_prefix(fdb::Reads tx, std::string_view prefix) {
    Rows rows;
    // Keyspace::prefix_end bounds the range to keys that start with the prefix; returning true
    // asks for every row.
    auto read = store::read_range(tx, prefix, Keyspace::prefix_end(prefix), [&](Row&& row) {
        rows.push_back(std::move(row));
        return true;
    });
    if (!read) return std::unexpected(read.error());
    return rows;
}

std::expected<Rows, std::string> scan_prefix(fdb::Database& db, std::string_view prefix) {
    // read is declared inside the lambda, so every call of it starts from an empty list.
    auto rows = store::run(db, [&](fdb::Transaction& tx) -> std::expected<Rows, TxRefusal> {
        // read_prefix's reads, each batch asked for before the one before is
        // taken in (the transaction writes nothing).
        Rows read;
        auto done = store::stream_range(tx, prefix, Keyspace::prefix_end(prefix), {.read_ahead = true}, [&](Row&& row) {
            read.push_back(std::move(row));
            return true;
        });
        if (!done) return std::unexpected(done.error());
        return read;
    });
    if (!rows) return std::unexpected(failure_text(rows.error()));
    return std::move(*rows);
}

std::expected<std::optional<std::string>, std::string> get_one(fdb::Database& db, std::string_view key) {
    auto value = store::read_key(db, key);
    // A read failure yields only its text, since a read writes nothing that could need a Failure's
    // commit flag.
    if (!value) return std::unexpected(value.error().text());
    return std::move(*value);
}

std::expected<void, Failure> set_one(fdb::Database& db, std::string_view key, std::string_view value,
                                     const Precondition& precondition) {
    // The precondition is checked in the same transaction as the write.
    auto done = store::write_key<Refusal>(db, key, value, precondition);
    if (!done) return std::unexpected(failure_of(done.error()));
    return {};
}

std::expected<Rows, std::string> rebase(std::string_view from, std::string_view to, const Rows& rows) {
    Rows rebased;
    rebased.reserve(rows.size());
    for (const Row& row : rows) {
        // Only the key's length goes into the message, not its bytes.
        if (!row.key.starts_with(from)) {
            return std::unexpected("a scanned key does not start with the prefix it was scanned from (" +
                                   std::to_string(row.key.size()) +
                                   " bytes) — refusing to build a destination key from it");
        }
        // With from "A" and to "B", key "Ax" becomes "Bx"; the value is copied unchanged.
        rebased.push_back(Row{std::string(to) + row.key.substr(from.size()), row.value});
    }
    return rebased;
}

std::expected<std::uint64_t, Failure> write_pages(fdb::Database& db, std::string_view from, std::string_view to,
                                                      const Rows& rows, bool clear_first,
                                                      const Precondition& precondition) {
    auto rebased = rebase(from, to, rows);
    if (!rebased) return std::unexpected(rebased.error());
    std::size_t next = 0;
    bool first = true;
    // A do-while runs one transaction even for no rows, so clear_first still clears the
    // destination.
    do {
        std::size_t end = next;
        std::size_t bytes = 0;
        // A page takes at least one row, even one larger than kPageBytes, and otherwise stops at
        // kPageRows rows or once bytes reaches kPageBytes. The limit is tested before a row is
        // added, so the last row can overrun it.
        while (end < rebased->size() && (end == next || (end - next < kPageRows && bytes < kPageBytes))) {
            bytes += (*rebased)[end].key.size() + (*rebased)[end].value.size();
            ++end;
        }
        auto done = run_recorded<std::monostate>(
            db, precondition, [&](fdb::Reads, Writes& writes) -> std::expected<std::monostate, TxRefusal> {
                // Only the first page clears, so later pages never erase rows that earlier pages
                // wrote.
                if (first && clear_first) writes.clear_range(to, Keyspace::prefix_end(to));
                for (std::size_t i = next; i < end; ++i) writes.set((*rebased)[i].key, (*rebased)[i].value);
                return std::monostate{};
            });
        // A failed page ends the loop, and the pages already committed stay written.
        if (!done) return std::unexpected(failure_of(done.error()));
        first = false;
        next = end;
    } while (next < rebased->size());
    // Reaching here means every page committed, so this counts all source rows written.
    return rows.size();
}

namespace {

// Where a page of walk_listings starts: the prefix it reads under, and its
// first key.
struct ListingStart {
    std::size_t prefix = 0;
    std::string begin;
};

}  // namespace

std::expected<void, std::string> walk_listings(fdb::Database& db, const std::vector<std::string>& prefixes,
                                               std::uint64_t page_size,
                                               const std::function<bool(fdb::KeyValue&&)>& visit) {
    if (prefixes.empty()) return {};
    // page_size is clamped to 1 through kMaxPage, so 0 becomes 1.
    const std::size_t n =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(page_size, 1, admin::ProvisionRegistry::kMaxPage));
    auto read_page = [&](fdb::Transaction& tx, const store::Attempt&, const ListingStart& start,
                         store::Backlog& backlog) -> fdb::Result<store::WalkPage<ListingStart>> {
        store::WalkPage<ListingStart> page;
        // Asks for n + 1 rows; the extra row only shows whether more remain under this prefix.
        auto read = store::stream_range(tx, start.begin, Keyspace::prefix_end(prefixes[start.prefix]),
                                        {.limit = n + 1, .read_ahead = true, .backlog = &backlog}, [&](Row&& row) {
                                            page.rows.push_back(std::move(row));
                                            return true;
                                        });
        if (!read) return std::unexpected(read.error());
        if (page.rows.size() > n) {
            page.rows.resize(n);
            // Appending a zero byte gives the least key greater than the last one kept, so the
            // next page starts just after it.
            page.next = ListingStart{start.prefix, page.rows.back().key + '\0'};
        } else if (start.prefix + 1 < prefixes.size()) {
            page.next = ListingStart{start.prefix + 1, prefixes[start.prefix + 1]};
        }
        return page;
    };
    auto walked = store::walk_pages(db, ListingStart{0, prefixes.front()}, read_page, visit);
    if (!walked) return std::unexpected(admin::AdminError::from(walked.error()).display());
    return {};
}

std::expected<std::vector<AccountMatch>, std::string> accounts_naming(const admin::ProvisionRegistry& registry,
                                                                      std::string_view tenant_id,
                                                                      std::string_view domain) {
    // Matching is case-insensitive in ASCII; the size test rejects most records before any
    // lower-casing.
    const std::string wanted = text::lower_ascii(domain);
    std::vector<AccountMatch> matches;
    auto walked = walk_listings(
        *registry.db, {Keyspace::prov_account_prefix(tenant_id)}, admin::ProvisionRegistry::kMaxPage, [&](Row&& row) {
            // Records that do not decode are skipped, not reported.
            auto account = json::decode<admin::AccountRecord>(row.value);
            if (account && account->domain.size() == domain.size() && text::lower_ascii(account->domain) == wanted) {
                matches.push_back(AccountMatch{std::move(account->address), std::move(account->domain_id)});
            }
            return true;
        });
    if (!walked) return std::unexpected(walked.error());
    return matches;
}

}  // namespace korvel::reparent
