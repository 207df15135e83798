// Commit receipts: how a run learns whether a commit of unknown result
// applied.
//
// Every commit a Landing makes (store/landing.h) also sets one receipt, a
// key of its own that no other commit writes (Keyspace::receipt: the time it
// was made and 16 random bytes). A commit applies whole, so after an unknown
// result the receipt, read with a normal read, tells exactly whether the
// commit applied: present, it did; absent, it did not (and cannot any more:
// had it applied after that read, the reading transaction would conflict).
//
// Receipts do not pile up. Once a receipt's commit is known (it applied, or
// its run ended), the receipt is due for clearing, and the clear rides on
// the next commit a Landing of the same process makes on that database; what
// is still due when the database handle closes is cleared in one commit of
// its own then. The first Landing commit of a process on a database also
// clears the receipts older than kReceiptLifetime, by their time: those a
// killed process left behind. A
// host whose clock runs ahead of another's by more than that could clear
// the other's live receipt.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "client/fdb.h"

namespace korvel::store {

// How long a receipt nobody cleared stays before any commit clears it.
inline constexpr std::chrono::milliseconds kReceiptLifetime = std::chrono::hours(24 * 7);

// A new receipt's key, made now: its time and 16 bytes of the operating
// system's random source.
std::string new_receipt();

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
    // Makes a commit within `tx` carry its receipt `receipt` and the clear
    // of `due`; until a commit that carried it is known to have applied,
    // also the clear of every receipt older than kReceiptLifetime.
    void sign(fdb::Transaction& tx, const std::string& receipt, const std::vector<std::string>& due) const;

    // The receipts whose commits are known: due for clearing.
    void add(const std::vector<std::string>& receipts);
    // A commit that carried the clear of these receipts (and of the aged
    // ones, when it was signed so) applied.
    void cleared(const std::vector<std::string>& receipts);

    // Clears every receipt still due, in one run that reads them first (so
    // that a retry after an unknown result writes nothing when the clear
    // applied). A failure leaves them to age out.
    void clear_due(fdb::Database& db);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> due_;
    bool aged_cleared_ = false;  // a commit that cleared the aged receipts applied
};

}  // namespace korvel::store
