// Test support: the commit receipts in a test store (store/receipts.h).
//
// A program's receipts are transient: the one of its last commit stays while
// the program runs, and its close clears what is still due. So a test that
// compares a store while a program is still running (held by a pause) or
// after one was killed compares it without them, and checks on its own that
// once every program has ended none is left.
#pragma once

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "client/fdb.h"
#include "store/keyspace.h"
#include "store/receipts.h"
#include "testing/store_fixture.h"

namespace korvel::testing {

inline bool is_receipt(const fdb::KeyValue& row) {
    return row.key.starts_with(store::Keyspace::receipt_prefix());
}

// `rows` less the receipts.
inline std::vector<fdb::KeyValue> without_receipts(std::vector<fdb::KeyValue> rows) {
    std::erase_if(rows, is_receipt);
    return rows;
}

// `err`, a program's standard error, without the line a program prints last
// when the clear of its receipts could not commit in time, or its result is
// unknown.
inline std::string without_receipts_left_line(const std::string& err) {
    static const std::regex line(
        "[0-9]+ receipts? of this run (is|are|may be) left in the store \\([^\n]*\\); (it clears itself|they clear "
        "themselves) after seven days\n$");
    return std::regex_replace(err, line, "");
}

// What the left-over line in `err`, a program's standard error, says: how
// many receipts of the run are left and how many more may be. None when no
// line of `err` is exactly what store::left_receipts_line makes of those
// counts (one that does not begin a line of its own is none).
inline std::optional<store::ReceiptLedger::Left> left_over_line(const std::string& err) {
    static const std::regex counts(
        "([0-9]+) receipts? of this run (?:(?:is|are) left in the store \\([^)]*\\)(?: and ([0-9]+) more may be)?|"
        "(may be) left in the store)[^\n]*\n");
    for (std::size_t begin = 0, end; (end = err.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const std::string line = err.substr(begin, end + 1 - begin);
        std::smatch said;
        if (!std::regex_match(line, said, counts)) continue;
        store::ReceiptLedger::Left left;
        if (said[3].matched) {
            left.maybe = std::stoul(said[1]);
        } else {
            left.known = std::stoul(said[1]);
            if (said[2].matched) left.maybe = std::stoul(said[2]);
        }
        if (store::left_receipts_line(left) == line) return left;
    }
    return std::nullopt;
}

// The receipts `store` holds, once the test's own handle has cleared its
// own (FreshStore::dump).
inline std::vector<fdb::KeyValue> receipts(FreshStore& store) {
    const std::string prefix = store::Keyspace::receipt_prefix();
    return store.dump(prefix, store::Keyspace::prefix_end(prefix));
}

}  // namespace korvel::testing
