// Reading a key range inside a transaction body.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "client/fdb.h"

namespace korvel::store {

// Reads [begin, end) inside `tx` (normal reads, want-all batches; the first
// batch has iteration 1, each further one the next number and begins just
// after the last key of the one before) for as long as the client reports
// more rows. `visit(fdb::KeyValue&&)` receives every row in key order and
// returns false to stop the read. `limit` caps the rows asked for in all
// (0: no limit). `snapshot` makes every batch a snapshot read.
template <class Visit>
fdb::Result<void> read_range(fdb::Transaction& tx, std::string_view begin, std::string_view end, Visit&& visit,
                             std::size_t limit = 0, bool snapshot = false) {
    const auto to = fdb::KeySelector::first_greater_or_equal(end);
    auto from = fdb::KeySelector::first_greater_or_equal(begin);
    std::size_t seen = 0;
    for (int iteration = 1;; ++iteration) {
        fdb::RangeOptions options;
        options.iteration = iteration;
        options.snapshot = snapshot;
        if (limit != 0) options.limit = static_cast<int>(limit - seen);
        auto batch = tx.get_range(from, to, options);
        if (!batch) return std::unexpected(batch.error());
        if (batch->rows.empty()) return {};
        from = fdb::KeySelector::first_greater_than(batch->rows.back().key);
        for (fdb::KeyValue& row : batch->rows) {
            ++seen;
            if (!visit(std::move(row))) return {};
        }
        if (!batch->more || (limit != 0 && seen >= limit)) return {};
    }
}

// The rows of [begin, end) that read_range reads with the same `limit` and
// `snapshot`, gathered in key order.
inline fdb::Result<std::vector<fdb::KeyValue>> read_rows(fdb::Transaction& tx, std::string_view begin,
                                                         std::string_view end, std::size_t limit = 0,
                                                         bool snapshot = false) {
    std::vector<fdb::KeyValue> rows;
    auto read = read_range(
        tx, begin, end,
        [&](fdb::KeyValue&& row) {
            rows.push_back(std::move(row));
            return true;
        },
        limit, snapshot);
    if (!read) return std::unexpected(read.error());
    return rows;
}

}  // namespace korvel::store
