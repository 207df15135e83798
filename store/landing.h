// Writes that know whether they landed.
//
// A commit can fail with a result the client cannot know (its error is of the
// "maybe committed" class: commit_unknown_result, cluster_version_changed):
// its writes may or may not be stored, or may still be on their way. The
// runner retries such a commit, and the retry must not simply write again:
// had the first commit applied, and another writer (the mail server, another
// operator) changed the same keys since, writing again would undo that
// change while both report success. Nor can what the keys hold tell: another
// writer can leave the same bytes.
//
// So every commit a Landing makes carries a receipt (store/receipts.h), a key
// that commit alone writes and on which it takes a read conflict. After a
// maybe-committed result the next attempt first settles the receipts of the
// run's commits whose result was unknown, in a commit of its own
// (store::settle_once; a failure ends the attempt, which the runner
// retries):
//   - one present: that commit applied, whole. The run ends with the answer
//     that attempt gave, exactly as a run without the fault ends, and writes
//     nothing more;
//   - none present: the settling commit cleared them, so none of those
//     commits can apply any more. The attempt reads and decides from what
//     the store holds now, as a first attempt would.
// A run that ends on a failure after such a result (five transaction_too_old
// in a row, say) settles its receipts once more: found, it succeeds with that
// answer; absent, it fails with its own error, which says that nothing was
// written (TxError::nothing_written). Only a run that cannot settle its
// receipts ends with the unknown result. A run without an unknown result
// pays nothing of this but the receipt and its conflict range.
//
// A writer never takes these steps itself: it runs its transaction through a
// Landing, which takes them in every attempt. write_key reads one key for the
// writer; the writer's decide step reads through fdb::Reads, which cannot
// write, and its Decision is all the attempt writes: keep (nothing at all is
// written, and the commit carries no receipt) or put the key's new contents,
// with the Riders that commit with it:
//
//   Landing<Answer> landing;
//   auto result = landing.write_key(db, key,
//       [&](fdb::Reads tx, const Held& stored) -> std::expected<Decision<Answer>, TxError<E>> {
//           ... read more, refuse, or decide from `stored` ...
//           return Decision<Answer>::put(answer, new_bytes);
//       });
//
// write_many gives its body a Writes record, the only writer it gets: the
// body reads through fdb::Reads too.
#pragma once

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "client/fdb.h"
#include "store/receipts.h"
#include "store/runner.h"

namespace korvel::store {

// A key's contents as a transaction reads them: its value, or none.
using Held = std::optional<std::string>;

// The writes of one attempt of Landing::write_many, made within its
// transaction: the attempt's only way to write, its body getting the
// transaction to read only.
class Writes {
public:
    explicit Writes(fdb::Transaction& tx) : tx_(&tx) {}

    void set(std::string_view key, std::string_view value);
    void clear(std::string_view key);
    void clear_range(std::string_view begin, std::string_view end);

    // Whether anything was written through this record.
    bool empty() const { return empty_; }

private:
    fdb::Transaction* tx_;
    bool empty_ = true;
};

// Writes that commit with a Decision's write of its key, listed by a decide
// step (which cannot write): rows copied from the key's record, rows others
// write too, clears. write_key makes them, before the key, when the Decision
// puts it.
class Riders {
public:
    void set(std::string_view key, std::string_view value);
    void clear(std::string_view key);
    void clear_range(std::string_view begin, std::string_view end);

    bool empty() const { return writes_.empty(); }

    // Makes them through `to`, in the order they were listed.
    void write(Writes& to) const;

private:
    struct One {
        std::string key;  // a range's begin
        std::optional<std::string> value;
        std::optional<std::string> end;  // a range cleared
    };

    std::vector<One> writes_;
};

// What one attempt of Landing::write_key decided for the key it read: the
// answer it gives, and the key's new contents (a value, or none inside for a
// clear) with the writes that ride on it; or nothing written at all. The
// decide step reads other keys within the transaction as it likes: it
// writes nothing itself.
template <class Answer>
struct Decision {
    Answer answer;
    std::optional<Held> write;
    Riders riders;  // written only with `write`

    // Nothing is written.
    static Decision keep(Answer answer) { return Decision{std::move(answer), std::nullopt, {}}; }
    // The key is set to `after`, or cleared when it is none, and `riders`
    // commit with it.
    static Decision put(Answer answer, Held after, Riders riders = {}) {
        return Decision{std::move(answer), std::optional<Held>(std::move(after)), std::move(riders)};
    }
};

// One run whose commits carry receipts, and the answers its attempts gave;
// see above. A Landing serves one run: write_key or write_many, once.
template <class Answer = std::monostate>
class Landing {
public:
    // One transaction through the runner that reads `key` and leaves the
    // rest to `decide(reads, stored)`, which reads through fdb::Reads and
    // gives std::expected<Decision<Answer>, TxError<E>>: its own error ends
    // the run as the runner says. What the Decision carries is written here,
    // and is all the attempt writes; the run gives the answer, or how it
    // failed.
    template <class Decide>
    auto write_key(fdb::Database& db, std::string_view key, Decide&& decide) {
        static_assert(std::is_invocable_v<Decide&, fdb::Reads&, const Held&>,
                      "a decide step reads through fdb::Reads: it writes only what its Decision carries");
        using Result = std::invoke_result_t<Decide&, fdb::Reads&, const Held&>;
        using Failure = typename Result::error_type;
        static_assert(std::is_same_v<typename Result::value_type, Decision<Answer>>);
        ReceiptLedger& ledger = ReceiptLedger::of(db);
        auto done = run(db, [&](fdb::Transaction& tx, const Attempt& attempt) -> std::expected<Answer, Failure> {
            auto found = begin(db, attempt);
            if (!found) return std::unexpected(found.error());
            if (*found) return std::move(**found);
            auto stored = tx.get(key);
            if (!stored) return std::unexpected(stored.error());
            fdb::Reads reads(tx);
            Result decided = decide(reads, *stored);
            if (!decided) return std::unexpected(std::move(decided.error()));
            if (decided->write) {
                Writes writes(tx);
                decided->riders.write(writes);
                if (*decided->write) {
                    writes.set(key, **decided->write);
                } else {
                    writes.clear(key);
                }
                if (auto signed_ = sign(tx, ledger, decided->answer); !signed_) {
                    return std::unexpected(signed_.error());
                }
            }
            return std::move(decided->answer);
        });
        end(db, ledger, done);
        return done;
    }

    // One transaction through the runner whose writes are all made through
    // the Writes record `body(reads, writes)` is given (a fresh one each
    // attempt), the transaction itself given to read only; body gives
    // std::expected<Answer, TxError<E>>. An attempt that writes nothing
    // commits no receipt.
    template <class Body>
    auto write_many(fdb::Database& db, Body&& body) {
        static_assert(std::is_invocable_v<Body&, fdb::Reads&, Writes&>,
                      "a body reads through fdb::Reads: it writes only through its Writes record");
        using Result = std::invoke_result_t<Body&, fdb::Reads&, Writes&>;
        static_assert(std::is_same_v<typename Result::value_type, Answer>);
        ReceiptLedger& ledger = ReceiptLedger::of(db);
        auto done = run(db, [&](fdb::Transaction& tx, const Attempt& attempt) -> Result {
            auto found = begin(db, attempt);
            if (!found) return std::unexpected(found.error());
            if (*found) return std::move(**found);
            fdb::Reads reads(tx);
            Writes writes(tx);
            Result answer = body(reads, writes);
            if (answer && !writes.empty()) {
                if (auto signed_ = sign(tx, ledger, *answer); !signed_) return std::unexpected(signed_.error());
            }
            return answer;
        });
        end(db, ledger, done);
        return done;
    }

private:
    friend struct LandingSteps;  // the unit tests take the steps one by one

    // One attempt that wrote: its receipt, the answer it gave, and the
    // receipts of earlier runs whose clear it carries.
    struct Signed {
        std::string receipt;
        Answer answer;
        std::vector<std::string> carried;
    };

    // Opens each attempt, before its reads. The write of the attempt before
    // is kept when its commit result was unknown and dropped when it failed
    // for certain. Then the commits of unknown result are settled: the
    // answer of the one found applied, or none when none applied (and none
    // can apply any more).
    fdb::Result<std::optional<Answer>> begin(fdb::Database& db, const Attempt& attempt) {
        if (pending_) {
            if (attempt.previous_commit_unknown) unknown_.push_back(std::move(*pending_));
            pending_.reset();
        }
        if (unknown_.empty()) return std::nullopt;
        // One try: a failure ends the attempt, and the runner retries it.
        auto found = settle_unknown(db, settle_once);
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::nullopt;
        return unknown_.front().answer;
    }

    // The commit of an attempt that wrote, and gives `answer`, carries its
    // receipt, and the clears of the receipts due: the last step before the
    // commit.
    fdb::Result<void> sign(fdb::Transaction& tx, ReceiptLedger& ledger, const Answer& answer) {
        Signed one{new_receipt(), answer, ledger.due()};
        if (auto signed_ = ledger.sign(tx, one.receipt, one.carried); !signed_) return signed_;
        pending_ = std::move(one);
        return {};
    }

    // Settles unknown_ through `how` (store::settle or settle_once):
    // whether one of its commits applied. Those that did not are fenced and
    // leave unknown_; the one that did is all that stays there.
    template <class How>
    fdb::Result<bool> settle_unknown(fdb::Database& db, How&& how) {
        std::vector<std::string> receipts;
        for (const Signed& one : unknown_) receipts.push_back(one.receipt);
        auto found = how(db, receipts);
        if (!found) return std::unexpected(found.error());
        if (!*found) {
            unknown_.clear();
            return false;
        }
        Signed applied = std::move(unknown_[**found]);
        unknown_.clear();
        unknown_.push_back(std::move(applied));
        found_ = true;
        return true;
    }

    // Ends the run `result` in place. A run that failed after a commit of
    // unknown result (its last one included) settles once more: a receipt
    // found makes the run a success with that attempt's answer; none found,
    // the run's own error stands, known to have written nothing. Then the
    // clears that a commit known to have applied carried are done, and the
    // run's receipts go to the ledger with what the run knows of them: the
    // one of the commit that gave its answer applied; those of commits whose
    // result it could not settle may be stored, or land yet. The receipt of
    // a commit that failed for certain was never stored, and goes nowhere.
    template <class E>
    void end(fdb::Database& db, ReceiptLedger& ledger, std::expected<Answer, TxError<E>>& result) {
        if (!result && result.error().maybe_committed()) {
            if (pending_) unknown_.push_back(std::move(*pending_));
            pending_.reset();
            auto found = settle_unknown(db, settle);
            if (found && *found) {
                result = unknown_.front().answer;
            } else if (found) {
                result.error().proved_unwritten();
            }
        }
        if (result) {
            // The commit that gave the answer applied, with the clears it
            // carried.
            if (pending_) ledger.cleared(pending_->carried);
            if (found_) ledger.cleared(unknown_.front().carried);
        }
        std::vector<std::string> applied;
        std::vector<std::string> unknown;
        for (const Signed& one : unknown_) (found_ ? applied : unknown).push_back(one.receipt);
        // The last attempt's commit gave the answer, or the run failed with
        // what that commit failed with.
        if (pending_ && result) {
            applied.push_back(pending_->receipt);
        } else if (pending_) {
            const fdb::Error* failed = result.error().db();
            if (failed != nullptr && may_have_applied(*failed)) unknown.push_back(pending_->receipt);
        }
        ledger.add(applied, ReceiptLedger::Known::kApplied);
        ledger.add(unknown, ReceiptLedger::Known::kUnknown);
    }

    std::optional<Signed> pending_;  // the attempt now committing, if it wrote
    // Attempts whose commit result is unknown and not yet settled, oldest
    // first; once settled, the one found applied, alone.
    std::vector<Signed> unknown_;
    bool found_ = false;  // unknown_ holds the attempt found applied
};

// Sets `key` to `value`, or clears it when `value` is none: a write fixed
// before the run that replaces whatever the key holds, in one run. Each
// attempt runs `check(fdb::Reads)` first (it may read, and end the attempt
// with its own error E); the key itself is not read.
template <class E, class Check>
std::expected<void, TxError<E>> write_key(fdb::Database& db, std::string_view key, std::optional<std::string_view> value,
                                          Check&& check) {
    Landing<> landing;
    auto written = landing.write_many(db, [&](fdb::Reads tx, Writes& writes) -> std::expected<std::monostate, TxError<E>> {
        if (auto checked = check(tx); !checked) return std::unexpected(std::move(checked.error()));
        if (value) {
            writes.set(key, *value);
        } else {
            writes.clear(key);
        }
        return std::monostate{};
    });
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
}

// write_key without a check.
template <class E>
std::expected<void, TxError<E>> write_key(fdb::Database& db, std::string_view key, std::optional<std::string_view> value) {
    return write_key<E>(db, key, value, [](fdb::Reads) -> std::expected<void, TxError<E>> { return {}; });
}

}  // namespace korvel::store
