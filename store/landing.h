// Writes that know whether they landed.
//
// A commit can fail with a result the client cannot know
// (commit_unknown_result): its writes may or may not be stored. The runner
// retries such a commit, and the retry must not simply write again: had the
// first commit applied, and another writer (the mail server, another
// operator) changed the same keys since, writing again would undo that change
// while both report success. So each attempt after such a result reads what
// it writes and judges every write of the run that may have applied:
//
//   Own        the store holds what that write left (its own bytes, which
//              carry its epoch, salt, time or id; for a clear, nothing): it
//              applied, or the store already holds what was asked. Nothing
//              more is written, and the run gives the answer that write gave.
//   Unapplied  the store holds exactly what it held when that commit was
//              made, and that cannot come back once replaced (it carries an
//              epoch, a salt, a time or an id that no later write repeats,
//              or no other writer writes the key): the commit did not apply,
//              and the attempt decides and writes as a first one would.
//   Unknown    anything else, among it an old value that another writer can
//              put back (an absent key, which a clear, a resume or a revoke
//              brings back; a counter; a record another command writes byte
//              for byte). Nothing more is written: the body returns
//              Undecided and the run ends with the unknown result.
//
// Whether an old value can come back is judged by who else writes the key;
// Returns below is that judgement, made by the writer. With several commits
// of unknown result in one run, the store holds one of them (Own), or it
// proves that none applied (each Unapplied), or it is Unknown.
//
// A run that ends on an unknown result, for whatever reason (the body was
// undecided, five transaction_too_old in a row came after it), looks once
// more in a transaction of its own (settle): it succeeds with the answer of
// a write found in place, and otherwise fails with the unknown result. It
// never writes there.
//
// A body that writes one key, with a Landing:
//
//   landing.begin(attempt);
//   auto stored = tx.get(key);
//   if (!stored) return std::unexpected(stored.error());
//   if (auto ended = landing.ended(*stored)) return *ended;  // Own or Unknown
//   ... decide, write ...
//   landing.wrote(write, answer);   // last, right before returning
//   return answer;
//
// and after the run, settle_key(db, key, landing, result).
#pragma once

#include <concepts>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "client/fdb.h"
#include "store/runner.h"

namespace korvel::store {

// What an attempt finds of one earlier write of its run whose commit result
// was unknown (see above).
enum class Landed { Own, Unapplied, Unknown };

// Whether what a key held before a write can be stored there again once the
// write replaced it.
enum class Returns {
    Never,  // it carries an epoch, a salt, a time or an id no later write repeats
    Maybe,  // an absent key, a counter, a value another command writes as it was
};

// A key's contents as a transaction reads them: its value, or none.
using Held = std::optional<std::string>;

// The usual judgement for a key whose values each carry their own time,
// epoch, salt or id: a value never returns, an absent key may (a clear
// brings absence back).
Returns absent_may_return(const Held& before);

// One key written, judged by its bytes.
struct KeyWrite {
    Held before;                       // what the key held when the attempt read it
    Held after;                        // what the attempt left there; none: cleared
    Returns returns = Returns::Maybe;  // whether `before` can be there again

    // Own when `now` is `after`; Unapplied when it is `before` and that never
    // returns; else Unknown.
    Landed judge(const Held& now) const;
};

// How an attempt ends when judge() found Own (the answer of the write found
// in place) or Unknown (Undecided): converts to the body's result,
// std::expected<T, TxError<E>>, T made from the answer (or void).
template <class Answer>
class Ended {
public:
    explicit Ended(const Answer* answer) : answer_(answer) {}

    template <class T, class E>
    operator std::expected<T, TxError<E>>() const {
        if (answer_ == nullptr) return std::unexpected(Undecided{});
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return T(*answer_);
        }
    }

private:
    const Answer* answer_;  // none: Undecided
};

// The writes of one run whose commits may have applied, attempt by attempt,
// with the answer each attempt gave. `Write` describes one attempt's writes
// (KeyWrite, Writes below, or a writer's own form); `Answer` is what the
// attempt returned.
template <class Write, class Answer = std::monostate>
class Landing {
public:
    // What judge() found: Own comes with the answer of the write found in
    // place (the newest such write).
    struct Found {
        Landed landed = Landed::Unapplied;
        const Answer* answer = nullptr;
    };

    // Opens each attempt, before its reads: the write of the attempt before
    // is kept when its commit result was unknown and dropped when it failed
    // for certain.
    void begin(const Attempt& attempt) {
        if (pending_) {
            if (attempt.previous_commit_unknown) unknown_.push_back(std::move(*pending_));
            pending_.reset();
        }
    }

    // An earlier commit of the run had an unknown result: its write may be
    // stored.
    bool unsure() const { return !unknown_.empty(); }

    // The verdict on the store as this attempt reads it: `look(write)` judges
    // one earlier write (giving Landed, or fdb::Result<Landed> when it reads
    // within the transaction; then so does judge). Without an earlier commit
    // of unknown result: Unapplied, decide as usual.
    template <class Look>
    auto judge(Look&& look) const {
        fdb::Result<Found> found = decide(nullptr, look);
        if constexpr (std::is_same_v<std::invoke_result_t<Look&, const Write&>, Landed>) {
            return *found;  // nothing read, nothing failed
        } else {
            return found;
        }
    }

    // judge() for writes judged on one value (KeyWrite: the key's contents).
    template <class Seen>
        requires requires(const Write& w, const Seen& now) {
            { w.judge(now) } -> std::same_as<Landed>;
        }
    Found judge_value(const Seen& now) const {
        return judge([&](const Write& w) { return w.judge(now); });
    }

    // judge_value() as the attempt's end: none when the attempt goes on to
    // decide and write (Unapplied), else how it ends.
    template <class Seen>
    std::optional<Ended<Answer>> ended(const Seen& now) const {
        const Found found = judge_value(now);
        if (found.landed == Landed::Unapplied) return std::nullopt;
        return Ended<Answer>(found.landed == Landed::Own ? found.answer : nullptr);
    }

    // The attempt writes `write` and gives `answer`: called last, right before
    // the body returns (the commit follows).
    void wrote(Write write, Answer answer = {}) { pending_ = Entry{std::move(write), std::move(answer)}; }

    // The end of the run `result`: a success stands, and so does any failure
    // but an unknown result after a write of the run. Then `look_back()`
    // reads afresh, in a transaction of its own, and judges: it gives
    // fdb::Result<Found> (judge_with_last()), whose Own is the run's success
    // with that answer. Nothing is written.
    template <class T, class E, class LookBack>
    std::expected<T, TxError<E>> settle(std::expected<T, TxError<E>> result, LookBack&& look_back) const {
        if (result || !result.error().maybe_committed() || (unknown_.empty() && !pending_)) return result;
        fdb::Result<Found> found = look_back();
        if (!found || found->landed != Landed::Own) return result;
        return Ended<Answer>(found->answer);
    }

    // judge() for settle(): also the write of the last attempt, whose commit
    // ended the run.
    template <class Look>
    fdb::Result<Found> judge_with_last(Look&& look) const {
        return decide(pending_ ? &*pending_ : nullptr, look);
    }

private:
    struct Entry {
        Write write;
        Answer answer;
    };

    // The verdict over `last` (the write of the attempt whose commit ended
    // the run, or none) and every write of unknown result; `look` gives
    // Landed or fdb::Result<Landed>.
    template <class Look>
    fdb::Result<Found> decide(const Entry* last, Look& look) const {
        // The newest write first: when two are in place (equal bytes), the
        // later answer is the one that stands.
        bool unapplied = true;
        auto one = [&](const Entry& e) -> fdb::Result<std::optional<Found>> {
            fdb::Result<Landed> landed = look(e.write);
            if (!landed) return std::unexpected(landed.error());
            if (*landed == Landed::Own) return Found{Landed::Own, &e.answer};
            if (*landed != Landed::Unapplied) unapplied = false;
            return std::nullopt;
        };
        if (last) {
            auto f = one(*last);
            if (!f) return std::unexpected(f.error());
            if (*f) return **f;
        }
        for (auto e = unknown_.rbegin(); e != unknown_.rend(); ++e) {
            auto f = one(*e);
            if (!f) return std::unexpected(f.error());
            if (*f) return **f;
        }
        return Found{unapplied ? Landed::Unapplied : Landed::Unknown};
    }

    std::optional<Entry> pending_;  // the write of the attempt now committing
    std::vector<Entry> unknown_;    // writes whose commit result was unknown, oldest first
};

// settle() for writes judged on one key: reads `key` afresh.
template <class Write, class Answer, class T, class E>
std::expected<T, TxError<E>> settle_key(fdb::Database& db, std::string_view key, const Landing<Write, Answer>& landing,
                                        std::expected<T, TxError<E>> result) {
    using Found = typename Landing<Write, Answer>::Found;
    return landing.settle(std::move(result), [&]() -> fdb::Result<Found> {
        auto now = read_key(db, key);
        if (!now) return std::unexpected(*now.error().db());
        return landing.judge_with_last([&](const Write& w) { return w.judge(*now); });
    });
}

// The writes of one attempt made through this record, so that a later attempt
// can tell whether they are in place: several keys and ranges at once.
class Writes {
public:
    void set(fdb::Transaction& tx, std::string_view key, std::string_view value);
    void clear(fdb::Transaction& tx, std::string_view key);
    void clear_range(fdb::Transaction& tx, std::string_view begin, std::string_view end);

    // Within `tx`: true when the store reads as these writes left it: each
    // key set holds its value, each key cleared holds nothing, and each range
    // cleared holds nothing but the keys set in it afterwards.
    fdb::Result<bool> in_place(fdb::Transaction& tx) const;

private:
    std::map<std::string, std::optional<std::string>> keys_;  // each key's last write; none: cleared
    std::vector<std::pair<std::string, std::string>> ranges_;
};

// Sets `key` to `value`, or clears it when `value` is none: a write fixed
// before the run that replaces whatever the key holds, in one run. Each
// attempt runs `check` first (it may read, and end the attempt with its own
// error E), then reads the key and writes; after a commit of unknown result
// it writes only when the key holds what it held then and `returns` says
// that cannot come back (see above), and ends with the unknown result when
// it finds neither that nor `value`.
template <class E, class Check>
std::expected<void, TxError<E>> write_key(fdb::Database& db, std::string_view key, std::optional<std::string_view> value,
                                          const std::function<Returns(const Held&)>& returns, Check&& check) {
    Landing<KeyWrite> landing;
    const Held after = value ? Held(std::string(*value)) : std::nullopt;
    auto written = run(db, [&](fdb::Transaction& tx, const Attempt& attempt) -> std::expected<void, TxError<E>> {
        landing.begin(attempt);
        if (auto checked = check(tx); !checked) return checked;
        auto stored = tx.get(key);
        if (!stored) return std::unexpected(stored.error());
        if (auto ended = landing.ended(*stored)) return *ended;
        if (value) {
            tx.set(key, *value);
        } else {
            tx.clear(key);
        }
        const Returns back = returns(*stored);
        landing.wrote(KeyWrite{std::move(*stored), after, back});
        return {};
    });
    return settle_key(db, key, landing, std::move(written));
}

// write_key without a check.
template <class E>
std::expected<void, TxError<E>> write_key(fdb::Database& db, std::string_view key, std::optional<std::string_view> value,
                                          const std::function<Returns(const Held&)>& returns) {
    return write_key<E>(db, key, value, returns, [](fdb::Transaction&) -> std::expected<void, TxError<E>> { return {}; });
}

}  // namespace korvel::store
