// The suite's option scanner.
//
// A command that only reads finds its options anywhere on the command line by
// exact match (no abbreviations, no "--name=value"); only the first
// occurrence counts; an option's value is the next argument, whatever it is;
// an option given as the last argument counts as absent; every other
// argument is ignored. A command that writes reads its command line once,
// front to back, and refuses it unless it reads one way (writer_line_fault):
// then the same look-ups give what that reading gives.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::text {

class Options {
public:
    // `args` are the arguments after the program name.
    explicit Options(std::vector<std::string> args) : args_(std::move(args)) {}

    // The value of the first occurrence of `name`, or nullopt.
    std::optional<std::string> value(std::string_view name) const;

    // True when some argument equals `name`.
    bool flag(std::string_view name) const;

    // The first argument (a subcommand word), or nullopt when there is none.
    std::optional<std::string> first() const;

    // True when every argument is well-formed UTF-8.
    bool all_utf8() const;

    // True when every argument equals one of `flags` exactly (each any number
    // of times, in any order; none at all counts too): for a program that
    // refuses every other argument.
    bool only(std::initializer_list<std::string_view> flags) const;

    const std::vector<std::string>& args() const { return args_; }

private:
    std::vector<std::string> args_;
};

// A whole number as every program reads one (option values and environment
// settings): an optional single "+", then one or more ASCII digits and nothing
// else, at most 2^64 - 1. Leading zeros are fine; blanks are not (callers trim
// where a setting allows them).
std::optional<std::uint64_t> parse_whole_number(std::string_view text);

// True when `arg` asks for a dry run. The argument is read up to its first
// "=" (what follows is never looked at), by Unicode's data through ICU:
//   - every character that does not show is dropped, wherever it stands
//     (is_invisible: format characters, variation selectors, Hangul
//     fillers...);
//   - compatibility forms read as what they stand for (NFKC: fullwidth
//     "－ｎ", superscript and subscript minus), and an "=" so read ends the
//     name too;
//   - white space at the ends is dropped, then quotation marks and brackets
//     around it and ".", ",", ";", ":" behind it, as a document leaves them
//     ("“--dry-run”", "`-n`", "(--dry-run).");
//   - a dash is any character whose UTS #39 skeleton (Unicode's
//     confusables) is that of a dash punctuation character or of the minus
//     sign: "—", "−", "➖", "˗", "⁃", "─", the long-vowel mark "ー"...; a
//     letter is compared by the skeleton of its case folding (Armenian "ո"
//     reads "n", "M" and "m" read "rn").
// So read, it asks when it begins with a dash and what follows, without its
// dashes and "_",
//   - without its white space too, is "dryrun" or a prefix of it from "dry"
//     on ("--dry-run", "--dry_run", "-dry-run", "--DRY-RUN", "--dry run",
//     "--dry"), or a word other tools take for a dry run: "simulate",
//     "noact", "justprint", "recon", "check", "noop", "whatif";
//   - or is "n" ("-n", "--n"; "- n" is a value);
//   - or it is one dash and a group of letters and digits, one of them "n":
//     "-nv", "-vn", "-n1", another option's value "-north" too.
// A word without a dash ("dry-run", "n") and every other dash word
// ("--verbose", "--drywall", "--checksum", "-v", "--note=dry") ask for
// nothing. Bytes that are not UTF-8 before the "=" are no dash, letter or
// space: they make the argument ask for nothing.
bool asks_for_dry_run(std::string_view arg);

// The first argument that asks for a dry run (asks_for_dry_run), wherever it
// stands, also as another option's value, or nullopt when none does.
std::optional<std::string> dry_run_asked(const Options& args);

// For a command that writes and has no dry run: the refusal of one asked for
// (dry_run_asked; the argument is named as terminal_safe shows it), one
// line, or nullopt when none is asked for. The command is named as
// `program`, then `subcommand` unless it is empty (a program without
// subcommands). The caller prints it on standard error and ends with status
// 2 before anything else is checked or opened: an operator who asked for a
// dry run is never shown a write.
std::optional<std::string> dry_run_refusal(const Options& args, std::string_view program,
                                           std::string_view subcommand = {});

// The options of a program, each by its exact name: those that take the
// next argument as their value, and those that stand alone.
struct OptionNames {
    std::span<const std::string_view> with_value;
    std::span<const std::string_view> alone;
};

// How a command that writes finds its command line not reading one way.
struct LineFault {
    enum class Kind {
        NotTaken,       // neither the subcommand, an option of the program nor an option's value
        NoValue,        // an option that takes a value, given as the last argument
        ValueIsOption,  // the argument after an option that takes a value is itself an option
        GivenTwice,     // an option that takes a value, given again
    };
    Kind kind;
    std::string argument;     // the argument at fault, as given
    std::string option = {};  // ValueIsOption: the option it stands after

    bool operator==(const LineFault&) const = default;
};

// Reads the command line of a command that writes, once, front to back, as
// getopt does: the first argument is its subcommand (when `has_subcommand`);
// then each argument is an option of its program (`options`: those of the
// program's other commands too, since a caller may pass one set of options
// to every command) or the value the option before it takes. An option that
// takes a value takes the next argument, which must be there and must not be
// an option of the program (a value is never also an option: "--cell
// --capacity 5" names no cell), and is given once, whatever its values; an
// option that stands alone may repeat. A value that begins with a dash and is
// no option of the program is a value like any other ("- new hires").
// Returns the first fault in that reading, or nullopt when the line reads one
// way; then every option of the program stands only where an option is read
// and one that takes a value stands at most once, so Options::value and flag
// give the reading's values.
std::optional<LineFault> writer_line_fault(const Options& args, bool has_subcommand, const OptionNames& options);

// The refusal of a command line that does not read one way
// (writer_line_fault), one line naming the argument at fault debug-quoted,
// or nullopt when it reads one way. `command` names the command as the
// operator gave it ("korvel-cell-ops put"):
//   "<command> does not take "<argument>"; nothing was written."
//   "<command> needs a value after "<option>"; nothing was written."
//   "<command> needs a value after "<option>", not the option "<argument>"; nothing was written."
//   "<command> takes "<option>" once; nothing was written."
// The caller prints it on standard error, then its usage text, and ends with
// status 2 before the store is opened; a request for a dry run is refused
// before it (dry_run_refusal), with its own line.
std::optional<std::string> writer_line_refusal(const Options& args, std::string_view command, bool has_subcommand,
                                               const OptionNames& options);

}  // namespace korvel::text
