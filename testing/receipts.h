// Test support: the commit receipts in a test store (store/receipts.h).
//
// A program's receipts are transient: the one of its last commit stays while
// the program runs, and its close clears what is still due. So a test that
// compares a store while a program is still running (held by a pause) or
// after one was killed compares it without them, and checks on its own that
// once every program has ended none is left.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "client/fdb.h"
#include "store/keyspace.h"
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

// The receipts `store` holds, once the test's own handle has cleared its
// own (FreshStore::dump).
inline std::vector<fdb::KeyValue> receipts(FreshStore& store) {
    const std::string prefix = store::Keyspace::receipt_prefix();
    return store.dump(prefix, store::Keyspace::prefix_end(prefix));
}

}  // namespace korvel::testing
