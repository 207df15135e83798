#include "tools/invite/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "text/quote.h"
#include "text/unicode.h"

namespace korvel_invite {
namespace {

using korvel::admin::InviteRecord;

const std::string kHeader = "ID       DOMAIN                        USES  STATE           NOTE\n";

// A stored text as a cell by the rule: its terminal_safe rendering, padded to
// `width` characters.
std::string padded(const std::string& stored, std::size_t width) {
    std::string shown = korvel::text::terminal_safe(stored);
    const std::size_t chars = korvel::text::scalar_count(shown);
    if (chars < width) shown.append(width - chars, ' ');
    return shown;
}

TEST(ListReport, EveryTextIsShownSafeAndPaddedByCharacters) {
    // Texts are checked several bytes at a time: a byte that must be escaped,
    // or a character wider than a byte, counts wherever it stands.
    const std::vector<std::string> puts = {"a",  "\\",   "\x7f", "\x1f", " ",    "~",   "\t",
                                           "\n", "\xc3\xa9", "\x80", "\xff", "\xe2\x80\xae"};
    std::vector<InviteRecord> invites;
    std::string expected = kHeader;
    for (const std::string& put : puts) {
        for (std::size_t at = 0; at <= 17; ++at) {
            const std::string base(17, 'x');
            const std::string text = base.substr(0, at) + put + base.substr(at);
            for (int field = 0; field < 3; ++field) {
                InviteRecord r;
                r.id = field == 0 ? text.substr(0, at + put.size()) : "id";
                r.domain = field == 1 ? text : "d.example";
                r.note = field == 2 ? text : "n";
                r.max_uses = 2;
                r.used = 1;
                expected += padded(r.id, 8) + " " + padded(r.domain, 26) + "   1/2    usable          " +
                            korvel::text::terminal_safe(r.note) + "\n";
                invites.push_back(r);
            }
        }
    }
    EXPECT_EQ(list_report(invites, 0), expected);
}

TEST(ListReport, WrittenInPiecesOfWholeLines) {
    std::vector<InviteRecord> invites(3000);
    for (std::size_t i = 0; i < invites.size(); ++i) {
        invites[i].id = std::to_string(100000 + i);
        invites[i].domain = "d" + std::to_string(i) + ".example";
        invites[i].max_uses = static_cast<std::uint32_t>(i);
        invites[i].note = std::string(i % 50, 'n');
    }
    std::vector<std::string> pieces;
    write_list_report(invites, 0, [&](std::string_view piece) { pieces.emplace_back(piece); });
    ASSERT_GT(pieces.size(), 2u);
    std::string joined;
    for (const std::string& piece : pieces) {
        EXPECT_EQ(piece.back(), '\n');
        joined += piece;
    }
    EXPECT_EQ(joined, list_report(invites, 0));
    EXPECT_EQ(joined.substr(0, kHeader.size()), kHeader);
    EXPECT_EQ(std::count(joined.begin(), joined.end(), '\n'), 3001);

    pieces.clear();
    write_list_report({}, 0, [&](std::string_view piece) { pieces.emplace_back(piece); });
    EXPECT_EQ(pieces, std::vector<std::string>{"no invites\n" + kHeader});
}

}  // namespace
}  // namespace korvel_invite
