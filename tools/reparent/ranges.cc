#include "tools/reparent/ranges.h"

#include <utility>

#include "store/keyspace.h"
#include "store/range.h"
#include "text/unicode.h"

namespace korvel::reparent {

using store::Keyspace;

std::string failure_text(const TxRefusal& failure) {
    if (const Refusal* refusal = failure.body()) return refusal->text;
    return failure.text();
}

fdb::Result<Rows> read_prefix(fdb::Transaction& tx, std::string_view prefix) {
    Rows rows;
    auto read = store::read_range(tx, prefix, Keyspace::prefix_end(prefix), [&](Row&& row) {
        rows.push_back(std::move(row));
        return true;
    });
    if (!read) return std::unexpected(read.error());
    return rows;
}

std::expected<Rows, std::string> scan_prefix(fdb::Database& db, std::string_view prefix) {
    auto rows = store::run(db, [&](fdb::Transaction& tx) -> std::expected<Rows, TxRefusal> {
        auto read = read_prefix(tx, prefix);
        if (!read) return std::unexpected(read.error());
        return std::move(*read);
    });
    if (!rows) return std::unexpected(failure_text(rows.error()));
    return std::move(*rows);
}

std::expected<std::optional<std::string>, std::string> get_one(fdb::Database& db, std::string_view key) {
    auto value = store::read_key(db, key);
    if (!value) return std::unexpected(value.error().text());
    return std::move(*value);
}

namespace {

std::expected<void, std::string> set_key(fdb::Database& db, std::string_view key, std::string_view value,
                                         const Precondition* precondition) {
    auto done = store::run(db, [&](fdb::Transaction& tx) -> std::expected<void, TxRefusal> {
        if (precondition) {
            if (auto holds = (*precondition)(tx); !holds) return holds;
        }
        tx.set(key, value);
        return {};
    });
    if (!done) return std::unexpected(failure_text(done.error()));
    return {};
}

}  // namespace

std::expected<void, std::string> set_one(fdb::Database& db, std::string_view key, std::string_view value) {
    return set_key(db, key, value, nullptr);
}

std::expected<void, std::string> set_one(fdb::Database& db, std::string_view key, std::string_view value,
                                         const Precondition& precondition) {
    return set_key(db, key, value, &precondition);
}

std::expected<bool, std::string> set_if_absent(fdb::Database& db, std::string_view key, std::string_view value) {
    auto written = store::run(db, [&](fdb::Transaction& tx) -> std::expected<bool, TxRefusal> {
        auto stored = tx.get(key);
        if (!stored) return std::unexpected(stored.error());
        if (*stored) return **stored == value;
        tx.set(key, value);
        return true;
    });
    if (!written) return std::unexpected(failure_text(written.error()));
    return *written;
}

std::expected<Rows, std::string> rebase(std::string_view from, std::string_view to, const Rows& rows) {
    Rows rebased;
    rebased.reserve(rows.size());
    for (const Row& row : rows) {
        if (!row.key.starts_with(from)) {
            return std::unexpected("a scanned key does not start with the prefix it was scanned from (" +
                                   std::to_string(row.key.size()) +
                                   " bytes) — refusing to build a destination key from it");
        }
        rebased.push_back(Row{std::string(to) + row.key.substr(from.size()), row.value});
    }
    return rebased;
}

std::expected<std::uint64_t, std::string> copy_prefix(fdb::Database& db, std::string_view from, std::string_view to,
                                                      const Rows& rows) {
    auto rebased = rebase(from, to, rows);
    if (!rebased) return std::unexpected(rebased.error());
    auto done = store::run(db, [&](fdb::Transaction& tx) -> std::expected<void, TxRefusal> {
        for (const Row& row : *rebased) tx.set(row.key, row.value);
        return {};
    });
    if (!done) return std::unexpected(failure_text(done.error()));
    return rows.size();
}

std::expected<std::uint64_t, std::string> write_pages(fdb::Database& db, std::string_view from, std::string_view to,
                                                      const Rows& rows, bool clear_first,
                                                      const Precondition& precondition) {
    auto rebased = rebase(from, to, rows);
    if (!rebased) return std::unexpected(rebased.error());
    std::size_t next = 0;
    bool first = true;
    do {
        std::size_t end = next;
        std::size_t bytes = 0;
        while (end < rebased->size() && (end == next || (end - next < kPageRows && bytes < kPageBytes))) {
            bytes += (*rebased)[end].key.size() + (*rebased)[end].value.size();
            ++end;
        }
        auto done = store::run(db, [&](fdb::Transaction& tx) -> std::expected<void, TxRefusal> {
            if (auto holds = precondition(tx); !holds) return holds;
            if (first && clear_first) tx.clear_range(to, Keyspace::prefix_end(to));
            for (std::size_t i = next; i < end; ++i) tx.set((*rebased)[i].key, (*rebased)[i].value);
            return {};
        });
        if (!done) return std::unexpected(failure_text(done.error()));
        first = false;
        next = end;
    } while (next < rebased->size());
    return rows.size();
}

std::expected<std::vector<AccountMatch>, std::string> accounts_naming(const admin::ProvisionRegistry& registry,
                                                                      std::string_view tenant_id,
                                                                      std::string_view domain) {
    const std::string wanted = text::lower_ascii(domain);
    std::vector<AccountMatch> matches;
    std::optional<std::string> cursor;
    for (;;) {
        auto page = registry.list_accounts(tenant_id, cursor, admin::ProvisionRegistry::kMaxPage);
        if (!page) return std::unexpected(page.error().display());
        for (admin::AccountRecord& account : page->items) {
            if (account.domain.size() == domain.size() && text::lower_ascii(account.domain) == wanted) {
                matches.push_back(AccountMatch{std::move(account.address), std::move(account.domain_id)});
            }
        }
        if (!page->next_cursor) return matches;
        cursor = std::move(page->next_cursor);
    }
}

}  // namespace korvel::reparent
