// Reading key ranges: the batches of one range inside a transaction body, and
// the paged walk of a range of any size, one transaction per page, whose next
// page is being read while the rows of the page before are handed over.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/fdb.h"
#include "store/runner.h"

namespace korvel::store {

// The rows of pages a walk has read and committed but not yet handed to its
// visitor, oldest first. A walk works them off one row at a time while it
// waits for a read (RangeStream), so decoding one page overlaps reading the
// next.
class Backlog {
public:
    // Receives every row, in order; false ends the walk.
    using Visit = std::function<bool(fdb::KeyValue&&)>;

    explicit Backlog(Visit visit) : visit_(std::move(visit)) {}

    // Queues a committed page behind those waiting (nothing once the walk
    // has ended).
    void push(std::vector<fdb::KeyValue>&& rows) {
        if (!rows.empty() && !stopped_) pages_.push_back(std::move(rows));
    }

    // Pages with rows not handed over yet (one partly handed over counts).
    std::size_t pages() const { return pages_.size(); }

    // True once the visitor has ended the walk; nothing is handed over after.
    bool stopped() const { return stopped_; }

    // Hands the oldest waiting row to the visitor. False when no row waited
    // or the visitor has now ended the walk.
    bool step() {
        if (stopped_ || pages_.empty()) return false;
        std::vector<fdb::KeyValue>& page = pages_.front();
        fdb::KeyValue row = std::move(page[next_]);
        if (++next_ == page.size()) {
            pages_.pop_front();
            next_ = 0;
        }
        if (!visit_(std::move(row))) {
            stopped_ = true;
            pages_.clear();
            next_ = 0;
        }
        return !stopped_;
    }

    // Hands rows over until at most `keep` pages wait or the walk has ended.
    void drain(std::size_t keep = 0) {
        while (pages_.size() > keep && step()) {
        }
    }

private:
    Visit visit_;
    std::deque<std::vector<fdb::KeyValue>> pages_;
    std::size_t next_ = 0;  // the next row of pages_.front()
    bool stopped_ = false;
};

// How a RangeStream reads.
struct StreamOptions {
    std::size_t limit = 0;  // rows asked for in all (0: no limit)
    // The key and value bytes the reader takes at most: it stops after the
    // row that reaches them (0: no byte bound). Each batch then asks for the
    // bytes still wanted, counted as the client counts them (8 more per row
    // than the reader does, for every row still wanted), so the client never
    // cuts a batch before the reader's own bound. With mode EXACT and a
    // limit, one answer holds all the rows the reader takes unless the
    // client cuts it short for reasons of its own (then `more` is followed).
    std::size_t bytes = 0;
    bool snapshot = false;  // every batch a snapshot read
    FDBStreamingMode mode = FDB_STREAMING_MODE_WANT_ALL;
    bool follow = true;  // false: one batch only, whatever the client says of more rows
    // Ask for batch n + 1 as soon as batch n is in, before the caller has it.
    // Only for reads whose transaction writes nothing: a batch asked for
    // after the caller would have stopped still joins the read conflicts.
    bool read_ahead = false;
    // While a batch is waited for, the backlog hands over its rows; once its
    // visitor has ended the walk, the stream gives up its read and ends.
    Backlog* backlog = nullptr;
};

// The batches of [begin, end) read inside `tx`, in key order: the first has
// iteration 1, each further one the next number and begins just after the
// last key of the one before, for as long as the client reports more rows
// (and the limit is not reached). The first batch is asked for when the
// stream is made. A read still in flight when the stream is destroyed is
// given up; the stream is destroyed before its transaction.
class RangeStream {
public:
    RangeStream(fdb::Reads tx, std::string_view begin, std::string_view end, const StreamOptions& options = {})
        : tx_(tx),
          from_(fdb::KeySelector::first_greater_or_equal(begin)),
          to_(fdb::KeySelector::first_greater_or_equal(end)),
          options_(options) {
        issue();
    }
    RangeStream(const RangeStream&) = delete;
    RangeStream& operator=(const RangeStream&) = delete;

    // The next batch (its `more` as the client reported it), or the read's
    // error, after which the stream is over. A batch without rows: the
    // stream is over (also once the backlog's visitor has ended the walk).
    fdb::Result<fdb::RangeBatch> next() {
        if (!pending_) {
            if (done_) return fdb::RangeBatch{};
            issue();
        }
        if (Backlog* backlog = options_.backlog) {
            while (!pending_->ready() && backlog->step()) {
            }
            if (backlog->stopped()) {
                pending_.reset();
                done_ = true;
                return fdb::RangeBatch{};
            }
        }
        auto batch = pending_->get();
        pending_.reset();
        if (!batch) {
            done_ = true;
            return batch;
        }
        seen_ += batch->rows.size();
        if (options_.bytes != 0) {
            for (const fdb::KeyValue& row : batch->rows) bytes_seen_ += row.key.size() + row.value.size();
        }
        if (batch->rows.empty() || !batch->more || !options_.follow ||
            (options_.limit != 0 && seen_ >= options_.limit)) {
            done_ = true;
        } else {
            from_ = fdb::KeySelector::first_greater_than(batch->rows.back().key);
            ++iteration_;
            if (options_.read_ahead) issue();
        }
        return batch;
    }

    // True once no further batch will be read.
    bool over() const { return done_ && !pending_; }

private:
    // What the client counts for a row beyond its key and value bytes.
    static constexpr std::size_t kClientRowBytes = 8;

    void issue() {
        fdb::RangeOptions options;
        options.mode = options_.mode;
        options.iteration = iteration_;
        options.snapshot = options_.snapshot;
        if (options_.limit != 0) options.limit = static_cast<int>(options_.limit - seen_);
        if (options_.bytes != 0) {
            std::size_t left = options_.bytes > bytes_seen_ ? options_.bytes - bytes_seen_ : 1;
            if (options_.limit != 0) left += kClientRowBytes * (options_.limit - seen_);
            options.target_bytes = static_cast<int>(std::min<std::size_t>(left, std::numeric_limits<int>::max()));
        }
        pending_.emplace(tx_.start_range(from_, to_, options));
    }

    fdb::Reads tx_;
    fdb::KeySelector from_;
    const fdb::KeySelector to_;
    const StreamOptions options_;
    std::optional<fdb::RangeRead> pending_;
    int iteration_ = 1;
    std::size_t seen_ = 0;
    std::size_t bytes_seen_ = 0;  // key and value bytes of the rows seen (with a byte bound)
    bool done_ = false;
};

// Reads [begin, end) inside `tx` through a RangeStream with `options`.
// `visit(fdb::KeyValue&&)` receives every row in key order and returns false
// to stop the read.
template <class Visit>
fdb::Result<void> stream_range(fdb::Reads tx, std::string_view begin, std::string_view end,
                               const StreamOptions& options, Visit&& visit) {
    RangeStream stream(tx, begin, end, options);
    while (!stream.over()) {
        auto batch = stream.next();
        if (!batch) return std::unexpected(batch.error());
        for (fdb::KeyValue& row : batch->rows) {
            if (!visit(std::move(row))) return {};
        }
    }
    return {};
}

// Reads [begin, end) inside `tx` (normal reads, want-all batches, each asked
// for once the one before has been visited) for as long as the client
// reports more rows. `visit(fdb::KeyValue&&)` receives every row in key
// order and returns false to stop the read. `limit` caps the rows asked for
// in all (0: no limit). `snapshot` makes every batch a snapshot read.
template <class Visit>
fdb::Result<void> read_range(fdb::Reads tx, std::string_view begin, std::string_view end, Visit&& visit,
                             std::size_t limit = 0, bool snapshot = false) {
    return stream_range(tx, begin, end, {.limit = limit, .snapshot = snapshot}, std::forward<Visit>(visit));
}

// The rows of [begin, end) that read_range reads with the same `limit` and
// `snapshot`, gathered in key order.
inline fdb::Result<std::vector<fdb::KeyValue>> read_rows(fdb::Reads tx, std::string_view begin, std::string_view end,
                                                         std::size_t limit = 0, bool snapshot = false) {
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

// One page as a walk's page read gives it: the rows to hand over, and where
// the next page starts (none: this page is the walk's last).
template <class Start>
struct WalkPage {
    std::vector<fdb::KeyValue> rows;
    std::optional<Start> next;
};

// The paged walk: every row of a sequence of pages handed to `visit` in
// order, each page read by its own run of the transaction runner and handed
// over only after that run committed.
//
// `read_page(tx, attempt, start, backlog)` -> fdb::Result<WalkPage<Start>>
// reads the page that begins at `start` inside the runner's body (again from
// its start on every retry), only through `tx` and RangeStreams whose backlog
// is `backlog`; it decides the page's bounds and where the next one starts.
// The first page starts at `first`.
//
// Reading overlaps decoding: as soon as page k has committed, page k+1's run
// begins and asks for its first batch; while it waits for each of its
// batches, the rows of page k go to `visit`, and whatever is left of page k
// is handed over after page k+1 commits, before page k+2's run begins. So at
// most two committed pages wait at any time, a page's transaction is held
// open by at most one visit per batch it waits for, and page k+1's read
// version is taken before page k has been handed over (each page is its own
// snapshot in any case).
//
// `visit` returning false ends the walk: the run in progress ends without
// committing and gives up its read in flight; nothing more is read or handed
// over. A run that fails for good ends the walk with its error, once every
// row of the pages before it has been handed over (a visitor that ends the
// walk meanwhile makes it end without error).
template <class Start, class ReadPage>
std::expected<void, TxError<NoBodyError>> walk_pages(fdb::Database& db, Start first, ReadPage&& read_page,
                                                     Backlog::Visit visit) {
    struct Ended {
        std::string debug() const { return "the visitor ended the walk"; }
    };
    Backlog backlog(std::move(visit));
    std::optional<Start> start(std::move(first));
    while (start) {
        backlog.drain(1);
        if (backlog.stopped()) return {};
        auto page = run(
            db, [&](fdb::Transaction& tx, const Attempt& attempt) -> std::expected<WalkPage<Start>, TxError<Ended>> {
                auto read = read_page(tx, attempt, std::as_const(*start), backlog);
                if (backlog.stopped()) return std::unexpected(Ended{});
                if (!read) return std::unexpected(read.error());
                return std::move(*read);
            });
        if (!page) {
            const fdb::Error* error = page.error().db();
            if (error == nullptr) return {};
            backlog.drain();
            if (backlog.stopped()) return {};
            return std::unexpected(*error);
        }
        backlog.push(std::move(page->rows));
        start = std::move(page->next);
    }
    backlog.drain();
    return {};
}

}  // namespace korvel::store
