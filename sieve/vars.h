// Variable templates: the strings of a script that may refer to variables,
// `${name}` and the match variables `${0}` to `${9}`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvel::sieve {

namespace vars {

// One piece of a template.
struct Part {
    struct Literal {
        std::string text;
        bool operator==(const Literal&) const = default;
    };
    struct Var {
        std::string name;  // ASCII-lowercased, dots included
        bool operator==(const Var&) const = default;
    };
    struct Match {
        std::uint8_t digit;  // 0 to 9
        bool operator==(const Match&) const = default;
    };

    std::variant<Literal, Var, Match> v;
    bool operator==(const Part&) const = default;
};

// A string cut into literal text and references. Two Literal parts never
// follow each other. `literal` holds the whole string exactly when the string
// has no valid reference; then `parts` is that one Literal.
struct Template {
    std::vector<Part> parts;
    std::optional<std::string> literal;

    // The template of a string. Never fails: whatever is not a valid
    // reference stays literal text. References are recognised whether or not
    // the script requires "variables".
    static Template parse(std::string_view text);

    // The template of a plain text: one Literal part (empty for the empty
    // text) and `literal` set.
    static Template make_literal(std::string text);

    bool is_literal() const { return literal.has_value(); }

    // True when some part is a match-variable reference.
    bool uses_match_var() const;
};

}  // namespace vars

// A variable name: one or more dot-separated pieces, each an ASCII letter or
// underscore followed by ASCII letters, digits and underscores.
bool vars_name_ok(std::string_view text);

}  // namespace korvel::sieve
