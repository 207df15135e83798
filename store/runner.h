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
// may be stored. maybe_committed() tells such a failure. A body that writes
// runs through a Landing (store/landing.h), which learns from the commit's
// receipt whether it applied, and drops the unknown result once it knows
// that nothing was written.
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
    // A run that failed after a commit of unknown result shows that result.
    const fdb::Error* db() const { return unknown_ ? &*unknown_ : std::get_if<fdb::Error>(&error_); }
    // A database error of the "maybe committed" class: a write of the run
    // may have been applied.
    bool maybe_committed() const {
        const fdb::Error* e = db();
        return e != nullptr && e->maybe_committed();
    }
    const E* body() const { return unknown_ ? nullptr : std::get_if<E>(&error_); }

    // The run failed after `unknown`, the first commit of it whose result
    // was unknown: db() shows that result from now on.
    void after_unknown(fdb::Error unknown) { unknown_ = unknown; }
    // The run's commits of unknown result are known not to have applied:
    // nothing of the run was written, and the error that ended it shows
    // again.
    void proved_unwritten() {
        unknown_.reset();
        nothing_written_ = true;
    }
    // A commit of the run had an unknown result, and it is known that it did
    // not apply: the run wrote nothing.
    bool nothing_written() const { return nothing_written_; }

    // "FdbError { error_code: N }" for a database error, else the body
    // error's debug form. A database error that ended a run whose commits
    // of unknown result are known not to have applied says so.
    std::string text() const {
        if (const fdb::Error* e = db()) {
            if (nothing_written_) return e->debug().append(kNothingWritten);
            return e->debug();
        }
        return std::get<E>(error_).debug();
    }

    // What text() adds to the error of a run known to have written nothing.
    static constexpr std::string_view kNothingWritten =
        "; nothing was written (the commit whose result was unknown did not apply)";

private:
    std::variant<fdb::Error, E> error_;
    std::optional<fdb::Error> unknown_;
    bool nothing_written_ = false;
};

// Consecutive transaction_too_old attempts after which a run gives up.
inline constexpr int kMaxTooOldAttempts = 5;

// What a body declared as body(tx, const Attempt&) is told of its attempt.
// Most bodies need nothing of it; one that writes needs to know that an
// earlier commit may have been applied although it failed (store::Landing).
struct Attempt {
    int number = 1;  // 1 on the first call, then 2, 3, ...
    // The commit of the attempt just before this one failed with an error
    // the client classes as "maybe committed" (commit_unknown_result): its
    // writes may or may not have been applied.
    bool previous_commit_unknown = false;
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
    // The error that ends the run, shown as the run's first unknown result
    // when it had one.
    using Failure = typename Result::error_type;
    auto failure = [&](Failure error) {
        if (unknown) error.after_unknown(*unknown);
        return error;
    };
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
            if (unknown) result.error().after_unknown(*unknown);
            return result;
        }
        too_old = error.code == fdb::code::transaction_too_old ? too_old + 1 : 0;
        if (too_old >= kMaxTooOldAttempts) return std::unexpected(failure(error));
        if (auto retry = tx->on_error(error); !retry) return std::unexpected(failure(retry.error()));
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

}  // namespace korvel::store
