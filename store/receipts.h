// Commit receipts: how a run learns whether a commit of unknown result
// applied.
//
// Every commit a Landing makes (store/landing.h) also sets one receipt, a
// key of its own that no other commit writes (Keyspace::receipt: the time it
// was made and 16 random bytes), and takes a read conflict on it. A commit
// applies whole, so after an unknown result the receipt, read with a normal
// read, tells whether the commit applied: present, it did. Absent, it has
// not applied yet, and may still be in flight; so the run clears the absent
// receipt in a commit of its own (fence) before it decides anything: a late
// apply of the lost commit then conflicts on its receipt and never applies,
// and a commit that applied before the fence makes the fence conflict, and
// its receipt is found on the fence's retry.
//
// Receipts do not pile up. Once a run has ended, its receipts go to the
// ledger of its database handle with what the run knows of each: its commit
// applied, or its result is unknown (the run could not settle it). A receipt
// of a commit that failed for certain was never stored, and the ledger never
// sees it. The clear of the receipts in the ledger rides on the next commit
// a Landing of the same process makes on that database; what is still there
// when the database handle closes is cleared in one commit of its own then,
// which every ending of a program but one by a signal makes
// (fdb::Database::close_all). That clear reads each receipt first, and
// clears one whose commit's result is unknown even when it is absent: the
// fence above, so that a commit still in flight never lands after it. The
// clear is housekeeping: it retries as any write does for at most
// kReceiptClearTime, and when it cannot commit in that time it says on
// standard error what the run leaves in the store, from what it knows (Left,
// left_receipts_line). The first
// Landing commit of a process on a database also clears the receipts older
// than kReceiptLifetime, by their time: those a killed process left behind,
// or one whose last clear did not commit. A host whose clock runs more than
// that ahead of another's clears the other's live receipts with its first
// commit, as one that runs that far behind has its own cleared by the
// other's.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/fdb.h"

namespace korvel::store {

// How long a receipt nobody cleared stays before any commit clears it.
inline constexpr std::chrono::milliseconds kReceiptLifetime = std::chrono::hours(24 * 7);

// How long the clear of the receipts still due at a handle's close may try.
inline constexpr std::chrono::milliseconds kReceiptClearTime = std::chrono::seconds(5);

// A new receipt's key, made now: its time and 16 bytes of the operating
// system's random source.
std::string new_receipt();

// Settles the commits of unknown result whose receipts are `receipts`
// (oldest first), in one run of its own: the place of the newest one found
// in place (its commit applied), or none; every receipt not found is cleared
// in that run's commit, so that its commit can never apply any more. A
// failure leaves them unsettled; settling again is always safe.
fdb::Result<std::optional<std::size_t>> settle(fdb::Database& db, const std::vector<std::string>& receipts);

// settle in one attempt, without retries: for a caller inside a retry loop
// of its own, which retries the failure.
fdb::Result<std::optional<std::size_t>> settle_once(fdb::Database& db, const std::vector<std::string>& receipts);

// Whether a commit that failed with `error` may still apply: its result is
// of the "maybe committed" class, or its timeout cut it short (a commit the
// client gave up waiting for may still be on its way). Any other failure of
// a commit is certain: nothing of it was stored.
bool may_have_applied(const fdb::Error& error);

// The receipts one process has left in one database and not yet cleared,
// with what it knows of each. Thread-safe.
class ReceiptLedger {
public:
    // What the run that made a receipt knew of its commit when it ended.
    enum class Known {
        kApplied,  // it applied: the receipt is stored until a clear of it applies
        kUnknown,  // its result is unknown, and it may still be in flight
    };

    // The ledger of `db`, made on first use; the handle's close clears what
    // is still due (Database::at_close).
    static ReceiptLedger& of(fdb::Database& db);

    // Receipts to clear in the next commit, whatever is known of them (a
    // clear that applies fences a commit still in flight as settle does): a
    // copy, since that commit may not apply.
    std::vector<std::string> due() const;
    // Makes a commit within `tx` carry its receipt `receipt`, with a read
    // conflict on it, and the clear of `due`; until a commit that carried it
    // is known to have applied, also the clear of every receipt older than
    // kReceiptLifetime.
    fdb::Result<void> sign(fdb::Transaction& tx, const std::string& receipt, const std::vector<std::string>& due) const;

    // The receipts of a run that ended, each of whose commits ended as
    // `known` says: due for clearing.
    void add(const std::vector<std::string>& receipts, Known known);
    // A commit that carried the clear of these receipts (and of the aged
    // ones, when it was signed so) applied.
    void cleared(const std::vector<std::string>& receipts);

    // What a clear of the receipts due left in the store, which then age
    // out, as far as the process knows: `known`, those whose commits are
    // known to have applied and no clear of which is known to have applied;
    // `maybe`, those of which it cannot tell: their commit's result is
    // unknown (it may still land), or a clear of them is (a commit of
    // unknown result, or one its timeout cut short). A receipt of a commit
    // known not to have applied, or read absent once its commit is known,
    // counts for neither.
    struct Left {
        std::size_t known = 0;
        std::size_t maybe = 0;

        bool operator==(const Left&) const = default;
    };

    // Clears every receipt still due, in one run of at most
    // kReceiptClearTime that reads them first (so that a retry after an
    // unknown result writes nothing when the clear applied) and fences those
    // whose commits' results are unknown; what is left.
    Left clear_due(fdb::Database& db);

private:
    struct Due {
        std::string key;
        Known known;
    };

    mutable std::mutex mutex_;
    std::vector<Due> due_;
    bool aged_cleared_ = false;  // a commit that cleared the aged receipts applied
};

// The line (ending in a newline) that a handle's close prints on standard
// error when its clear left receipts, or may have: `left` not empty.
std::string left_receipts_line(const ReceiptLedger::Left& left);

// Where a handle's close writes that line: by default on standard error,
// once standard output is flushed. A program may route it through its own
// writer of standard error (tools/program.cc does).
void write_left_receipts_line_with(void (*writer)(std::string_view line));

}  // namespace korvel::store
