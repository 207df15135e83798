#include "admin/fdbscan.h"

#include <algorithm>
#include <string>
#include <utility>

#include "store/range.h"

namespace korvel::admin::fdbscan {

fdb::Result<std::vector<fdb::KeyValue>> scan_all(fdb::Transaction& tx, std::string_view begin, std::string_view end,
                                                  bool snapshot) {
    return store::read_rows(tx, begin, end, 0, snapshot);
}

std::expected<void, store::TxError<store::NoBodyError>> scan_pages(fdb::Database& db, std::string_view begin,
                                                                   std::string_view end,
                                                                   const std::function<bool(fdb::KeyValue&&)>& visit) {
    std::size_t limit = kPageRows;
    bool first_page = true;
    auto read_page = [&](fdb::Transaction& tx, const store::Attempt& attempt, const std::string& cursor,
                         store::Backlog& backlog) -> fdb::Result<store::WalkPage<std::string>> {
        // The page after one that was read is twice its size (up to
        // kPageRows); a page whose reading failed is read again smaller, down
        // to one row.
        if (attempt.number == 1 && !first_page) limit = std::min(kPageRows, limit * 2);
        first_page = false;
        if (attempt.number > 1) limit = std::max<std::size_t>(1, limit / 8);
        store::WalkPage<std::string> page;
        // Room for the whole page at once: the rows are not moved as it fills.
        page.rows.reserve(limit);
        bool full = false;
        std::size_t bytes = 0;
        const auto began = std::chrono::steady_clock::now();
        // The whole page in one answer where nothing else cuts it: exactly
        // the page's rows, up to the page's bytes.
        auto rows = store::stream_range(
            tx, cursor, end,
            {.limit = limit,
             .bytes = kPageBytes,
             .mode = FDB_STREAMING_MODE_EXACT,
             .read_ahead = true,
             .backlog = &backlog},
            [&](fdb::KeyValue&& row) {
                bytes += row.key.size() + row.value.size();
                page.rows.push_back(std::move(row));
                full = page.rows.size() >= limit || bytes >= kPageBytes ||
                       (page.rows.size() % 64 == 0 && std::chrono::steady_clock::now() - began >= kPageTime);
                return !full;
            });
        if (!rows) return std::unexpected(rows.error());
        if (full) page.next = page.rows.back().key + '\0';
        return page;
    };
    return store::walk_pages(db, std::string(begin), read_page, visit);
}

}  // namespace korvel::admin::fdbscan
