// KeyError: the error of every key custody operation (master key, sealing,
// DNSSEC and DKIM key records).
//
// Four kinds, each carrying one text. Texts never hold key material.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "client/fdb.h"
#include "store/runner.h"

namespace korvel::admin {

class KeyError {
public:
    enum class Kind {
        Unavailable,  // the master key could not be loaded
        Decrypt,      // a stored key did not open under this master key and slot
        Unreadable,   // a stored key record, or a part of it, cannot be read
        Storage,      // sealing, the random source, writing, or the database failed
    };

    static KeyError unavailable(std::string text) { return {Kind::Unavailable, std::move(text)}; }
    static KeyError decrypt(std::string text) { return {Kind::Decrypt, std::move(text)}; }
    static KeyError unreadable(std::string text) { return {Kind::Unreadable, std::move(text)}; }
    static KeyError storage(std::string text) { return {Kind::Storage, std::move(text)}; }
    // A run that failed for good: Storage with the failure's text, and
    // whether a write of it may have been stored.
    template <class E>
    static KeyError storage(const store::TxError<E>& failure) {
        KeyError error = storage(failure.text());
        error.may_have_committed_ = failure.maybe_committed();
        return error;
    }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    // Storage that ended on a commit the client reports as maybe committed:
    // the write may or may not be stored.
    bool may_have_committed() const { return may_have_committed_; }

    // How programs show the error:
    //   Unavailable  "master key unavailable: {}"
    //   Decrypt      "stored zone key did not decrypt ({}); REFUSING to regenerate — check
    //                 KORVEL_DNS_MASTER_KEY_FILE before anything else" (one line)
    //   Unreadable   "stored zone-key record is not readable: {}"
    //   Storage      "zone-key storage failed: {}"
    std::string display() const;

    // The detailed form: the kind's name and the text in debug quoting,
    // e.g. Unreadable("v2 record holds no keys").
    std::string debug() const;

    bool operator==(const KeyError&) const = default;

private:
    KeyError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    bool may_have_committed_ = false;
};

// The value stored at `key`, read in one transaction of the runner (an
// ordinary read, committed), or none when nothing is stored there (an empty
// value is returned as present). KeyError::Storage with the client's error
// text when the runner gives up.
std::expected<std::optional<std::string>, KeyError> read_stored_key(fdb::Database& db, std::string_view key);

}  // namespace korvel::admin
