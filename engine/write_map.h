// A transaction's own writes, as its reads see them and its commit applies
// them: the ranges it cleared and the keys it set after any clear.
//
// The net effect of the writes in order is kept: a set after a clear of the
// same key survives, a clear after a set removes it. So a commit that applies
// every clear and then every set stores exactly what the transaction wrote.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::engine {

using KeyMap = std::map<std::string, std::string, std::less<>>;

// A half-open key range [begin, end).
struct KeyRange {
    std::string begin;
    std::string end;
};

class WriteMap {
public:
    enum class State { kUntouched, kSet, kCleared };

    void set(std::string_view key, std::string_view value);
    // Clears [begin, end); begin < end.
    void clear_range(std::string_view begin, std::string_view end);

    // What the transaction's writes say about `key`; for kSet, `*value`
    // points at the value written.
    State find(std::string_view key, const std::string** value) const;
    // The cleared range holding `key`, or null.
    const KeyMap::value_type* clear_containing(std::string_view key) const;

    bool empty() const { return sets_.empty() && clears_.empty(); }
    const KeyMap& sets() const { return sets_; }
    // Disjoint, non-adjacent cleared ranges: begin -> end.
    const KeyMap& clears() const { return clears_; }

    void reset() {
        sets_.clear();
        clears_.clear();
    }

private:
    KeyMap sets_;
    KeyMap clears_;
};

// The key right after `key` in key order: key + "\x00".
inline std::string key_after(std::string_view key) {
    std::string k(key);
    k.push_back('\0');
    return k;
}

// Sorts `ranges` and merges those that overlap or touch.
void coalesce(std::vector<KeyRange>& ranges);

// True when a range of `sorted` (coalesced) intersects [begin, end).
bool intersects(const std::vector<KeyRange>& sorted, std::string_view begin, std::string_view end);

}  // namespace korvel::engine
