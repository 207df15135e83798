/*
 * Tests CellRegistry against a testing::FreshStore. Each test seeds raw keys with store.put or
 * put_all, then checks both what the registry returns and the exact bytes and key count left in
 * the store. Helpers unwrap results (ok), pull the refusal text out of an AdminError
 * (invalid_text) and encode minimal cell records (cell_json). The cases cover name trimming and
 * case folding, bounded key-ordered listings over short batches, epoch counting and its refusals,
 * pause windows and expiry, the sync-marker age, the saturating arithmetic and a path of edit_cell
 * that makes no commit. Every test builds its own store, so no state carries from one to the next.
 */
#include "admin/cells.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/keyspace.h"
#include "store/runner.h"
#include "testing/store_fixture.h"

namespace korvel::admin {
namespace {

using namespace std::string_literals;
using store::Keyspace;

// The value of a registry call that must succeed.
template <class T>
T ok(std::expected<T, AdminError> result) {
    // A failed result records a nonfatal failure with the error's debug text. A value-initialised
    // T is then returned, so the test goes on to its later checks instead of stopping here.
    EXPECT_TRUE(result) << result.error().debug();
    return result ? std::move(*result) : T{};
}

// Gives the text of an Invalid refusal. Any other error kind comes back as a marked string, so an
// EXPECT_EQ against refusal text fails visibly instead of comparing against nothing.
std::string invalid_text(const AdminError& error) {
    const auto* invalid = error.get_if<AdminError::Invalid>();
    return invalid ? invalid->text : "not Invalid: " + error.debug();
}

// Sets every row in one transaction.
void put_all(fdb::Database& db, const std::vector<fdb::KeyValue>& rows) {
    // One transaction of the runner holds every set, so large seeds such as 10001 rows land
    // together. On failure the ASSERT returns from this void helper only, not from the calling
    // test.
    auto done = store::run(db, [&](fdb::Transaction& tx) -> std::expected<void, store::TxError<store::NoBodyError>> {
        for (const fdb::KeyValue& row : rows) tx.set(row.key, row.value);
        return {};
    });
    ASSERT_TRUE(done) << done.error().text();
}

// A record with only the id set and every other field at its default, encoded the way the registry
// stores cells.
std::string cell_json(const std::string& id) {
    return json::encode(CellRecord{.id = id});
}

TEST(CellRegistry, CellIdsAreCheckedTrimmedButStoredAsGiven) {
    testing::FreshStore store;
    CellRegistry registry(store.db(), "eu-1");
    struct Refused {
        std::string id;
        std::string text;
    };
    // Emptiness is checked first. " / " trims to "/", which is not blank, so it reaches the
    // NUL-or-slash check instead. The s suffix keeps the embedded NUL, so that id is four bytes
    // long.
    const Refused refused[] = {
        {"", "cell id must not be empty"},
        {" \t\u3000", "cell id must not be empty"},
        {"eu/1", "cell id must not contain NUL or '/'"},
        {"eu\0" "1"s, "cell id must not contain NUL or '/'"},
        {" / ", "cell id must not contain NUL or '/'"},
    };
    for (const Refused& r : refused) {
        auto put = registry.put_cell(CellRecord{.id = r.id});
        ASSERT_FALSE(put) << r.id;
        EXPECT_EQ(invalid_text(put.error()), r.text) << r.id;
        // merge_cell_record refuses the same ids with the same texts, so the check holds on both
        // entry points.
        auto merged = registry.merge_cell_record(CellRecord{.id = r.id});
        ASSERT_FALSE(merged) << r.id;
        EXPECT_EQ(invalid_text(merged.error()), r.text) << r.id;
    }
    // Ten refused calls leave the store with no key at all.
    EXPECT_TRUE(store.dump().empty());

    const std::uint64_t before = cells::now_ms();
    // The id keeps its spaces: the key is "cells/ eu-2 ", and a lookup by the trimmed "eu-2" finds
    // nothing.
    auto put = registry.put_cell(CellRecord{.id = " eu-2 ", .status = CellStatus::Draining, .mailboxes = 4});
    ASSERT_TRUE(put) << put.error().debug();
    // updated_ms is stamped by the registry between the two clock readings, whatever the input
    // carried.
    EXPECT_GE(put->updated_ms, before);
    EXPECT_LE(put->updated_ms, cells::now_ms());
    EXPECT_EQ(store.get("cells/ eu-2 "), json::encode(*put));
    EXPECT_EQ(ok(registry.get_cell(" eu-2 ")), std::optional<CellRecord>(*put));
    EXPECT_EQ(ok(registry.get_cell("eu-2")), std::optional<CellRecord>());

    // A write replaces the whole record.
    auto replaced = registry.put_cell(CellRecord{.id = " eu-2 "});
    ASSERT_TRUE(replaced);
    // mailboxes 4 becomes 0 and Draining becomes Active: nothing of the first put survives the
    // second.
    EXPECT_EQ(registry.get_cell(" eu-2 ")->value().mailboxes, 0u);
    EXPECT_EQ(registry.get_cell(" eu-2 ")->value().status, CellStatus::Active);
}

TEST(CellRegistry, ListsCellsInKeyOrderSkippingWhatDoesNotDecode) {
    testing::FreshStore store;
    CellRegistry registry(store.db(), "b");
    // "cells." and "cells0" sit just outside the listed range, since '.' sorts before '/' and '0'
    // after it. Only keys under "cells/" are read, and the broken value at "cells/b" is skipped,
    // leaving a and c.
    store.put("cells/c", cell_json("c"));
    store.put("cells/a", cell_json("a"));
    store.put("cells/b", "{broken");
    store.put("cells.", cell_json("outside"));
    store.put("cells0", cell_json("outside"));
    auto cells = registry.list_cells();
    ASSERT_TRUE(cells);
    ASSERT_EQ(cells->size(), 2u);
    EXPECT_EQ((*cells)[0].id, "a");
    EXPECT_EQ((*cells)[1].id, "c");
    EXPECT_EQ(ok(registry.get_cell("b")), std::optional<CellRecord>());
}

TEST(CellRegistry, ListingsReadEveryBatchWithinTheirBound) {
    testing::FreshStore store;
    std::vector<fdb::KeyValue> rows;
    char id[16];
    // 10001 records is one past kCellListBound. The listing stops at c09999 and never reaches
    // c10000, and reaching the bound is still a successful result.
    for (int i = 0; i < 10001; ++i) {
        std::snprintf(id, sizeof id, "c%05d", i);
        rows.push_back({Keyspace::cell_record(id), cell_json(id)});
    }
    put_all(*store.db(), rows);
    CellRegistry registry(store.db(), "here");
    auto cells = registry.list_cells();
    ASSERT_TRUE(cells);
    ASSERT_EQ(cells->size(), 10000u);
    EXPECT_EQ(cells->front().id, "c00000");
    EXPECT_EQ(cells->back().id, "c09999");
}

TEST(CellRegistry, ShortBatchesLoseNoCellAndNoPause) {
    testing::FreshStore store;
    std::vector<fdb::KeyValue> rows;
    // These pauses end ten minutes ahead, beyond the 300-second limit that pause_domain enforces.
    // Written directly, they still list, because listing checks only that a pause is in force.
    const std::uint64_t until = cells::now_ms() + 600000;
    for (int i = 0; i < 400; ++i) {
        const std::string name = "d" + std::to_string(1000 + i);
        rows.push_back({Keyspace::cell_record(name), cell_json(name)});
        rows.push_back({Keyspace::domain_pause(name),
                        json::encode(PauseRecord{.domain = name, .until_ms = until, .set_at_ms = 1, .reason = "r"})});
    }
    put_all(*store.db(), rows);
    // Three seeds of the short_batch fault handle. Under each, both listings must still return all
    // 400 rows of their kind in key order, so no batch boundary drops or repeats a row.
    for (unsigned long seed = 1; seed <= 3; ++seed) {
        CellRegistry registry(store.db_with_faults("short_batch=1", seed), "here");
        auto cells = registry.list_cells();
        ASSERT_TRUE(cells) << cells.error().debug();
        ASSERT_EQ(cells->size(), 400u);
        auto pauses = registry.list_pauses();
        ASSERT_TRUE(pauses) << pauses.error().debug();
        ASSERT_EQ(pauses->size(), 400u);
        for (int i = 0; i < 400; ++i) {
            EXPECT_EQ((*cells)[i].id, "d" + std::to_string(1000 + i));
            EXPECT_EQ((*pauses)[i].domain, "d" + std::to_string(1000 + i));
        }
    }
}

TEST(CellRegistry, EpochsCountAcrossBindsUnbindsAndRebinds) {
    testing::FreshStore store;
    CellRegistry registry(store.db(), "eu-1");
    struct Step {
        bool bind;
        std::string cell;
        std::uint64_t epoch;
        std::string stored_cell;
        bool deleted;
    };
    // Rebinding to the same cell still raises the epoch (1 to 2). A tombstone keeps the last cell,
    // eu-2, and a second unbind raises the epoch again (4 to 5). The final bind stores " eu-1"
    // with its space, since cells are taken exactly as given.
    const Step steps[] = {
        {true, "eu-1", 1, "eu-1", false}, {true, "eu-1", 2, "eu-1", false}, {true, "eu-2", 3, "eu-2", false},
        {false, "", 4, "eu-2", true},     {false, "", 5, "eu-2", true},     {true, " eu-1", 6, " eu-1", false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.epoch);
        const std::uint64_t before = cells::now_ms();
        // The domain is given in mixed case with surrounding white space, yet it lands under the
        // one key cellmap-dom/acme.example.
        auto written = step.bind ? registry.bind_domain("  Acme.EXAMPLE\n", step.cell)
                                 : registry.unbind_domain(" ACME.example ");
        ASSERT_TRUE(written) << written.error().debug();
        const Binding expected{.tenant = "acme.example",
                               .cell = step.stored_cell,
                               .epoch = step.epoch,
                               .updated_ms = written->updated_ms,
                               .deleted = step.deleted};
        EXPECT_EQ(*written, expected);
        EXPECT_GE(written->updated_ms, before);
        EXPECT_EQ(store.get("cellmap-dom/acme.example"), json::encode(expected));
        EXPECT_EQ(ok(registry.domain_binding_raw("acme.EXAMPLE")), std::optional<Binding>(expected));
        // domain_binding hides tombstones, while domain_binding_raw shows them.
        EXPECT_EQ(ok(registry.domain_binding("acme.example")),
                  step.deleted ? std::optional<Binding>() : std::optional<Binding>(expected));
    }
    // Six writes leave one key: each call overwrites the binding in place.
    EXPECT_EQ(store.dump().size(), 1u);
}

TEST(CellRegistry, UnbindOfANeverBoundDomainWritesATombstone) {
    testing::FreshStore store;
    CellRegistry registry(store.db(), "eu-1");
    // With nothing stored, the tombstone starts at epoch 1 and names no cell, since there is no
    // last cell to keep.
    auto tombstone = registry.unbind_domain("new.example");
    ASSERT_TRUE(tombstone);
    EXPECT_EQ(tombstone->epoch, 1u);
    EXPECT_EQ(tombstone->cell, "");
    EXPECT_TRUE(tombstone->deleted);
    EXPECT_EQ(ok(registry.domain_binding("new.example")), std::optional<Binding>());
    EXPECT_EQ(ok(registry.domain_binding_raw("new.example")), std::optional<Binding>(*tombstone));
}

TEST(CellRegistry, AnUndecodableBindingIsRefusedNotRestarted) {
    const std::string key = "cellmap-dom/acme.example";
    // Four values that do not decode as a binding: not JSON, JSON with no epoch, a negative epoch,
    // and an empty value.
    for (const std::string& stored : {"not json"s, R"({"tenant":"acme.example","cell":"eu-2"})"s,
                                     R"({"tenant":"acme.example","cell":"eu-2","epoch":-1})"s, ""s}) {
        SCOPED_TRACE(stored);
        testing::FreshStore store;
        store.put(key, stored);
        CellRegistry registry(store.db(), "eu-1");
        // Both reads treat the value as absent, yet bind and unbind refuse instead of writing
        // epoch 1 over it.
        EXPECT_EQ(ok(registry.domain_binding("acme.example")), std::optional<Binding>());
        EXPECT_EQ(ok(registry.domain_binding_raw("acme.example")), std::optional<Binding>());
        const std::string refusal =
            "the stored binding of acme.example does not decode; nothing was written, so its epoch cannot restart";
        auto bound = registry.bind_domain("Acme.Example", "eu-1");
        ASSERT_FALSE(bound);
        EXPECT_EQ(invalid_text(bound.error()), refusal);
        auto unbound = registry.unbind_domain("acme.example");
        ASSERT_FALSE(unbound);
        EXPECT_EQ(invalid_text(unbound.error()), refusal);
        // The stored bytes survive unchanged, and no other key appears.
        EXPECT_EQ(store.get(key), stored);
        EXPECT_EQ(store.dump().size(), 1u);
    }
}

// A put over a stored cell record it cannot read never commits: the value
// is kept byte for byte, `edit` is not called, and no commit is made, not
// even one of the same bytes. The registry runs on a handle of its own, so
// a commit of it would leave its receipt in the store for as long as that
// handle is open. An absent record is created.
TEST(CellRegistry, PutOverARecordItCannotReadNeverCommits) {
    // Every shared field is well formed, so each case fails only on the value its trailing comment
    // names.
    const std::string fields =
        R"("smtp":"mx2:25","https":"https://eu-2/","imap":"imap2:143","pop3":"","sieve":"","download":"",)"
        R"("mailboxes":88,"capacity":10,)";
    const std::string unreadable[] = {
        R"({"id":"eu-2","status":"maintenance",)" + fields + R"("updated_ms":1})",  // an unknown status
        R"({"id":"eu-2","status":"down",)" + fields + R"("updated_ms":1.5})",       // a fractional number
        "eu-2 down mx2:25 88",                                                      // not JSON
        "",                                                                         // an empty value
    };
    for (const std::string& stored : unreadable) {
        SCOPED_TRACE(stored);
        testing::FreshStore store;
        store.put(Keyspace::cell_record("eu-2"), stored);
        const auto before = store.dump();
        CellRegistry registry(store.db_with_faults(""), "eu-1");
        bool edited = false;
        // The edit sets capacity 7000 only to show it is never applied: edited stays false, and
        // the result is an empty optional, not an error.
        auto put = registry.edit_cell("eu-2", [&](CellRecord& cell) {
            edited = true;
            cell.capacity = 7000;
        });
        ASSERT_TRUE(put) << put.error().debug();
        EXPECT_EQ(*put, std::nullopt);
        EXPECT_FALSE(edited);
        EXPECT_EQ(store.dump(), before);
    }

    // The put that creates a record commits, and its receipt stays while
    // its handle is open: what the cases above would have shown.
    testing::FreshStore store;
    // Same kind of handle, but the key is absent: edit_cell creates an active record, applies
    // capacity 7000 and commits.
    CellRegistry registry(store.db_with_faults(""), "eu-1");
    auto put = registry.edit_cell("eu-2", [](CellRecord& cell) { cell.capacity = 7000; });
    ASSERT_TRUE(put) << put.error().debug();
    ASSERT_TRUE(*put);
    EXPECT_EQ((*put)->capacity, 7000u);
    EXPECT_EQ(ok(registry.get_cell("eu-2")), *put);
    const std::string receipts = Keyspace::receipt_prefix();
    // Exactly one receipt sits under the receipt prefix, left by this single commit.
    EXPECT_EQ(store.dump(receipts, Keyspace::prefix_end(receipts)).size(), 1u);
}

TEST(CellRegistry, AnEpochThatCannotGrowIsRefused) {
    testing::FreshStore store;
    // The stored epoch is UINT64_MAX, so adding one would wrap. Both calls refuse with the same
    // text and leave the value as it was.
    const std::string stored =
        R"({"tenant":"acme.example","cell":"eu-2","epoch":18446744073709551615,"updated_ms":1,"deleted":false})";
    store.put("cellmap-dom/acme.example", stored);
    CellRegistry registry(store.db(), "eu-1");
    const std::string refusal = "the stored binding of acme.example is at the largest epoch; nothing was written";
    auto bound = registry.bind_domain("acme.example", "eu-1");
    ASSERT_FALSE(bound);
    EXPECT_EQ(invalid_text(bound.error()), refusal);
    auto unbound = registry.unbind_domain("acme.example");
    ASSERT_FALSE(unbound);
    EXPECT_EQ(invalid_text(unbound.error()), refusal);
    EXPECT_EQ(store.get("cellmap-dom/acme.example"), stored);

    // One below the largest epoch, and with no updated_ms or deleted field, this value still
    // decodes, unlike the one with no epoch. The bind then lands exactly at UINT64_MAX.
    store.put("cellmap-dom/acme.example",
              R"({"tenant":"acme.example","cell":"eu-2","epoch":18446744073709551614})");
    auto last = registry.bind_domain("acme.example", "eu-1");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->epoch, 18446744073709551615u);
}

TEST(CellRegistry, BlankNamesAreRefusedAndNothingIsWritten) {
    testing::FreshStore store;
    CellRegistry registry(store.db(), "eu-1");
    struct Case {
        const char* what;
        std::expected<Binding, AdminError> result;
        const char* text;
    };
    const Case cases[] = {
        {"blank domain", registry.bind_domain(" \t", "eu-1"), "domain and cell must not be empty"},
        {"blank cell", registry.bind_domain("a.example", "\u3000 "), "domain and cell must not be empty"},
        {"unbind blank", registry.unbind_domain("\n"), "domain must not be empty"},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.result) << c.what;
        EXPECT_EQ(invalid_text(c.result.error()), c.text) << c.what;
    }
    // The window and reason here are valid, so the refusal is about the blank domain alone.
    auto pause = registry.pause_domain(" ", cells::now_ms() + 1000, "r");
    ASSERT_FALSE(pause);
    EXPECT_EQ(invalid_text(pause.error()), "domain must not be empty");
    // None of the four refused calls wrote anything.
    EXPECT_TRUE(store.dump().empty());
}

TEST(CellRegistry, PauseWindowAndReasonChecks) {
    testing::FreshStore store;
    CellRegistry registry(store.db(), "eu-1");
    const std::string expired = "the pause would already have expired; nothing was written";
    const std::string no_reason = "a pause must carry a reason; it will be the only explanation anyone finds in a log";
    const std::uint64_t now = cells::now_ms();
    struct Case {
        std::uint64_t until_ms;
        std::string reason;
        std::string refusal;
    };
    // now and 0 are not later than the clock, so both are refused as expired.
    const Case cases[] = {
        {now, "move", expired},
        {0, "move", expired},
        {now - 1, "   ", expired},  // the time checks come first
        {now + 300500, "move", "a write-pause may not exceed 300s (asked for 300s)"},
        {now + 900500, " ", "a write-pause may not exceed 300s (asked for 900s)"},
        {now + 60000, " \t ", no_reason},
    };
    for (const Case& c : cases) {
        auto pause = registry.pause_domain("a.example", c.until_ms, c.reason);
        ASSERT_FALSE(pause) << c.until_ms;
        EXPECT_EQ(invalid_text(pause.error()), c.refusal) << c.until_ms;
    }
    // UINT64_MAX is refused without overflowing. Its distance in seconds is about 1.8e16, hence
    // the leading digits 1844.
    auto far = registry.pause_domain("a.example", UINT64_MAX, "move");
    ASSERT_FALSE(far);
    EXPECT_TRUE(invalid_text(far.error()).starts_with("a write-pause may not exceed 300s (asked for 1844"));
    EXPECT_TRUE(store.dump().empty());

    // A pause exactly at the limit is accepted: by the time of the call the clock has moved on, so
    // the distance is at most 300000 ms.
    const std::uint64_t until = cells::now_ms() + 300000;
    // The domain is normalised and the reason trimmed to "tenant move" before both are stored.
    auto pause = registry.pause_domain(" A.Example ", until, "  tenant move \n");
    ASSERT_TRUE(pause) << pause.error().debug();
    EXPECT_EQ(pause->domain, "a.example");
    EXPECT_EQ(pause->until_ms, until);
    EXPECT_EQ(pause->reason, "tenant move");
    EXPECT_EQ(store.get("cellpause/a.example"), json::encode(*pause));
    EXPECT_EQ(ok(registry.domain_pause("a.EXAMPLE")), std::optional<PauseRecord>(*pause));
}

TEST(CellRegistry, ExpiredPausesReadAsAbsentUntilResumed) {
    testing::FreshStore store;
    CellRegistry registry(store.db(), "eu-1");
    const std::uint64_t now = cells::now_ms();
    const PauseRecord old{.domain = "old.example", .until_ms = now - 1, .set_at_ms = now - 5000, .reason = "r"};
    const PauseRecord live{.domain = "live.example", .until_ms = now + 60000, .set_at_ms = now, .reason = "r"};
    store.put("cellpause/old.example", json::encode(old));
    store.put("cellpause/live.example", json::encode(live));
    // "[]" does not decode as a pause record.
    store.put("cellpause/bad.example", "[]");
    // Expired and undecodable pauses both read as none, and only live is listed. The expired key
    // stays stored until it is resumed.
    EXPECT_EQ(ok(registry.domain_pause("old.example")), std::optional<PauseRecord>());
    EXPECT_EQ(ok(registry.domain_pause("bad.example")), std::optional<PauseRecord>());
    EXPECT_EQ(ok(registry.list_pauses()), std::vector<PauseRecord>{live});
    EXPECT_TRUE(store.get("cellpause/old.example"));

    // resume_domain normalises the name and deletes the key. Resuming a domain never paused also
    // succeeds, leaving two keys: live and bad.
    ASSERT_TRUE(registry.resume_domain(" OLD.example"));
    EXPECT_FALSE(store.get("cellpause/old.example"));
    ASSERT_TRUE(registry.resume_domain("never.example"));
    EXPECT_EQ(store.dump().size(), 2u);
}

TEST(CellRegistry, MapAgeFromTheSyncMarker) {
    // Encodes ms as 8 big-endian bytes, most significant first; map_age_ms reads the marker in
    // this form.
    auto be = [](std::uint64_t ms) {
        std::string bytes(8, '\0');
        for (int i = 7; i >= 0; --i, ms >>= 8) bytes[i] = static_cast<char>(ms & 0xff);
        return bytes;
    };
    testing::FreshStore store;
    CellRegistry registry(store.db(), "eu-1");
    EXPECT_EQ(ok(registry.map_age_ms()), std::optional<std::uint64_t>());
    // A 4-byte marker, shorter than 8 bytes, reads as never synchronised.
    store.put("cellmap-sync", "\0\0\0\x01"s);
    EXPECT_EQ(ok(registry.map_age_ms()), std::optional<std::uint64_t>());
    // Bytes after the first 8 are ignored. A marker 5000 ms old reads as at least 5000, with up to
    // a minute of slack for a slow run.
    store.put("cellmap-sync", be(cells::now_ms() - 5000) + "tail");
    auto age = registry.map_age_ms();
    ASSERT_TRUE(age && *age);
    EXPECT_GE(**age, 5000u);
    EXPECT_LT(**age, 65000u);
    // A marker ahead of the clock, here ten minutes or the largest value, reads as age 0, not as
    // an error or none.
    store.put("cellmap-sync", be(cells::now_ms() + 600000));
    EXPECT_EQ(ok(registry.map_age_ms()), std::optional<std::uint64_t>(0));
    store.put("cellmap-sync", be(UINT64_MAX));
    EXPECT_EQ(ok(registry.map_age_ms()), std::optional<std::uint64_t>(0));
}

TEST(CellRegistry, SaturatingArithmetic) {
    EXPECT_EQ(cells::minus_floor(5, 7), 0u);
    EXPECT_EQ(cells::minus_floor(7, 5), 2u);
    EXPECT_EQ(cells::plus_saturating(UINT64_MAX - 1, 5), UINT64_MAX);
    EXPECT_EQ(cells::plus_saturating(1, 2), 3u);
    // (UINT64_MAX/1000 + 1) * 1000 passes UINT64_MAX and saturates, while UINT64_MAX/1000 * 1000
    // fits exactly.
    EXPECT_EQ(cells::times_saturating(UINT64_MAX / 1000 + 1, 1000), UINT64_MAX);
    EXPECT_EQ(cells::times_saturating(UINT64_MAX / 1000, 1000), UINT64_MAX / 1000 * 1000);
    EXPECT_EQ(cells::times_saturating(0, 1000), 0u);
    // The ideographic space and the tab are trimmed, and ASCII letters are lower-cased. Ü is not
    // ASCII and stays upper-case.
    EXPECT_EQ(cells::normalize_domain("\u3000 MiXed.Ünicode.EXAMPLE\t"), "mixed.Ünicode.example");
}

}  // namespace
}  // namespace korvel::admin
