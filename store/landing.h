// Writes that know whether they landed.
//
// A commit can fail with a result the client cannot know (its error is of the
// "maybe committed" class: commit_unknown_result, cluster_version_changed):
// its writes may or may not be stored. The runner retries such a commit, and
// the retry must not simply write again: had the first commit applied, and
// another writer (the mail server, another operator) changed the same keys
// since, writing again would undo that change while both report success. So
// each attempt after such a result reads what it writes and judges every
// write of the run that may have applied. A commit applies whole: what one
// key of it shows is the whole commit. A key the commit wrote shows
//
//   Own        what that write left there (its own bytes, which carry its
//              epoch, salt, time or id; for a clear, nothing): the commit
//              applied. Nothing more is written, and the run gives the answer
//              that attempt gave.
//   Unapplied  exactly what it held when that commit was made, and that
//              cannot come back once replaced (it carries an epoch, a salt, a
//              time or an id that no later write repeats, or no other writer
//              writes the key): the commit did not apply, and the attempt
//              decides and writes as a first one would.
//   Superseded whether that commit applied is not known, and it does not
//              matter: deciding again from what the store holds now is safe
//              either way (another writer's record fills a key the write
//              only asked to be filled; a counter moved on, and the count
//              made against it is stale). The attempt decides as a first one
//              would, from what it reads. It is no proof that the commit did
//              not apply, nor a write found in place: the look once more
//              never takes it for success.
//   Unknown    anything else, among it an old value that another writer can
//              put back (an absent key, which a clear, a resume or a revoke
//              brings back; a counter; a record another command writes byte
//              for byte).
//
// Some writes show nothing either way, whatever their key holds: a write
// that left its key as it found it (the same bytes again, or a clear of an
// absent key), since the key holds the same with or without its commit; and
// a write whose key others fill byte for byte (a row copied from a record, a
// clear of rows the mail server writes). A commit is Own when one key it
// wrote shows Own; Unapplied when every key it wrote that shows anything
// shows Unapplied, and one does; else Unknown: nothing more is written, and
// the run ends at once with the unknown result. A commit whose writes all
// show nothing is Unknown: nothing proves that it did not apply.
//
// Whether an old value can come back is judged by who else writes the key;
// Returns below is that judgement, made by the writer. With several commits
// of unknown result in one run, the store holds one of them (Own; the newest
// found gives the answer, so of two with equal bytes the later stands), or it
// proves that none applied (each Unapplied), or it lets the attempt decide
// again (each Unapplied or Superseded), or it is Unknown.
//
// A run that ends on an unknown result, for whatever reason (an attempt was
// Unknown, five transaction_too_old in a row came after it), looks once more
// in a transaction of its own: it succeeds with the answer of a write found
// in place, and otherwise fails with the unknown result. It never writes
// there.
//
// A writer never takes these steps itself, and writes nothing the landing
// does not judge: it runs its transaction through a Landing, which takes them
// for it in every attempt, in this order (open the attempt, read and judge,
// then let the writer decide, record its writes, and look once more after the
// run). write_key judges the one key it reads for the writer; the writer's
// decide step reads through fdb::Reads, which cannot write, and its Decision
// is all the attempt writes: keep (nothing at all is written) or put the
// key's new contents, with the Riders that commit with it and show nothing:
//
//   Landing<KeyWrite, Answer> landing;
//   auto result = landing.write_key(db, key,
//       [&](fdb::Reads tx, const Held& stored) -> std::expected<Decision<Answer>, TxError<E>> {
//           ... read more, refuse, or decide from `stored` ...
//           return Decision<Answer>::put(answer, new_bytes, absent_may_return(stored));
//       });
//
// write_many judges every key an attempt writes through its Writes record,
// the only writer its body gets: the body reads through fdb::Reads too.
#pragma once

#include <concepts>
#include <expected>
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
enum class Landed { Own, Unapplied, Superseded, Unknown };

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

// One key written, judged by its bytes: the one judgement of a key, which
// Writes makes of each of its keys and a writer's own form of what it reads.
struct KeyWrite {
    Held before;                       // what the key held when the attempt read it
    Held after;                        // what the attempt left there; none: cleared
    Returns returns = Returns::Maybe;  // whether `before` can be there again

    // Whether what the key holds can show anything of this write: not when
    // the write left the key as it found it.
    bool shows() const { return after != before; }

    // Own when `now` is `after`; Unapplied when it is `before` and that never
    // returns; else Unknown. Unknown whatever `now` is when the write shows
    // nothing.
    Landed judge(const Held& now) const;
};

class Writes;

// Writes that commit with a Decision's write of its key and show nothing of
// whether that commit applied: rows copied from the key's record, rows
// others write byte for byte, clears of rows others write. The commit is
// judged by the key alone. A decide step, which cannot write, lists them
// here; write_key makes them, before the key, when the Decision puts it.
class Riders {
public:
    void set(std::string_view key, std::string_view value);
    void clear(std::string_view key);
    void clear_range(std::string_view begin, std::string_view end);

    bool empty() const { return writes_.empty(); }

    // Makes them within `tx`, in the order they were listed.
    void write(fdb::Transaction& tx) const;
    // The same, each made through `through`, which judges them.
    fdb::Result<void> write(Writes& through) const;

private:
    struct One {
        std::string key;  // a range's begin
        std::optional<std::string> value;
        std::optional<std::string> end;  // a range cleared
    };

    // Makes `one` through `to` (a transaction, or a Writes record): what
    // that call gives.
    template <class To>
    static auto make(To& to, const One& one) {
        return one.end     ? to.clear_range(one.key, *one.end)
               : one.value ? to.set(one.key, *one.value)
                           : to.clear(one.key);
    }

    std::vector<One> writes_;
};

// What one attempt of Landing::write_key decided for the key it read: the
// answer it gives, and the key's new contents (a value, or none inside for a
// clear) with whether what the key held can be there again, and the writes
// that ride on it; or nothing written at all. The decide step reads other
// keys within the transaction as it likes: it writes nothing itself.
template <class Answer>
struct Decision {
    Answer answer;
    std::optional<Held> write;
    Returns returns = Returns::Maybe;
    Riders riders;  // written only with `write`

    // Nothing is written.
    static Decision keep(Answer answer) { return Decision{std::move(answer), std::nullopt, Returns::Maybe, {}}; }
    // The key is set to `after`, or cleared when it is none, and `riders`
    // commit with it. A key that held `after` already shows nothing: an
    // unknown result of such a commit is Unknown.
    static Decision put(Answer answer, Held after, Returns returns, Riders riders = {}) {
        return Decision{std::move(answer), std::optional<Held>(std::move(after)), returns, std::move(riders)};
    }
};

// The writes of one attempt of Landing::write_many, made through this record
// so that a later attempt can judge them: several keys and ranges at once,
// each key with what it held before the attempt wrote it. The record is the
// attempt's only way to write: its body gets the transaction to read only.
class Writes {
public:
    // The writes of an attempt within `tx`, which must outlive the attempt's
    // writes (judge needs no transaction of the attempt).
    explicit Writes(fdb::Transaction& tx, Returns returns = Returns::Never) : tx_(&tx), returns_(returns) {}

    // The attempt's writes. A key whose contents before are not known yet is
    // read first (a range cleared is read whole).
    fdb::Result<void> set(std::string_view key, std::string_view value);
    fdb::Result<void> clear(std::string_view key);
    fdb::Result<void> clear_range(std::string_view begin, std::string_view end);

    // What the attempt read of [begin, end) within its transaction: exactly
    // `rows`, in key order. Writes there need no read of their own.
    template <class Rows>
    void know(std::string_view begin, std::string_view end, const Rows& rows) {
        for (const auto& row : rows) keys_.try_emplace(row.key, Entry{row.value, row.value, false});
        known_.emplace_back(begin, end);
    }
    // know() of [begin, end) as the attempt's transaction reads it now.
    fdb::Result<void> read_before(std::string_view begin, std::string_view end);

    // Within `tx`, the verdict on these writes (see above), each key judged
    // as a KeyWrite of the record's Returns: Own when one key shows Own;
    // Unapplied when every key that shows anything shows Unapplied, one
    // does, and no range cleared holds a row it did not hold; else Unknown.
    fdb::Result<Landed> judge(fdb::Reads tx) const;

private:
    struct Entry {
        Held before;
        Held after;
        bool written = false;
    };

    // What `key` held before the attempt: a known key, else read now.
    fdb::Result<Entry*> entry(std::string_view key);

    fdb::Transaction* tx_;

    Returns returns_;
    std::map<std::string, Entry, std::less<>> keys_;
    std::vector<std::pair<std::string, std::string>> known_;    // ranges read whole
    std::vector<std::pair<std::string, std::string>> cleared_;  // ranges cleared
};

// The writes of one run whose commits may have applied, attempt by attempt,
// with the answer each attempt gave; and the runs that take every step of
// the rule above for a writer. `Write` is how one attempt's write is judged:
// KeyWrite, Writes, or a writer's own form made from the KeyWrite of its key
// (a judge(const Held&) giving Landed). A write that left its key as it was
// shows nothing, whatever the form would make of it.
template <class Write, class Answer = std::monostate>
class Landing {
public:
    // One transaction through the runner that reads `key`, judges it and
    // leaves the rest to `decide(reads, stored)`, which reads through
    // fdb::Reads and gives std::expected<Decision<Answer>, TxError<E>>: its
    // own error ends the run as the runner says. What the Decision carries is
    // written here, and is all the attempt writes; the run gives the answer,
    // or how it failed.
    template <class Decide>
    auto write_key(fdb::Database& db, std::string_view key, Decide&& decide)
        requires std::constructible_from<Write, KeyWrite>
    {
        static_assert(std::is_invocable_v<Decide&, fdb::Reads&, const Held&>,
                      "a decide step reads through fdb::Reads: it writes only what its Decision carries");
        using Result = std::invoke_result_t<Decide&, fdb::Reads&, const Held&>;
        using Failure = typename Result::error_type;
        static_assert(std::is_same_v<typename Result::value_type, Decision<Answer>>);
        auto done = run(db, [&](fdb::Transaction& tx, const Attempt& attempt) -> std::expected<Answer, Failure> {
            begin(attempt);
            auto stored = tx.get(key);
            if (!stored) return std::unexpected(stored.error());
            // Judged on what was read: nothing more is read, nothing can fail.
            auto found = decide_over(nullptr, [&](const Write& w) -> fdb::Result<Landed> { return w.judge(*stored); });
            if (found->landed == Landed::Own) return *found->answer;
            if (found->landed == Landed::Unknown) return std::unexpected(Undecided{});
            fdb::Reads reads(tx);
            Result decided = decide(reads, *stored);
            if (!decided) return std::unexpected(std::move(decided.error()));
            if (decided->write) {
                decided->riders.write(tx);
                KeyWrite written{std::move(*stored), std::move(*decided->write), decided->returns};
                if (written.after) {
                    tx.set(key, *written.after);
                } else {
                    tx.clear(key);
                }
                // A key left as it was shows nothing, whatever the writer's
                // form would make of it.
                if (written.shows()) {
                    wrote(Write(std::move(written)), decided->answer);
                } else {
                    wrote(std::nullopt, decided->answer);
                }
            }
            return std::move(decided->answer);
        });
        settle(done, [&] { return look_back_key(db, key); });
        return done;
    }

    // One transaction through the runner whose writes are all made through
    // the Writes record `body(reads, writes)` is given (a fresh one, of
    // `returns`, each attempt), the transaction itself given to read only;
    // body gives std::expected<Answer, TxError<E>>. Every key it writes is
    // judged as above.
    template <class Body>
    auto write_many(fdb::Database& db, Returns returns, Body&& body)
        requires std::same_as<Write, Writes>
    {
        static_assert(std::is_invocable_v<Body&, fdb::Reads&, Writes&>,
                      "a body reads through fdb::Reads: it writes only through its Writes record");
        using Result = std::invoke_result_t<Body&, fdb::Reads&, Writes&>;
        static_assert(std::is_same_v<typename Result::value_type, Answer>);
        auto look = [](fdb::Reads tx) { return [tx](const Writes& w) { return w.judge(tx); }; };
        auto done = run(db, [&](fdb::Transaction& tx, const Attempt& attempt) -> Result {
            begin(attempt);
            auto found = decide_over(nullptr, look(tx));
            if (!found) return std::unexpected(found.error());
            if (found->landed == Landed::Own) return *found->answer;
            if (found->landed == Landed::Unknown) return std::unexpected(Undecided{});
            fdb::Reads reads(tx);
            Writes writes(tx, returns);
            Result answer = body(reads, writes);
            if (answer) wrote(std::move(writes), *answer);
            return answer;
        });
        settle(done, [&]() -> fdb::Result<Found> {
            using Again = std::expected<Found, TxError<NoBodyError>>;
            auto found = run(db, [&](fdb::Transaction& tx) -> Again {
                auto judged = decide_over(last(), look(tx));
                if (!judged) return std::unexpected(judged.error());
                return *judged;
            });
            if (!found) return std::unexpected(*found.error().db());
            return *found;
        });
        return done;
    }

    // An earlier commit of the run had an unknown result: its write may be
    // stored.
    bool unsure() const { return !unknown_.empty(); }

private:
    friend struct LandingSteps;  // the unit tests take the steps one by one

    struct Entry {
        std::optional<Write> write;  // none: nothing it wrote shows anything
        Answer answer;
    };
    // What the store shows of the run's writes: Own comes with the answer of
    // the write found in place (the newest such write).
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

    // The attempt writes `write` (none: writes that show nothing) and gives
    // `answer`: the last step before the commit.
    void wrote(std::optional<Write> write, Answer answer) { pending_ = Entry{std::move(write), std::move(answer)}; }

    // The verdict over `last` (the write of the attempt whose commit ended
    // the run, or none) and every write of unknown result; `look(write)`
    // gives fdb::Result<Landed>. Without an earlier commit of unknown result:
    // Unapplied, decide as usual. Own when one is in place; else Unknown when
    // any is Unknown; else Unapplied only when each is, and Superseded when
    // some are: the attempt decides again, with no proof that nothing applied.
    template <class Look>
    fdb::Result<Found> decide_over(const Entry* last, Look&& look) const {
        // The newest write first: when two are in place (equal bytes), the
        // later answer is the one that stands.
        bool unapplied = true;
        bool unknown = false;
        auto one = [&](const Entry& e) -> fdb::Result<std::optional<Found>> {
            fdb::Result<Landed> landed = e.write ? look(*e.write) : fdb::Result<Landed>(Landed::Unknown);
            if (!landed) return std::unexpected(landed.error());
            if (*landed == Landed::Own) return Found{Landed::Own, &e.answer};
            if (*landed != Landed::Unapplied) unapplied = false;
            if (*landed == Landed::Unknown) unknown = true;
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
        if (unknown) return Found{Landed::Unknown};
        return Found{unapplied ? Landed::Unapplied : Landed::Superseded};
    }

    // The write of the attempt whose commit ended the run, if it wrote.
    const Entry* last() const { return pending_ ? &*pending_ : nullptr; }

    // write_key's look once more: `key` read in a transaction of its own,
    // every write of the run judged on it, the last attempt's included.
    fdb::Result<Found> look_back_key(fdb::Database& db, std::string_view key) const
        requires std::constructible_from<Write, KeyWrite>
    {
        auto now = read_key(db, key);
        if (!now) return std::unexpected(*now.error().db());
        return decide_over(last(), [&](const Write& w) -> fdb::Result<Landed> { return w.judge(*now); });
    }

    // Ends the run `result` in place: a success stands, and so does any
    // failure but one that may have committed after a write of the run. Then
    // `look_back()` reads afresh, in a transaction of its own, and judges
    // (fdb::Result<Found>, the last attempt's write included): Own makes the
    // run a success with that answer. Nothing is written.
    template <class E, class LookBack>
    void settle(std::expected<Answer, TxError<E>>& result, LookBack&& look_back) const {
        if (result || !result.error().maybe_committed() || (unknown_.empty() && !pending_)) return;
        fdb::Result<Found> found = look_back();
        if (found && found->landed == Landed::Own) result = *found->answer;
    }

    std::optional<Entry> pending_;  // the write of the attempt now committing
    std::vector<Entry> unknown_;    // writes whose commit result was unknown, oldest first
};

// Sets `key` to `value`, or clears it when `value` is none: a write fixed
// before the run that replaces whatever the key holds, in one run. Each
// attempt runs `check(fdb::Reads)` first after the key is judged (it may
// read, and end the attempt with its own error E); `returns` judges what the
// key held.
template <class E, class Check>
std::expected<void, TxError<E>> write_key(fdb::Database& db, std::string_view key, std::optional<std::string_view> value,
                                          Returns (*returns)(const Held&), Check&& check) {
    Landing<KeyWrite> landing;
    const Held after = value ? Held(std::string(*value)) : std::nullopt;
    auto written = landing.write_key(
        db, key, [&](fdb::Reads tx, const Held& stored) -> std::expected<Decision<std::monostate>, TxError<E>> {
            if (auto checked = check(tx); !checked) return std::unexpected(std::move(checked.error()));
            return Decision<std::monostate>::put({}, after, returns(stored));
        });
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
}

// write_key without a check.
template <class E>
std::expected<void, TxError<E>> write_key(fdb::Database& db, std::string_view key, std::optional<std::string_view> value,
                                          Returns (*returns)(const Held&)) {
    return write_key<E>(db, key, value, returns, [](fdb::Reads) -> std::expected<void, TxError<E>> { return {}; });
}

}  // namespace korvel::store
