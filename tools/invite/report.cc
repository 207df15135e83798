#include "tools/invite/report.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "text/quote.h"
#include "text/unicode.h"

namespace korvel_invite {

using korvel::admin::InviteRecord;

namespace {

enum class Align { Left, Right };

// `value` (valid UTF-8, as every text of a record that was read) padded with
// spaces to at least `width` characters.
void cell(std::string& out, std::string_view value, std::size_t width, Align align) {
    const std::size_t chars = korvel::text::scalar_count(value);
    const std::size_t pad = chars < width ? width - chars : 0;
    if (align == Align::Right) out.append(pad, ' ');
    out += value;
    if (align == Align::Left) out.append(pad, ' ');
}

// A stored text as it stands in a row of the table or a line of the report:
// every character a report never shows raw and the backslash shown escaped
// (text::terminal_safe), so that no stored text can break a row in two, reach
// the terminal as a control sequence or pass for another. A text that needs
// no escape stands as it is, without a copy; the others are written into
// `escaped`.
std::string_view row_text(std::string_view stored, std::string& escaped) {
    return korvel::text::terminal_safe(stored, escaped);
}

// Whether `text` is printable ASCII without a backslash or a blank at either
// end: such a text stands in a row as it is (terminal_safe leaves it
// unchanged), one column a byte.
bool plain_ascii(std::string_view text) {
    if (!text.empty() && (text.front() == ' ' || text.back() == ' ')) return false;
    // Eight bytes at a time: a byte below 0x20, from 0x7F on, or a backslash
    // sets the high bit of its lane.
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHigh = 0x8080808080808080;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        const std::uint64_t backslash = w ^ (kOnes * '\\');
        const std::uint64_t low = (w - kOnes * 0x20) & ~w;      // below 0x20
        const std::uint64_t high = w + kOnes * 0x01;             // 0x7F and above carry into the high bit
        if (((low | ((backslash - kOnes) & ~backslash) | high | w) & kHigh) != 0) return false;
    }
    for (; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b >= 0x7F || b == '\\') return false;
    }
    return true;
}

// `value`, ASCII, padded with spaces to at least `width` columns.
void ascii_cell(std::string& out, std::string_view value, std::size_t width, Align align) {
    const std::size_t pad = value.size() < width ? width - value.size() : 0;
    if (align == Align::Right) out.append(pad, ' ');
    out += value;
    if (align == Align::Left) out.append(pad, ' ');
}

// A stored text as a left-aligned cell of at least `width` columns, or, for
// width 0, as it stands (row_text).
void text_cell(std::string& out, std::string_view stored, std::size_t width, std::string& escaped) {
    if (plain_ascii(stored)) {
        ascii_cell(out, stored, width, Align::Left);
    } else if (width == 0) {
        out += row_text(stored, escaped);
    } else {
        cell(out, row_text(stored, escaped), width, Align::Left);
    }
}

// An unsigned count in decimal, without a string of its own.
struct Decimal {
    char digits[20];
    std::size_t size = 0;
    std::string_view view() const { return {digits, size}; }
};
Decimal decimal(std::uint32_t n) {
    Decimal d;
    d.size = static_cast<std::size_t>(std::to_chars(d.digits, d.digits + sizeof d.digits, n).ptr - d.digits);
    return d;
}

std::string expiry_text(const InviteRecord& invite, std::int64_t now) {
    if (!invite.expires_at) return "never";
    const std::string in_days = "in " + std::to_string((*invite.expires_at - now) / 86400) + " days";
    return in_days + " (unix " + std::to_string(*invite.expires_at) + ")";
}

}  // namespace

std::string_view state_word(const InviteRecord& invite, std::int64_t now) {
    if (invite.used >= invite.max_uses) return "all uses spent";
    if (invite.expires_at && now >= *invite.expires_at) return "expired";
    return "usable";
}

std::string created_report(std::string_view code, const InviteRecord& stored, std::int64_t now) {
    const std::string id = korvel::admin::invite::invite_id(korvel::admin::invite::code_hash(code));
    std::string out;
    out += "invite code: " + std::string(code) + "\n";
    out += "  id        : " + id + "  (use this to revoke it later)\n";
    out += "  domain    : " + korvel::text::terminal_safe(stored.domain) + "\n";
    out += "  tenant    : " + korvel::text::terminal_safe(stored.tenant_id) + "\n";
    out += "  uses      : " + std::to_string(stored.max_uses) + "\n";
    out += "  expires   : " + expiry_text(stored, now) + "\n";
    out += "  quota     : " + std::to_string(stored.quota_bytes / 1048576) + " MiB\n";
    out += "\n";
    out += "Write it down now \u2014 only its hash is stored, so this\n";
    out += "is the only time it can be shown.\n";
    return out;
}

std::string list_report(const std::vector<InviteRecord>& invites, std::int64_t now) {
    std::string out;
    write_list_report(invites, now, [&](std::string_view piece) { out += piece; });
    return out;
}

void write_list_report(const std::vector<InviteRecord>& invites, std::int64_t now,
                       const std::function<void(std::string_view)>& write) {
    // Lines are gathered up to a piece of about kPiece bytes, then handed on.
    constexpr std::size_t kPiece = 64 * 1024;
    std::string out;
    out.reserve(kPiece + 256);
    if (invites.empty()) out += "no invites\n";
    cell(out, "ID", 8, Align::Left);
    out += ' ';
    cell(out, "DOMAIN", 26, Align::Left);
    out += ' ';
    cell(out, "USES", 7, Align::Right);
    out += "  ";
    cell(out, "STATE", 15, Align::Left);
    out += " NOTE\n";
    std::string escaped;
    for (const InviteRecord& invite : invites) {
        text_cell(out, invite.id, 8, escaped);
        out += ' ';
        text_cell(out, invite.domain, 26, escaped);
        out += ' ';
        ascii_cell(out, decimal(invite.used).view(), 3, Align::Right);
        out += '/';
        ascii_cell(out, decimal(invite.max_uses).view(), 3, Align::Left);
        out += "  ";
        ascii_cell(out, state_word(invite, now), 15, Align::Left);
        out += ' ';
        text_cell(out, invite.note, 0, escaped);
        out += '\n';
        if (out.size() >= kPiece) {
            write(out);
            out.clear();
        }
    }
    write(out);
}

std::string show_report(const InviteRecord& invite, std::int64_t now) {
    return invite.debug() + "\nstate: " + std::string(state_word(invite, now)) + "\n";
}

}  // namespace korvel_invite
