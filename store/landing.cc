/*
 * Writes passes each set or clear straight to its transaction and records that something was
 * written. Riders keeps owned copies of writes and replays them, in the order listed, through a
 * Writes.
 */
#include "store/landing.h"

namespace korvel::store {

void Writes::set(std::string_view key, std::string_view value) {
    tx_->set(key, value);
    empty_ = false;
}

void Writes::clear(std::string_view key) {
    tx_->clear(key);
    empty_ = false;
}

void Writes::clear_range(std::string_view begin, std::string_view end) {
    tx_->clear_range(begin, end);
    empty_ = false;
}

void Riders::set(std::string_view key, std::string_view value) {
    writes_.push_back(One{std::string(key), std::string(value), std::nullopt});
}

void Riders::clear(std::string_view key) {
    writes_.push_back(One{std::string(key), std::nullopt, std::nullopt});
}

void Riders::clear_range(std::string_view begin, std::string_view end) {
    writes_.push_back(One{std::string(begin), std::nullopt, std::string(end)});
}

void Riders::write(Writes& to) const {
    for (const One& one : writes_) {
        // An end marks a range clear; otherwise a value marks a set, and no value marks a
        // single-key clear.
        if (one.end) {
            to.clear_range(one.key, *one.end);
        } else if (one.value) {
            to.set(one.key, *one.value);
        } else {
            to.clear(one.key);
        }
    }
}

}  // namespace korvel::store
