#include "store/landing.h"

#include <algorithm>

#include "store/range.h"

namespace korvel::store {

Returns absent_may_return(const Held& before) {
    return before ? Returns::Never : Returns::Maybe;
}

Landed KeyWrite::judge(const Held& now) const {
    if (now == after) return Landed::Own;
    if (now == before && returns == Returns::Never) return Landed::Unapplied;
    return Landed::Unknown;
}

void Writes::set(fdb::Transaction& tx, std::string_view key, std::string_view value) {
    tx.set(key, value);
    keys_[std::string(key)] = std::string(value);
}

void Writes::clear(fdb::Transaction& tx, std::string_view key) {
    tx.clear(key);
    keys_[std::string(key)] = std::nullopt;
}

void Writes::clear_range(fdb::Transaction& tx, std::string_view begin, std::string_view end) {
    tx.clear_range(begin, end);
    // What was written in the range before is gone with it.
    keys_.erase(keys_.lower_bound(std::string(begin)), keys_.lower_bound(std::string(end)));
    ranges_.emplace_back(begin, end);
}

fdb::Result<bool> Writes::in_place(fdb::Transaction& tx) const {
    auto in_a_range = [&](const std::string& key) {
        return std::ranges::any_of(ranges_, [&](const auto& r) { return r.first <= key && key < r.second; });
    };
    for (const auto& [begin, end] : ranges_) {
        // Every row there is one set afterwards, with its value; and every
        // key set there is among the rows.
        std::size_t expected = 0;
        for (auto k = keys_.lower_bound(begin); k != keys_.end() && k->first < end; ++k) {
            expected += k->second.has_value();
        }
        std::size_t found = 0;
        bool matches = true;
        auto read = read_range(tx, begin, end, [&](fdb::KeyValue&& row) {
            auto k = keys_.find(row.key);
            matches = k != keys_.end() && k->second == row.value;
            found += matches;
            return matches;
        });
        if (!read) return std::unexpected(read.error());
        if (!matches || found != expected) return false;
    }
    for (const auto& [key, value] : keys_) {
        if (in_a_range(key)) continue;
        auto stored = tx.get(key);
        if (!stored) return std::unexpected(stored.error());
        if (*stored != value) return false;
    }
    return true;
}

}  // namespace korvel::store
