// Sieve commands, blocks and the entry point `parse`.
#include <array>

#include "sieve/lexer.h"
#include "sieve/parser.h"
#include "sieve/sieve.h"
#include "sieve/validate.h"
#include "text/quote.h"
#include "text/unicode.h"

namespace korvel::sieve {

namespace {

// Upper bound on a vacation reason, counted in bytes of the string as written, not in characters.
constexpr std::size_t kMaxReasonBytes = 8192;

// Room made at once for the commands of a script and of a block: most hold
// no more, so their list is allocated once rather than grown. Blocks are many
// in a large script, so theirs is kept small.
constexpr std::size_t kUsualScriptActions = 4;
constexpr std::size_t kUsualBlockActions = 2;

// The order here matches SetModifier's enumerators, because set_command casts a tag's index
// straight to its modifier; reordering either one breaks that.
constexpr std::array<std::string_view, 6> kSetModifiers = {
    "lower", "upper", "lowerfirst", "upperfirst", "quotewildcard", "length",
};

// Modifiers of one group exclude each other: lower/upper,
// lowerfirst/upperfirst, quotewildcard, length.
int modifier_group(SetModifier m) {
    // Example: :lower with :upperfirst is allowed because they are in groups 0 and 1, but :lower
    // with :upper is not, since both are in group 0.
    switch (m) {
        case SetModifier::Lower:
        case SetModifier::Upper:
            return 0;
        case SetModifier::LowerFirst:
        case SetModifier::UpperFirst:
            return 1;
        case SetModifier::QuoteWildcard:
            return 2;
        case SetModifier::Length:
            return 3;
    }
    // Reached only for a value outside the enumerators, and set_command never builds one from
    // kSetModifiers.
    return -1;
}

// Only checks the name; lower-casing it is left to the callers.
Result<void> check_variable_name(std::string_view name) {
    if (vars_name_ok(name)) return {};
    return std::unexpected(text::debug_quote(name) + " is not a valid variable name (RFC 5229 §3)");
}

bool actions_use_match_vars(const Action& a);

// Returns true as soon as one template refers to a match variable; an empty list gives false.
bool any_template_uses_match_var(const Templates& ts) {
    for (const vars::Template& t : ts) {
        if (t.uses_match_var()) return true;
    }
    return false;
}

// Depth is bounded by the parse (tests 64 deep), so recursion here is too.
bool test_uses_match_vars(const Test& t) {
    return std::visit(
        [](const auto& v) -> bool {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Test::Not>) {
                return test_uses_match_vars(*v.inner);
            } else if constexpr (std::is_same_v<V, Test::AnyOf> || std::is_same_v<V, Test::AllOf>) {
                for (const Test& sub : v.tests) {
                    if (test_uses_match_vars(sub)) return true;
                }
                return false;
            } else if constexpr (std::is_same_v<V, Test::String>) {
                // String is handled before the generic keys branch because its sources can hold
                // match references as well as its keys.
                return any_template_uses_match_var(v.sources) || any_template_uses_match_var(v.keys);
            } else if constexpr (requires { v.keys; }) {
                // Covers Header, Address, Envelope, Date, CurrentDate, Body and HasFlag through
                // their keys member. A new test kind that has keys is scanned with no change here.
                return any_template_uses_match_var(v.keys);
            } else {
                return false;  // true, false, exists, size
            }
        },
        t.v);
}

// Scans only fileinto's mailbox, redirect's address and set's value, plus, through if, the tests
// and nested blocks. A match reference anywhere else does not set uses_match_vars.
bool actions_use_match_vars(const Action& a) {
    return std::visit(
        [](const auto& v) -> bool {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Action::Fileinto>) {
                return v.mailbox.uses_match_var();
            } else if constexpr (std::is_same_v<V, Action::Redirect>) {
                return v.address.uses_match_var();
            } else if constexpr (std::is_same_v<V, Action::Set>) {
                return v.value.uses_match_var();
            } else if constexpr (std::is_same_v<V, Action::If>) {
                // Each branch's test is checked before its block, and the first hit stops the
                // walk.
                for (const auto& [test, actions] : v.branches) {
                    if (test_uses_match_vars(test)) return true;
                    for (const Action& inner : actions) {
                        if (actions_use_match_vars(inner)) return true;
                    }
                }
                for (const Action& inner : v.otherwise) {
                    if (actions_use_match_vars(inner)) return true;
                }
                return false;
            } else {
                return false;  // include and vacation hold no match references that count
            }
        },
        a.v);
}

}  // namespace

// Lexes the script into this thread's reused buffers, then parses top-level commands at depth 0
// until the tokens run out. It fails on the first bad command. The match-variable flag is worked
// out once, on the finished tree.
Result<Script> parse(std::string_view source) {
    // The tokens and the lexer's storage of this thread's parses, kept from
    // one script to the next so that lexing allocates nothing once they have
    // grown; given back after a script far larger than scripts are.
    constexpr std::size_t kKeptBytes = std::size_t{1} << 16;
    struct Buffers {
        std::vector<Tok> toks;
        std::string storage;
        void trim() {
            // Example: with more than 65536 bytes of token capacity, the vector is swapped with an
            // empty one. Only the swap frees the capacity; clear() would keep it.
            if (toks.capacity() * sizeof(Tok) > kKeptBytes) std::vector<Tok>().swap(toks);
            if (storage.capacity() > kKeptBytes) std::string().swap(storage);
        }
    };
    // thread_local gives each thread its own buffers, so parses running on separate threads do not
    // share them.
    thread_local Buffers buffers;
    // The guard trims the buffers on every exit, including each early error return below, so an
    // oversized script's capacity is released however parse returns.
    struct Trim {
        Buffers& b;
        ~Trim() { b.trim(); }
    } trim{buffers};

    // lex_into fills the kept vector and string in place, reusing whatever capacity earlier
    // scripts left.
    if (auto lexed = lex_into(source, buffers.toks, buffers.storage); !lexed) return fail(lexed);
    Parser p(buffers.toks);
    Script script;
    script.actions.reserve(kUsualScriptActions);
    while (!p.at_end()) {
        auto a = p.command(0);
        if (!a) return fail(a);
        script.actions.push_back(std::move(*a));
    }
    // Runs after the full parse, so one pass over the finished tree settles the flag. It stops at
    // the first action that uses a match variable.
    for (const Action& a : script.actions) {
        if (actions_use_match_vars(a)) {
            script.uses_match_vars = true;
            break;
        }
    }
    return script;
}

// Reads a braced command list and parses each command inside one level deeper than the block.
// require_command's depth check then rejects require inside any block. Running out of tokens
// before "}" gives "unterminated block".
Result<std::vector<Action>> Parser::block(unsigned depth) {
    if (auto r = expect(Tok::Kind::LBrace); !r) return fail(r);
    std::vector<Action> actions;
    actions.reserve(kUsualBlockActions);
    while (!at_end()) {
        // The closing brace is consumed before returning, so the caller's next token is the one
        // after it. An empty block "{}" yields an empty list.
        if (peek_is(Tok::Kind::RBrace)) {
            ++pos_;
            return actions;
        }
        auto a = command(depth + 1);
        if (!a) return fail(a);
        actions.push_back(std::move(*a));
    }
    return std::unexpected("unterminated block");
}

// When the next token is not :flags, this consumes nothing and returns an empty optional. When
// :flags is given it returns a present optional, so keep and fileinto can tell an absent :flags
// from a given one.
Result<std::optional<std::vector<std::string>>> Parser::flags_tag() {
    const Tok* t = peek();
    if (t == nullptr || !t->is_tag("flags")) return std::optional<std::vector<std::string>>{};
    ++pos_;
    if (auto r = require_capability("imap4flags", ":flags"); !r) return fail(r);
    auto list = string_list_tokens();
    if (!list) return fail(list);
    auto flags = split_flag_list(*list);
    if (!flags) return fail(flags);
    return std::optional{std::move(*flags)};
}

// Dispatches on the command's leading identifier. depth counts the enclosing levels and is only
// passed on, to require_command and if_command.
Result<Action> Parser::command(unsigned depth) {
    const Tok* t = next();
    if (t == nullptr || !t->is(Tok::Kind::Ident)) {
        return std::unexpected("expected command, got " + render_taken(t));
    }
    const std::string_view name = t->text;
    // require is dispatched before seen_non_require_ is set, so a run of require commands at the
    // start of a script stays allowed.
    if (name == "require") return require_command(depth);
    seen_non_require_ = true;

    // Commands that take nothing but their semicolon.
    const auto bare = [&](Action a) -> Result<Action> {
        if (auto r = expect(Tok::Kind::Semi); !r) return fail(r);
        return a;
    };
    if (name == "stop") return bare(Action{Action::Stop{}});
    if (name == "discard") return bare(Action{Action::Discard{}});
    if (name == "keep") {
        auto flags = flags_tag();
        if (!flags) return fail(flags);
        return bare(Action{Action::Keep{std::move(*flags)}});
    }
    if (name == "fileinto") return fileinto_command();
    if (name == "redirect") return redirect_command();
    if (name == "setflag") return flags_command(FlagOp::SetFlag, name);
    if (name == "addflag") return flags_command(FlagOp::AddFlag, name);
    if (name == "removeflag") return flags_command(FlagOp::RemoveFlag, name);
    if (name == "set") return set_command();
    if (name == "vacation") return vacation_command();
    if (name == "include") return include_command();
    if (name == "return") {
        if (auto r = require_capability("include", "return"); !r) return fail(r);
        return bare(Action{Action::Return{}});
    }
    if (name == "global") return global_command();
    if (name == "if") return if_command(depth);
    // if_command consumes elsif and else itself, so reaching them here means no if came directly
    // before.
    if (name == "elsif" || name == "else") {
        return std::unexpected(std::string(name) + " without a matching if (RFC 5228 §3.1)");
    }
    return std::unexpected(std::string("unknown command: ").append(name));
}

// Looks up each listed name in kCapabilities, and its index becomes a bit of required_. Example:
// the third entry sets bit 2. A name listed twice just sets the same bit again.
Result<Action> Parser::require_command(unsigned depth) {
    if (depth != 0) return std::unexpected("require is only allowed at the top level");
    if (seen_non_require_) {
        return std::unexpected("require must appear before any other command (RFC 5228 §3.2)");
    }
    auto names = string_list_tokens();
    if (!names) return fail(names);
    for (const Tok& t : *names) {
        // Tokens in the list that are not strings are skipped rather than rejected.
        if (!t.is(Tok::Kind::Str)) continue;
        std::size_t i = 0;
        while (i < std::size(kCapabilities) && kCapabilities[i] != t.text) ++i;
        if (i == std::size(kCapabilities)) {
            return std::unexpected(std::string("unsupported capability: ").append(t.text));
        }
        required_ |= 1u << i;
    }
    if (auto r = expect(Tok::Kind::Semi); !r) return fail(r);
    return Action{Action::Require{}};
}

// Checks only a template that parses to plain literal text, since only then is its value known at
// parse time. A template with variable references is accepted here unchecked.
Result<vars::Template> Parser::checked_template(std::string_view message, Result<void> (*check)(std::string_view)) {
    auto text = string_view_arg(message);
    if (!text) return fail(text);
    vars::Template tmpl = vars::Template::parse(*text);
    if (tmpl.is_literal()) {
        if (auto r = check(*tmpl.literal); !r) return fail(r);
    }
    return tmpl;
}

// fileinto [:flags <list>] <mailbox>
Result<Action> Parser::fileinto_command() {
    // The order of these steps fixes the syntax: :flags may appear only before the mailbox.
    if (auto r = require_capability("fileinto", "fileinto"); !r) return fail(r);
    auto flags = flags_tag();
    if (!flags) return fail(flags);
    auto mailbox = checked_template("fileinto needs a mailbox, got ", validate_mailbox);
    if (!mailbox) return fail(mailbox);
    if (auto r = expect(Tok::Kind::Semi); !r) return fail(r);
    return Action{Action::Fileinto{std::move(*mailbox), std::move(*flags)}};
}

Result<Action> Parser::redirect_command() {
    auto address = checked_template("redirect needs an address, got ", validate_redirect_address);
    if (!address) return fail(address);
    if (auto r = expect(Tok::Kind::Semi); !r) return fail(r);
    return Action{Action::Redirect{std::move(*address)}};
}

Result<Action> Parser::flags_command(FlagOp op, std::string_view name) {
    if (auto r = require_capability("imap4flags", name); !r) return fail(r);
    auto list = string_list_tokens();
    if (!list) return fail(list);
    auto flags = split_flag_list(*list);
    if (!flags) return fail(flags);
    if (auto r = expect(Tok::Kind::Semi); !r) return fail(r);
    return Action{Action::Flags{op, std::move(*flags)}};
}

// set [modifiers] <name> <value>
Result<Action> Parser::set_command() {
    if (auto r = require_capability("variables", "set"); !r) return fail(r);
    std::vector<SetModifier> modifiers;
    // Tags are read as modifiers for as long as they follow. An unknown tag, or a second modifier
    // from the same group, fails at that tag.
    while (peek_is(Tok::Kind::Tag)) {
        const std::string_view tag = peek()->text;
        std::size_t i = 0;
        while (i < kSetModifiers.size() && kSetModifiers[i] != tag) ++i;
        if (i == kSetModifiers.size()) return std::unexpected(std::string("unknown set modifier :").append(tag));
        // Example: :upperfirst sits at index 3 of kSetModifiers and becomes
        // SetModifier::UpperFirst.
        const auto m = static_cast<SetModifier>(i);
        for (SetModifier seen : modifiers) {
            // Example: ":lower :upper" fails at :upper because both are in group 0, and ":lower
            // :lower" fails the same way as a duplicate.
            if (modifier_group(seen) == modifier_group(m)) {
                return std::unexpected(std::string("conflicting or duplicate set modifier :").append(tag));
            }
        }
        modifiers.push_back(m);
        ++pos_;
    }
    auto name = string_view_arg("set needs a variable name, got ");
    if (!name) return fail(name);
    if (auto r = check_variable_name(*name); !r) return fail(r);
    auto value = string_view_arg("set needs a value, got ");
    if (!value) return fail(value);
    if (auto r = expect(Tok::Kind::Semi); !r) return fail(r);
    // The name is validated as written and stored lower-cased, so "Foo" and "foo" end up as the
    // same stored name. The value is parsed into a template but not checked.
    return Action{Action::Set{text::lower_ascii(*name), vars::Template::parse(*value), std::move(modifiers)}};
}

// vacation [:days n] [:subject s] [:from a] [:addresses list] <reason>
Result<Action> Parser::vacation_command() {
    if (auto r = require_capability("vacation", "vacation"); !r) return fail(r);
    Vacation v;
    // Tags may come in any order until the first string, which is the reason and ends the loop. A
    // repeated :days, :subject or :from keeps its last value, while a repeated :addresses appends
    // to the list.
    for (;;) {
        const Tok* t = next();
        if (t != nullptr && t->is(Tok::Kind::Str)) {
            v.reason = t->text;
            break;
        }
        if (t == nullptr || !t->is(Tok::Kind::Tag)) {
            return std::unexpected("vacation needs a reason string, got " + render_taken(t));
        }
        const std::string_view tag = t->text;
        if (tag == "days") {
            const Tok* n = next();
            if (n == nullptr || !n->is(Tok::Kind::Num)) {
                return std::unexpected(":days needs a number, got " + render_taken(n));
            }
            // An out-of-range count becomes 1: ":days 0" gives 1, and so does any count above
            // 4294967295. A count in range is kept as is.
            v.days = n->num >= 1 && n->num <= 0xFFFFFFFFu ? static_cast<std::uint32_t>(n->num) : 1;
        } else if (tag == "subject") {
            auto s = string_arg(":subject needs a string, got ");
            if (!s) return fail(s);
            v.subject = std::move(*s);
        } else if (tag == "from") {
            auto s = string_arg(":from needs an address, got ");
            if (!s) return fail(s);
            // :from and every :addresses entry must pass the same check as a redirect target.
            if (auto r = validate_redirect_address(*s); !r) return fail(r);
            v.from = std::move(*s);
        } else if (tag == "addresses") {
            auto list = string_list();
            if (!list) return fail(list);
            for (std::string& a : *list) {
                if (auto r = validate_redirect_address(a); !r) return fail(r);
                v.addresses.push_back(std::move(a));
            }
        } else {
            return std::unexpected(std::string(":").append(tag) +
                                   " is not supported on vacation (supported: :days :subject :from "
                                   ":addresses)");
        }
    }
    // A reason that trims to nothing is rejected. The byte limit below is measured on the
    // untrimmed text.
    if (text::trim(v.reason).empty()) return std::unexpected("vacation needs a non-empty reason");
    if (v.reason.size() > kMaxReasonBytes) {
        return std::unexpected("vacation reason is longer than " + std::to_string(kMaxReasonBytes) + " bytes");
    }
    if (auto r = expect(Tok::Kind::Semi); !r) return fail(r);
    return Action{std::move(v)};
}

// include [:personal / :global] [:once] [:optional] <name>
Result<Action> Parser::include_command() {
    if (auto r = require_capability("include", "include"); !r) return fail(r);
    Action::Include inc;
    // :personal and :global overwrite each other, so the last one given decides; :once and
    // :optional can only ever be switched on.
    while (peek_is(Tok::Kind::Tag)) {
        const std::string_view tag = peek()->text;
        if (tag == "personal") {
            inc.global = false;
        } else if (tag == "global") {
            inc.global = true;
        } else if (tag == "once") {
            inc.once = true;
        } else if (tag == "optional") {
            inc.optional = true;
        } else {
            return std::unexpected(std::string("unknown include tag :").append(tag));
        }
        ++pos_;
    }
    // The script name is read after all the tags and is checked only when it is literal text.
    auto name = checked_template("include needs a script name, got ", validate_script_name);
    if (!name) return fail(name);
    inc.name = std::move(*name);
    if (auto r = expect(Tok::Kind::Semi); !r) return fail(r);
    return Action{std::move(inc)};
}

// global <names>: needs "include" only, not "variables".
Result<Action> Parser::global_command() {
    if (auto r = require_capability("include", "global"); !r) return fail(r);
    auto names = string_list();
    if (!names) return fail(names);
    for (std::string& n : *names) {
        if (auto r = check_variable_name(n); !r) return fail(r);
        // Each name is checked as written, then stored lower-cased like set's names, so "global
        // Foo" and "set foo" refer to the same stored name.
        n = text::lower_ascii(n);
    }
    if (auto r = expect(Tok::Kind::Semi); !r) return fail(r);
    return Action{Action::Global{std::move(*names)}};
}

// if <test> <block> [elsif <test> <block>]* [else <block>]
Result<Action> Parser::if_command(unsigned depth) {
    // Builds a single If action from the if and any elsif or else that directly follows it. Each
    // test and block is parsed at depth+1.
    Action::If branch_set;
    // The first round reads the if's test and block straight away; each later round first looks at
    // the next identifier.
    for (bool first = true;; first = false) {
        if (!first) {
            const Tok* t = peek();
            // Anything other than elsif or else ends the chain without being consumed and is left
            // for the caller as its next command.
            if (t == nullptr || !t->is(Tok::Kind::Ident)) break;
            if (t->text == "else") {
                ++pos_;
                auto otherwise = block(depth + 1);
                if (!otherwise) return fail(otherwise);
                branch_set.otherwise = std::move(*otherwise);
                // else ends the chain. An elsif written after it is parsed as a new command and
                // fails as an elsif without a matching if.
                break;
            }
            if (t->text != "elsif") break;
            ++pos_;
        }
        auto cond = test(depth + 1);
        if (!cond) return fail(cond);
        auto actions = block(depth + 1);
        if (!actions) return fail(actions);
        branch_set.branches.emplace_back(std::move(*cond), std::move(*actions));
    }
    return Action{std::move(branch_set)};
}

}  // namespace korvel::sieve
