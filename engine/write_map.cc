/*
 * Keeps a transaction's writes as two sorted maps: set keys, and cleared ranges merged into
 * disjoint, non-adjacent runs. A clear drops the sets it covers, and find checks sets before
 * clears, so a set after a clear wins. coalesce and intersects serve range lists; intersects needs
 * its list coalesced first.
 */
#include "engine/write_map.h"

#include <algorithm>

namespace korvel::engine {

void WriteMap::set(std::string_view key, std::string_view value) {
    // One search gives both the match test and the insert hint, whether the key is updated or
    // added.
    auto it = sets_.lower_bound(key);
    if (it != sets_.end() && it->first == key) {
        it->second.assign(value);
    } else {
        sets_.emplace_hint(it, std::string(key), std::string(value));
    }
}

void WriteMap::clear_range(std::string_view begin_view, std::string_view end_view) {
    // Sets inside the range go, so a clear after a set removes that key.
    sets_.erase(sets_.lower_bound(begin_view), sets_.lower_bound(end_view));
    std::string begin(begin_view);
    std::string end(end_view);
    auto it = clears_.upper_bound(begin);
    if (it != clears_.begin()) {
        auto before = std::prev(it);
        // Uses >= so a touching clear merges too: existing [a,c) and new [b,d) become [a,d).
        if (before->second >= begin) {
            begin = before->first;
            end = std::max(end, before->second);
            it = clears_.erase(before);
        }
    }
    // Every later clear starting at or before the grown end is absorbed, keeping clears_ disjoint.
    while (it != clears_.end() && it->first <= end) {
        end = std::max(end, it->second);
        it = clears_.erase(it);
    }
    clears_.emplace_hint(it, std::move(begin), std::move(end));
}

const KeyMap::value_type* WriteMap::clear_containing(std::string_view key) const {
    if (clears_.empty()) return nullptr;
    auto it = clears_.upper_bound(key);
    if (it == clears_.begin()) return nullptr;
    --it;
    // Half-open: a key equal to the range's end is not cleared.
    return key < it->second ? &*it : nullptr;
}

WriteMap::State WriteMap::find(std::string_view key, const std::string** value) const {
    if (auto it = sets_.find(key); it != sets_.end()) {
        *value = &it->second;
        return State::kSet;
    }
    return clear_containing(key) != nullptr ? State::kCleared : State::kUntouched;
}

void coalesce(std::vector<KeyRange>& ranges) {
    if (ranges.size() < 2) return;
    std::sort(ranges.begin(), ranges.end(), [](const KeyRange& a, const KeyRange& b) { return a.begin < b.begin; });
    size_t out = 0;
    for (size_t i = 1; i < ranges.size(); ++i) {
        // <= merges touching ranges: [a,b) and [b,c) become [a,c).
        if (ranges[i].begin <= ranges[out].end) {
            if (ranges[i].end > ranges[out].end) ranges[out].end = std::move(ranges[i].end);
        } else {
            ++out;
            if (out != i) ranges[out] = std::move(ranges[i]);
        }
    }
    ranges.resize(out + 1);
}

bool intersects(const std::vector<KeyRange>& sorted, std::string_view begin, std::string_view end) {
    // The first range ending after `begin`; ends are sorted like begins.
    auto it = std::upper_bound(sorted.begin(), sorted.end(), begin,
                               [](std::string_view b, const KeyRange& r) { return b < r.end; });
    // The found range meets [begin, end) only if it starts before end.
    return it != sorted.end() && std::string_view(it->begin) < end;
}

}  // namespace korvel::engine
