/*
 * Renders KeyError in its user-facing and debug forms, and turns a failed store read into a
 * Storage KeyError while passing a found or absent value through unchanged.
 */
#include "admin/keyerror.h"

#include "store/runner.h"
#include "text/quote.h"

namespace korvel::admin {

std::string KeyError::display() const {
    switch (kind_) {
        case Kind::Unavailable:
            return "master key unavailable: " + text_;
        case Kind::Decrypt:
            return "stored zone key did not decrypt (" + text_ +
                   "); REFUSING to regenerate \u2014 check KORVEL_DNS_MASTER_KEY_FILE before anything else";
        case Kind::Unreadable:
            return "stored zone-key record is not readable: " + text_;
        case Kind::Storage:
            return "zone-key storage failed: " + text_;
    }
    // Reached only when kind_ holds none of the four enumerators; the bare text is shown then.
    return text_;
}

std::string KeyError::debug() const {
    // Starts as Storage so that a kind outside the four enumerators still gets a name.
    const char* name = "Storage";
    switch (kind_) {
        case Kind::Unavailable:
            name = "Unavailable";
            break;
        case Kind::Decrypt:
            name = "Decrypt";
            break;
        case Kind::Unreadable:
            name = "Unreadable";
            break;
        case Kind::Storage:
            name = "Storage";
            break;
    }
    return std::string(name) + "(" + text::debug_quote(text_) + ")";
}

std::expected<std::optional<std::string>, KeyError> read_stored_key(fdb::Database& db, std::string_view key) {
    auto value = store::read_key(db, key);
    // Built from the text alone, so may_have_committed() stays false on this read path.
    if (!value) return std::unexpected(KeyError::storage(value.error().text()));
    return std::move(*value);
}

}  // namespace korvel::admin
