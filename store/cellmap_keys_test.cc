// The cell map's keys: slash-terminated prefixes and the caller's bytes,
// copied verbatim, with no separator byte.
#include <gtest/gtest.h>

#include <string>

#include "store/keyspace.h"

namespace korvel::store {
namespace {

using namespace std::string_literals;

TEST(CellMapKeys, BuildTheSharedLayouts) {
    struct Case {
        const char* name;
        std::string key;
        std::string bytes;
    };
    const Case cases[] = {
        {"cell_record", Keyspace::cell_record("eu-1"), "cells/eu-1"},
        {"cell_record of an empty id is the prefix", Keyspace::cell_record(""), "cells/"},
        {"cell_record_prefix", Keyspace::cell_record_prefix(), "cells/"},
        {"cell_record keeps blanks and case", Keyspace::cell_record(" EU/1 "), "cells/ EU/1 "},
        {"cell_domain", Keyspace::cell_domain("acme.example"), "cellmap-dom/acme.example"},
        {"cell_domain keeps case and blanks", Keyspace::cell_domain(" Acme.Example "), "cellmap-dom/ Acme.Example "},
        {"cell_domain keeps a NUL byte", Keyspace::cell_domain("a\0b"s), "cellmap-dom/a\0b"s},
        {"domain_pause", Keyspace::domain_pause("acme.example"), "cellpause/acme.example"},
        {"domain_pause_prefix", Keyspace::domain_pause_prefix(), "cellpause/"},
        {"cell_map_sync", Keyspace::cell_map_sync(), "cellmap-sync"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.key, c.bytes) << c.name;
}

TEST(CellMapKeys, PrefixesBoundTheirRows) {
    // The pause listing ends where the prefix's last byte is raised by one.
    EXPECT_EQ(Keyspace::prefix_end(Keyspace::domain_pause_prefix()), "cellpause0");
    EXPECT_LT(Keyspace::domain_pause("\x7f"), "cellpause0");
    EXPECT_LT(Keyspace::cell_record("~~~"), Keyspace::cell_record_prefix() + "\xff");
}

}  // namespace
}  // namespace korvel::store
