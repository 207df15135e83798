#include "store/landing.h"

#include <algorithm>

#include "store/range.h"

namespace korvel::store {

Returns absent_may_return(const Held& before) {
    return before ? Returns::Never : Returns::Maybe;
}

Landed KeyWrite::judge(const Held& now) const {
    if (!shows()) return Landed::Unknown;
    if (now == after) return Landed::Own;
    if (now == before && returns == Returns::Never) return Landed::Unapplied;
    return Landed::Unknown;
}

namespace {

// Whether `key` lies in one of `ranges`, each [begin, end).
bool in_any(const std::vector<std::pair<std::string, std::string>>& ranges, std::string_view key) {
    return std::ranges::any_of(ranges, [&](const auto& range) { return range.first <= key && key < range.second; });
}

}  // namespace

void Riders::set(std::string_view key, std::string_view value) {
    writes_.push_back(One{std::string(key), std::string(value), std::nullopt});
}

void Riders::clear(std::string_view key) {
    writes_.push_back(One{std::string(key), std::nullopt, std::nullopt});
}

void Riders::clear_range(std::string_view begin, std::string_view end) {
    writes_.push_back(One{std::string(begin), std::nullopt, std::string(end)});
}

void Riders::write(fdb::Transaction& tx) const {
    for (const One& one : writes_) make(tx, one);
}

fdb::Result<void> Riders::write(Writes& through) const {
    for (const One& one : writes_) {
        if (fdb::Result<void> made = make(through, one); !made) return made;
    }
    return {};
}

fdb::Result<Writes::Entry*> Writes::entry(std::string_view key) {
    if (auto found = keys_.find(key); found != keys_.end()) return &found->second;
    Held before;
    if (!in_any(known_, key)) {
        auto stored = tx_->get(key);
        if (!stored) return std::unexpected(stored.error());
        before = std::move(*stored);
    }
    Held now = before;
    return &keys_.emplace(std::string(key), Entry{std::move(before), std::move(now), false}).first->second;
}

fdb::Result<void> Writes::read_before(std::string_view begin, std::string_view end) {
    auto rows = read_rows(*tx_, begin, end);
    if (!rows) return std::unexpected(rows.error());
    know(begin, end, *rows);
    return {};
}

fdb::Result<void> Writes::set(std::string_view key, std::string_view value) {
    auto e = entry(key);
    if (!e) return std::unexpected(e.error());
    tx_->set(key, value);
    (*e)->after = std::string(value);
    (*e)->written = true;
    return {};
}

fdb::Result<void> Writes::clear(std::string_view key) {
    auto e = entry(key);
    if (!e) return std::unexpected(e.error());
    tx_->clear(key);
    (*e)->after = std::nullopt;
    (*e)->written = true;
    return {};
}

fdb::Result<void> Writes::clear_range(std::string_view begin, std::string_view end) {
    // What the range held, known or read now: each row is a key cleared.
    const bool known = std::ranges::any_of(known_, [&](const auto& r) { return r.first <= begin && end <= r.second; });
    if (!known) {
        if (auto read = read_before(begin, end); !read) return std::unexpected(read.error());
    }
    tx_->clear_range(begin, end);
    for (auto k = keys_.lower_bound(begin); k != keys_.end() && k->first < end; ++k) {
        k->second.after = std::nullopt;
        k->second.written = true;
    }
    cleared_.emplace_back(begin, end);
    return {};
}

fdb::Result<Landed> Writes::judge(fdb::Reads tx) const {
    bool own = false;
    bool shown = false;     // a key shows something
    bool unapplied = true;  // every key that shows something shows Unapplied
    auto one = [&](const Entry& e, const Held& now) {
        const KeyWrite write{e.before, e.after, returns_};
        if (!write.shows()) return;
        shown = true;
        const Landed landed = write.judge(now);
        if (landed == Landed::Own) own = true;
        if (landed != Landed::Unapplied) unapplied = false;
    };
    // The ranges cleared, read whole: a key written there is judged on its
    // row, and a row no write there knows appeared since.
    std::map<std::string, std::string, std::less<>> in_ranges;
    for (const auto& [begin, end] : cleared_) {
        auto read = read_range(tx, begin, end, [&](fdb::KeyValue&& row) {
            auto e = keys_.find(row.key);
            if (e == keys_.end() || !e->second.written) unapplied = false;
            in_ranges.insert_or_assign(std::move(row.key), std::move(row.value));
            return true;
        });
        if (!read) return std::unexpected(read.error());
    }
    for (const auto& [key, e] : keys_) {
        if (!e.written) continue;
        if (in_any(cleared_, key)) {
            auto row = in_ranges.find(key);
            one(e, row == in_ranges.end() ? Held() : Held(row->second));
            continue;
        }
        auto now = tx.get(key);
        if (!now) return std::unexpected(now.error());
        one(e, *now);
    }
    if (own) return Landed::Own;
    return shown && unapplied ? Landed::Unapplied : Landed::Unknown;
}

}  // namespace korvel::store
