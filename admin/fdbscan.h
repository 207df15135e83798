// Whole-range reads: every row of a key range, in key order.
//
// scan_all reads the range inside the caller's transaction body, following
// the client's batches until the range is exhausted: one call, one complete
// result, all at one read version. It suits ranges that are known to be
// small; a range that cannot be read within a transaction's lifetime fails
// like any other read.
//
// scan_pages reads a range of any size: page by page, one transaction of the
// runner per page, each page beginning right after the last key of the page
// before (that key followed by one 0x00 byte). No key is read twice and none
// is skipped, the order stays ascending, and no transaction lives longer than
// one page takes to read; the pages are not one snapshot, so rows written or
// cleared while the scan runs may or may not be seen. The pages are walked
// with store::walk_pages: a page is being read while the rows of the page
// before are handed over, so its read version may be taken before the
// visitor has seen them.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string_view>
#include <vector>

#include "client/fdb.h"
#include "store/runner.h"

namespace korvel::admin::fdbscan {

// Every (key, value) pair of [begin, end) read through `tx` (want-all
// batches; `snapshot` is passed to every read), in key order; or the
// client's error of the first read that failed, the rows read before it
// dropped.
fdb::Result<std::vector<fdb::KeyValue>> scan_all(fdb::Transaction& tx, std::string_view begin, std::string_view end,
                                                  bool snapshot);

// A page of scan_pages ends after this many rows, after the row that takes
// its keys and values to kPageBytes or more, or once kPageTime has passed
// since the page's transaction began reading (checked every 64 rows),
// whichever comes first: well inside the five seconds a transaction may read.
// That time includes the visits made while the page waits for its batches
// (rows of the page before, handed over only while a batch is not in yet, so
// each wait is drawn out by one visit at most): a slow visitor makes pages
// end sooner, not a transaction read for longer. A page read again after a failed attempt is an eighth of the rows of the
// one before (at least one row); each page read doubles the size again, up to
// kPageRows.
inline constexpr std::size_t kPageRows = 5000;
inline constexpr std::size_t kPageBytes = std::size_t{4} << 20;
inline constexpr std::chrono::milliseconds kPageTime{1000};

// Hands every row of [begin, end) to `visit`, in key order; `visit` returns
// false to end the scan (a page being read then is given up uncommitted).
// Each page is read by its own run of the transaction runner with normal
// reads and handed over after that run committed; a page is asked for in one
// exact read of its rows and bytes, so one answer holds it unless the client
// cuts it short (the rest is then read after it). A run that fails for good
// ends the scan with its error, after the rows of the pages before it have
// been handed over.
std::expected<void, store::TxError<store::NoBodyError>> scan_pages(fdb::Database& db, std::string_view begin,
                                                                   std::string_view end,
                                                                   const std::function<bool(fdb::KeyValue&&)>& visit);

}  // namespace korvel::admin::fdbscan
