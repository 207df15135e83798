// The transaction runner: every database step of the suite runs through it.
//
// A body is a callable taking the open transaction and returning
// std::expected<T, TxError<E>>: a value, a database error from one of its
// reads (or writes), or an error of its own (E, for example AdminError). The
// body is called again from its start on every retry, on the same transaction
// after the client has reset it, and is told nothing about earlier attempts
// unless it asks (see Attempt): it re-reads what it decides on and builds its
// writes afresh each time.
// Bodies use get, get_range, set, clear and clear_range only; committing and
// the retry step (on_error) belong to the runner alone.
//
// run(db, body):
//   1. creates a transaction (failure: that database error);
//   2. calls the body;
//   3. on a value, commits; a successful commit returns the value (a body that
//      only read is committed too);
//   4. a database error from the body or from the commit goes to the client's
//      retry step: accepted, the client has waited its back-off and reset the
//      transaction, and the body runs again; refused, the run fails with the
//      error the client reports;
//   5. an error of the body's own ends the run at once: no commit, no retry.
// A body may also take a second parameter, const Attempt& (below).
// Retryable errors (conflicts with the mail server among them) are retried
// without limit, with one exception: a body that keeps failing with
// transaction_too_old (it cannot finish within the client's transaction
// lifetime) ends after kMaxTooOldAttempts consecutive such attempts with that
// error, instead of spinning for ever.
// A run that fails after one of its commits failed with an unknown result
// (commit_unknown_result: it may have been applied) fails with that first
// unknown result, whatever error ended it (a later too-old or refused error,
// or the body's own): a caller is never told a plain failure for a write that
// may be stored. maybe_committed() tells such a failure; a caller that can
// recognise its own write (OwnWrites, below) may then look whether it landed.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "client/fdb.h"

namespace korvel::store {

// A body that has no error of its own uses TxError<NoBodyError>.
struct NoBodyError {
    std::string debug() const { return "NoBodyError"; }
};

// Why a run failed: a database error, or the error the body ended with.
template <class E>
class TxError {
public:
    TxError(fdb::Error error) : error_(error) {}
    TxError(E error) : error_(std::move(error)) {}
    // Anything the body error is made from, e.g. AdminError::Internal{...}.
    template <class X>
        requires(std::is_constructible_v<E, X &&> && !std::is_same_v<std::remove_cvref_t<X>, fdb::Error> &&
                 !std::is_same_v<std::remove_cvref_t<X>, E>)
    TxError(X&& error) : error_(E(std::forward<X>(error))) {}

    // The database error, or null when the body ended with its own error.
    const fdb::Error* db() const { return std::get_if<fdb::Error>(&error_); }
    // A database error of the "maybe committed" class: a write of the run
    // may have been applied.
    bool maybe_committed() const {
        const fdb::Error* e = db();
        return e != nullptr && e->maybe_committed();
    }
    const E* body() const { return std::get_if<E>(&error_); }

    // "FdbError { error_code: N }" for a database error, else the body
    // error's debug form.
    std::string text() const {
        if (const fdb::Error* e = db()) return e->debug();
        return std::get<E>(error_).debug();
    }

private:
    std::variant<fdb::Error, E> error_;
};

// Consecutive transaction_too_old attempts after which a run gives up.
inline constexpr int kMaxTooOldAttempts = 5;

// What a body declared as body(tx, const Attempt&) is told of its attempt.
// Most bodies need nothing of it; one whose answer depends on whether its own
// earlier write took effect (a removal that reports whether it removed) needs
// to know that an earlier commit may have been applied although it failed.
struct Attempt {
    int number = 1;  // 1 on the first call, then 2, 3, ...
    // The commit of the attempt just before this one failed with an error
    // the client classes as "maybe committed" (commit_unknown_result): its
    // writes may or may not have been applied.
    bool previous_commit_unknown = false;
};

// What the commits of one run may have left in the store, for a body whose
// write is not idempotent (it raises an epoch, or its answer depends on what
// it found) and which must recognise its own write when a retry reads it.
// Each attempt calls begin(attempt) first; an attempt that writes calls
// wrote(w) with what it wrote, last, right before it returns its value (the
// commit follows). A write whose commit failed with an unknown result is
// kept among unknown(); one whose commit failed for certain is dropped.
template <class W>
class OwnWrites {
public:
    void begin(const Attempt& attempt) {
        if (pending_) {
            if (attempt.previous_commit_unknown) unknown_.push_back(std::move(*pending_));
            pending_.reset();
        }
    }
    void wrote(W write) { pending_ = std::move(write); }

    // The writes of earlier attempts that may have been applied, oldest
    // first. After a run that failed, every write of it that may be stored
    // (a run never fails right after an unknown commit result: that result
    // is always retried).
    const std::vector<W>& unknown() const { return unknown_; }

private:
    std::optional<W> pending_;  // the write of the attempt now committing
    std::vector<W> unknown_;
};

namespace detail {
template <class R>
struct IsTxResult : std::false_type {};
template <class T, class E>
struct IsTxResult<std::expected<T, TxError<E>>> : std::true_type {};

template <class Body>
auto call_body(Body& body, fdb::Transaction& tx, const Attempt& attempt) {
    if constexpr (std::is_invocable_v<Body&, fdb::Transaction&, const Attempt&>) {
        return body(tx, attempt);
    } else {
        return body(tx);
    }
}
template <class Body>
using BodyResult = decltype(call_body(std::declval<Body&>(), std::declval<fdb::Transaction&>(),
                                      std::declval<const Attempt&>()));
}  // namespace detail

template <class Body>
auto run(fdb::Database& db, Body&& body) -> detail::BodyResult<Body> {
    using Result = detail::BodyResult<Body>;
    static_assert(detail::IsTxResult<Result>::value, "a body returns std::expected<T, TxError<E>>");

    auto tx = db.create_transaction();
    if (!tx) return std::unexpected(tx.error());
    int too_old = 0;
    // The first commit of this run whose result was unknown.
    std::optional<fdb::Error> unknown;
    Attempt attempt;
    for (;; ++attempt.number) {
        Result result = detail::call_body(body, *tx, attempt);
        attempt.previous_commit_unknown = false;
        fdb::Error error;
        if (result) {
            auto committed = tx->commit();
            if (committed) return result;
            error = committed.error();
            attempt.previous_commit_unknown = error.maybe_committed();
            if (attempt.previous_commit_unknown && !unknown) unknown = error;
        } else if (const fdb::Error* db_error = result.error().db()) {
            error = *db_error;
        } else {
            if (unknown) return std::unexpected(*unknown);
            return result;
        }
        too_old = error.code == fdb::code::transaction_too_old ? too_old + 1 : 0;
        if (too_old >= kMaxTooOldAttempts) return std::unexpected(unknown.value_or(error));
        if (auto retry = tx->on_error(error); !retry) return std::unexpected(unknown.value_or(retry.error()));
    }
}

// One transaction that reads one key (a normal read) and commits: its value,
// or none when the key holds nothing.
inline std::expected<std::optional<std::string>, TxError<NoBodyError>> read_key(fdb::Database& db,
                                                                                 std::string_view key) {
    return run(db, [&](fdb::Transaction& tx) -> std::expected<std::optional<std::string>, TxError<NoBodyError>> {
        auto value = tx.get(key);
        if (!value) return std::unexpected(value.error());
        return std::move(*value);
    });
}

// Sets `key` to `value`, or clears it when `value` is none, in one run: a
// write fixed before the run that replaces whatever the key holds, made so
// that the run ends although its commits report unknown results. Each
// attempt runs `check` first (it may read, and end the attempt with its own
// error), then reads the key and writes, except after a commit of the run
// whose result was unknown:
//   * the key holds `value`: that is the run's own write, applied (or a
//     write of the same); nothing more is written;
//   * the key holds neither `value` nor what it held when the first such
//     commit was made: another writer changed it, perhaps after the run's own
//     write applied, and writing again could undo that change. The attempt
//     ends with `changed`, so the run fails with the unknown result;
//   * it holds what it held then: that commit did not apply, and the attempt
//     writes again.
// A run that fails after an unknown result reads the key once more and
// succeeds when it holds `value`.
template <class E, class Check>
std::expected<void, TxError<E>> write_key(fdb::Database& db, std::string_view key,
                                          std::optional<std::string_view> value, E changed, Check&& check) {
    auto holds = [&](const std::optional<std::string>& stored) {
        return stored.has_value() == value.has_value() && (!stored || *stored == *value);
    };
    OwnWrites<std::optional<std::string>> own;  // what the key held when each attempt wrote
    auto written = run(db, [&](fdb::Transaction& tx, const Attempt& attempt) -> std::expected<void, TxError<E>> {
        own.begin(attempt);
        if (auto checked = check(tx); !checked) return checked;
        auto stored = tx.get(key);
        if (!stored) return std::unexpected(stored.error());
        if (!own.unknown().empty()) {
            if (holds(*stored)) return {};
            if (*stored != own.unknown().front()) return std::unexpected(changed);
        }
        if (value) {
            tx.set(key, *value);
        } else {
            tx.clear(key);
        }
        own.wrote(std::move(*stored));
        return {};
    });
    if (!written && written.error().maybe_committed() && !own.unknown().empty()) {
        auto now = read_key(db, key);
        if (now && holds(*now)) return {};
    }
    return written;
}

// write_key without a check.
template <class E>
std::expected<void, TxError<E>> write_key(fdb::Database& db, std::string_view key,
                                          std::optional<std::string_view> value, E changed) {
    return write_key(db, key, value, std::move(changed),
                     [](fdb::Transaction&) -> std::expected<void, TxError<E>> { return {}; });
}

}  // namespace korvel::store
