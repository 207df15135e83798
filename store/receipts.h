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
// Receipts do not pile up. Once a receipt's commit is known (it applied, or
// its run ended), the receipt is due for clearing, and the clear rides on
// the next commit a Landing of the same process makes on that database; what
// is still due when the database handle closes is cleared in one commit of
// its own then, which every ending of a program but one by a signal makes
// (fdb::Database::close_all). That clear is housekeeping: it retries as any
// write does for at most kReceiptClearTime, and when it cannot commit in
// that time it says on standard error how many receipts are left, and how
// many may be (those a commit of its own cleared whose result it does not
// know, and which may still apply). The first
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

// The receipts one process has left in one database and not yet cleared.
// Thread-safe.
class ReceiptLedger {
public:
    // The ledger of `db`, made on first use; the handle's close clears what
    // is still due (Database::at_close).
    static ReceiptLedger& of(fdb::Database& db);

    // Receipts to clear in the next commit: a copy, since that commit may
    // not apply.
    std::vector<std::string> due() const;
    // Makes a commit within `tx` carry its receipt `receipt`, with a read
    // conflict on it, and the clear of `due`; until a commit that carried it
    // is known to have applied, also the clear of every receipt older than
    // kReceiptLifetime.
    fdb::Result<void> sign(fdb::Transaction& tx, const std::string& receipt, const std::vector<std::string>& due) const;

    // The receipts whose commits are known: due for clearing.
    void add(const std::vector<std::string>& receipts);
    // A commit that carried the clear of these receipts (and of the aged
    // ones, when it was signed so) applied.
    void cleared(const std::vector<std::string>& receipts);

    // What a clear of the receipts due left in the store, which then age
    // out: the receipts known to be there, and those that a commit of the
    // clear cleared without its result being known (a commit of unknown
    // result, or one its timeout cut short), which may or may not be.
    struct Left {
        std::size_t known = 0;
        std::size_t maybe = 0;

        bool operator==(const Left&) const = default;
    };

    // Clears every receipt still due, in one run of at most
    // kReceiptClearTime that reads them first (so that a retry after an
    // unknown result writes nothing when the clear applied); what is left.
    Left clear_due(fdb::Database& db);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> due_;
    bool aged_cleared_ = false;  // a commit that cleared the aged receipts applied
};

// The line (ending in a newline) that a handle's close prints on standard
// error when its clear left receipts, or may have: `left` not empty.
std::string left_receipts_line(const ReceiptLedger::Left& left);

}  // namespace korvel::store
