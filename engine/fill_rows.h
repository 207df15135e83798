// Test support shared by the engine's tests and engine_helper (header only):
// the rows of the helper's fill command.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace engine_test {

// f/000 .. f/<count-1>, each `mark` followed by 'x' up to `bytes` bytes.
inline std::vector<std::pair<std::string, std::string>> fill_rows(int count, std::size_t bytes,
                                                                   const std::string& mark) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (int i = 0; i < count; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "f/%03d", i);
        rows.emplace_back(key, mark + std::string(bytes > mark.size() ? bytes - mark.size() : 0, 'x'));
    }
    return rows;
}

}  // namespace engine_test
