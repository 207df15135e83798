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

    // A run that failed for good, as Fdb carrying the failure's text.
    template <class E>
    static AdminError from(const store::TxError<E>& failure) {
        return Fdb{failure.text()};
    }

    const Kind& kind() const { return kind_; }
    template <class K>
    const K* get_if() const {
        return std::get_if<K>(&kind_);
    }
    // The kind's text; for a conflict, its detail.
    const std::string& text() const;
    // A run that ended on a commit whose result is unknown (1021): its write
    // may or may not be stored.
    bool unknown_result() const;

    std::string display() const;
    std::string debug() const;

private:
    Kind kind_;
};

// A transaction body's failure in the store library.
using TxFailure = store::TxError<AdminError>;

}  // namespace korvel::admin
