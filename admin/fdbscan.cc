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
    using Failure = store::TxError<store::NoBodyError>;
    std::string cursor(begin);
    std::vector<fdb::KeyValue> page;
    std::size_t limit = kPageRows;
    for (;;) {
        bool full = false;
        auto read = store::run(db, [&](fdb::Transaction& tx, const store::Attempt& attempt) -> std::expected<void, Failure> {
            page.clear();
            full = false;
            // A page whose reading failed is read again smaller, down to one
            // row; later pages start at the size that last worked.
            if (attempt.number > 1) limit = std::max<std::size_t>(1, limit / 8);
            std::size_t bytes = 0;
            const auto began = std::chrono::steady_clock::now();
            auto rows = store::read_range(
                tx, cursor, end,
                [&](fdb::KeyValue&& row) {
                    bytes += row.key.size() + row.value.size();
                    page.push_back(std::move(row));
                    full = page.size() >= limit || bytes >= kPageBytes ||
                           (page.size() % 64 == 0 && std::chrono::steady_clock::now() - began >= kPageTime);
                    return !full;
                },
                limit);
            if (!rows) return std::unexpected(rows.error());
            return {};
        });
        if (!read) return std::unexpected(std::move(read.error()));
        limit = std::min(kPageRows, limit * 2);
        if (page.empty()) return {};
        cursor = page.back().key;
        cursor += '\0';
        for (fdb::KeyValue& row : page) {
            if (!visit(std::move(row))) return {};
        }
        if (!full) return {};
    }
}

}  // namespace korvel::admin::fdbscan
