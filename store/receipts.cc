#include "store/receipts.h"

#include <errno.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <random>

#include "store/keyspace.h"
#include "store/runner.h"

namespace korvel::store {

namespace {

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// 16 bytes from the operating system's random source. Should it ever fail, a
// generator seeded from the clock, the process and a count stands in: the
// receipt needs to be unique, not secret.
std::string nonce() {
    std::string bytes(16, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == bytes.size()) return bytes;
    static std::atomic<std::uint64_t> count{0};
    std::seed_seq seed{now_ms(), static_cast<std::uint64_t>(getpid()), count.fetch_add(1),
                       static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
    std::mt19937_64 rng(seed);
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        std::uint64_t word = rng();
        for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<char>(word >> (8 * j));
    }
    return bytes;
}

// The ledgers of the open database handles. Never destroyed: a handle may
// close while the process's statics are being destroyed.
struct Ledgers {
    std::mutex mutex;
    std::map<const fdb::Database*, std::unique_ptr<ReceiptLedger>> of;
};
Ledgers& ledgers() {
    static Ledgers* all = new Ledgers;
    return *all;
}

void write_on_stderr(std::string_view line) {
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::atomic<void (*)(std::string_view)> left_line_writer{write_on_stderr};

// The one line that says a handle closed with receipts left, or perhaps left.
void warn_left(const ReceiptLedger::Left& left) {
    left_line_writer.load()(left_receipts_line(left));
}

}  // namespace

std::string new_receipt() { return Keyspace::receipt(now_ms(), nonce()); }

bool may_have_applied(const fdb::Error& error) {
    return error.maybe_committed() || error.code == fdb::code::transaction_timed_out;
}

void write_left_receipts_line_with(void (*writer)(std::string_view line)) { left_line_writer.store(writer); }

std::string left_receipts_line(const ReceiptLedger::Left& left) {
    // "1 receipt of this run is", "2 receipts of this run are".
    auto receipts = [](std::size_t n, const char* one, const char* more) {
        return n == 1 ? std::string("1 receipt of this run ") + one
                      : std::to_string(n) + " receipts of this run " + more;
    };
    // Why the run cannot tell whether they are there.
    auto unknown = [](std::size_t n) {
        return n == 1 ? std::string("(the result of its commit or of its clear is unknown)")
                      : std::string("(the result of their commits or of their clears is unknown)");
    };
    std::string line;
    if (left.known > 0) {
        line = receipts(left.known, "is", "are") + " left in the store (" + (left.known == 1 ? "its" : "their") +
               " clear did not commit in time)";
        if (left.maybe > 0) line += " and " + std::to_string(left.maybe) + " more may be " + unknown(left.maybe);
    } else {
        line = receipts(left.maybe, "may be", "may be") + " left in the store " + unknown(left.maybe);
    }
    line += left.known + left.maybe == 1 ? "; it clears itself after seven days\n"
                                         : "; they clear themselves after seven days\n";
    return line;
}

namespace {

// One attempt of a settling run, within `tx`: the place of the newest receipt
// found, the absent ones cleared.
std::expected<std::optional<std::size_t>, TxError<NoBodyError>> settle_in(fdb::Transaction& tx,
                                                                           const std::vector<std::string>& receipts) {
    std::optional<std::size_t> found;
    for (std::size_t i = receipts.size(); i-- > 0;) {
        auto held = tx.get(receipts[i]);
        if (!held) return std::unexpected(held.error());
        // The read conflicts with a commit that sets the receipt before this
        // one commits; once this one cleared it, that commit conflicts.
        if (!*held) {
            tx.clear(receipts[i]);
        } else if (!found) {
            found = i;
        }
    }
    return found;
}

}  // namespace

fdb::Result<std::optional<std::size_t>> settle(fdb::Database& db, const std::vector<std::string>& receipts) {
    auto settled = run(db, [&](fdb::Transaction& tx) { return settle_in(tx, receipts); });
    if (!settled) return std::unexpected(*settled.error().db());
    return *settled;
}

fdb::Result<std::optional<std::size_t>> settle_once(fdb::Database& db, const std::vector<std::string>& receipts) {
    auto tx = db.create_transaction();
    if (!tx) return std::unexpected(tx.error());
    auto settled = settle_in(*tx, receipts);
    if (!settled) return std::unexpected(*settled.error().db());
    if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
    return *settled;
}

ReceiptLedger& ReceiptLedger::of(fdb::Database& db) {
    Ledgers& all = ledgers();
    std::lock_guard lock(all.mutex);
    auto& ledger = all.of[&db];
    if (!ledger) {
        ledger = std::make_unique<ReceiptLedger>();
        db.at_close([](fdb::Database& closing) {
            std::unique_ptr<ReceiptLedger> mine;
            {
                Ledgers& all = ledgers();
                std::lock_guard lock(all.mutex);
                auto found = all.of.find(&closing);
                if (found == all.of.end()) return;
                mine = std::move(found->second);
                all.of.erase(found);
            }
            if (const ReceiptLedger::Left left = mine->clear_due(closing); left != ReceiptLedger::Left{}) {
                warn_left(left);
            }
        });
    }
    return *ledger;
}

std::vector<std::string> ReceiptLedger::due() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    for (const Due& one : due_) keys.push_back(one.key);
    return keys;
}

fdb::Result<void> ReceiptLedger::sign(fdb::Transaction& tx, const std::string& receipt,
                                      const std::vector<std::string>& due) const {
    if (auto fenced = tx.add_read_conflict_key(receipt); !fenced) return fenced;
    tx.set(receipt, "");
    for (const std::string& key : due) tx.clear(key);
    {
        std::lock_guard lock(mutex_);
        if (aged_cleared_) return {};
    }
    const auto lifetime = static_cast<std::uint64_t>(kReceiptLifetime.count());
    const std::uint64_t now = now_ms();
    if (now > lifetime) tx.clear_range(Keyspace::receipt_prefix(), Keyspace::receipts_from(now - lifetime));
    return {};
}

void ReceiptLedger::add(const std::vector<std::string>& receipts, Known known) {
    std::lock_guard lock(mutex_);
    for (const std::string& key : receipts) {
        auto found = std::ranges::find(due_, key, &Due::key);
        if (found == due_.end()) {
            due_.push_back(Due{key, known});
        } else if (known == Known::kApplied) {
            found->known = known;
        }
    }
}

void ReceiptLedger::cleared(const std::vector<std::string>& receipts) {
    std::lock_guard lock(mutex_);
    aged_cleared_ = true;
    std::erase_if(due_, [&](const Due& one) { return std::ranges::find(receipts, one.key) != receipts.end(); });
}

ReceiptLedger::Left ReceiptLedger::clear_due(fdb::Database& db) {
    std::vector<Due> mine;
    {
        std::lock_guard lock(mutex_);
        mine = due_;
    }
    if (mine.empty()) return {};
    // What the clear learns of each receipt, on top of what the ledger knew:
    // a read that finds it present shows that its commit applied; once that
    // is known, a read that finds it absent shows that it is gone for good
    // (a receipt is set by its own commit alone). One whose commit's result
    // is unknown is cleared even when absent, as settle clears it: once
    // that clear applies, its commit can never apply. A commit of the clear
    // whose result is unknown, or that its timeout cut short, may have
    // cleared what it cleared, and may still do so.
    struct Fate {
        bool applied;
        bool gone = false;
        bool clear_unknown = false;
    };
    std::vector<Fate> fate;
    for (const Due& one : mine) fate.push_back(Fate{one.known == Known::kApplied});
    // The receipts the attempt now committing clears, once its body is done.
    std::vector<std::size_t> clearing;
    bool committing = false;
    auto done = run(db, [&](fdb::Transaction& tx, const Attempt& attempt) -> std::expected<std::monostate, TxError<NoBodyError>> {
        if (attempt.previous_commit_unknown) {
            for (std::size_t i : clearing) fate[i].clear_unknown = true;
        }
        clearing.clear();
        committing = false;
        if (attempt.number == 1) {
            if (auto bounded = tx.set_timeout(kReceiptClearTime.count()); !bounded) return std::unexpected(bounded.error());
        }
        for (std::size_t i = 0; i < mine.size(); ++i) {
            if (fate[i].gone) continue;
            auto held = tx.get(mine[i].key);
            if (!held) return std::unexpected(held.error());
            if (*held) {
                fate[i].applied = true;
            } else if (fate[i].applied) {
                fate[i].gone = true;
                continue;
            }
            tx.clear(mine[i].key);
            clearing.push_back(i);
        }
        committing = true;
        return std::monostate{};
    });
    std::lock_guard lock(mutex_);
    const auto was_mine = [&](const Due& one) { return std::ranges::find(mine, one.key, &Due::key) != mine.end(); };
    if (done) {
        std::erase_if(due_, was_mine);
        return {};
    }
    // The run ended on its last commit: one that may still apply may have
    // cleared what it cleared. (A run that had a commit of unknown result
    // ends showing that result; what that commit cleared was marked then.)
    const fdb::Error* ended = done.error().db();
    if (committing && ended != nullptr && may_have_applied(*ended)) {
        for (std::size_t i : clearing) fate[i].clear_unknown = true;
    }
    Left left;
    const auto count = [&left](bool known_left) { ++(known_left ? left.known : left.maybe); };
    for (const Fate& one : fate) {
        if (!one.gone) count(one.applied && !one.clear_unknown);
    }
    // Receipts that came due while the clear ran are left whole, as the
    // ledger knows them.
    for (const Due& one : due_) {
        if (!was_mine(one)) count(one.known == Known::kApplied);
    }
    return left;
}

}  // namespace korvel::store
