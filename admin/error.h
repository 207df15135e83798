// AdminError: the error of the store library, returned by every registry
// operation and shown by every program.
//
// Kinds, each with its text:
//   Fdb       the transaction runner gave up (a database error the client does
//             not retry, or the error a transaction body ended with)
//   Dns       a failure on the DNS side of an operation
//   Invalid   the caller's input is not acceptable
//   Conflict  the operation collides with an existing object: `detail` says
//             what collides, `existing_id` names the object already there
//   Internal  a failure inside the library that is no fault of the input
//
// display(): "fdb: {}", "dns: {}", "invalid: {}", "conflict: {}" (the detail
// alone) and "internal: {}". debug(): Fdb("...") and so on, the text in debug
// quoting; Conflict { detail: "...", existing_id: "..." }.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "store/runner.h"

namespace korvel::admin {

class AdminError {
public:
    struct Fdb {
        std::string text;
    };
    struct Dns {
        std::string text;
    };
    struct Invalid {
        std::string text;
    };
    struct Conflict {
        std::string detail;
        std::string existing_id;
    };
    struct Internal {
        std::string text;
    };
    using Kind = std::variant<Fdb, Dns, Invalid, Conflict, Internal>;

    AdminError(Fdb e) : kind_(std::move(e)) {}
    AdminError(Dns e) : kind_(std::move(e)) {}
    AdminError(Invalid e) : kind_(std::move(e)) {}
    AdminError(Conflict e) : kind_(std::move(e)) {}
    AdminError(Internal e) : kind_(std::move(e)) {}

    // A run that failed for good, as Fdb carrying the failure's text, and
    // whether a write of it may have been stored.
    template <class E>
    static AdminError from(const store::TxError<E>& failure) {
        AdminError error(Fdb{failure.text()});
        error.may_have_committed_ = failure.maybe_committed();
        return error;
    }

    const Kind& kind() const { return kind_; }
    template <class K>
    const K* get_if() const {
        return std::get_if<K>(&kind_);
    }
    // The kind's text; for a conflict, its detail.
    const std::string& text() const;
    // A run that ended on a commit the client reports as maybe committed
    // (commit_unknown_result, cluster_version_changed): its write may or may
    // not be stored.
    bool may_have_committed() const { return may_have_committed_; }

    std::string display() const;
    std::string debug() const;

private:
    Kind kind_;
    bool may_have_committed_ = false;
};

// A transaction body's failure in the store library.
using TxFailure = store::TxError<AdminError>;

}  // namespace korvel::admin
