// The suite's option scanner.
//
// Options are found anywhere on the command line by exact match (no
// abbreviations, no "--name=value"); only the first occurrence counts; an
// option's value is the next argument, whatever it is; an option given as the
// last argument counts as absent; every other argument is ignored.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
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

// True when `arg` asks for a dry run. The argument is read without its
// format characters (zero width space, joiners, byte order mark, soft
// hyphen...), wherever they stand, and without the white space at its ends
// (U+00A0 and U+202F among it); a dash is any dash punctuation character
// (hyphen-minus, U+2010 hyphen, en and em dash, U+FF0D...) or the minus sign
// U+2212, wherever it stands. It asks when, so read, it begins with one or
// more dashes and either
//   - what follows them, up to any "=", reads "dryrun" or "n" once every
//     dash and "_" in it is dropped and ASCII letter case ignored:
//     "--dry-run", "--dryrun", "--dry_run", "-dry-run", "--DRY-RUN",
//     "--dry-run=1", "−−dry−run" as a typeset page shows it, "-n", "--n",
//     "-N";
//   - or it is a single dash and a group of ASCII letters and digits that
//     holds "n" or "N", up to any "=": "-nv", "-vn", "-n1", "-nv=1".
// An operator who typed any of these meant a dry run, whatever the spelling.
// A word without a dash ("dryrun", "n") asks for nothing. Bytes that are
// not UTF-8 are no dash, letter or space: before an "=" they make the
// argument ask for nothing; after it, they are as welcome as anything else.
bool asks_for_dry_run(std::string_view arg);

// The first argument that asks for a dry run (asks_for_dry_run), wherever it
// stands, also as another option's value, or nullopt when none does.
std::optional<std::string> dry_run_asked(const Options& args);

// For a command that writes and has no dry run: the refusal of one asked for
// (dry_run_asked; the argument is named as terminal_safe shows it), one
// line, or nullopt when none is asked for. The caller prints it on standard
// error and ends with status 2 before anything else is checked or opened: an
// operator who asked for a dry run is never shown a write.
std::optional<std::string> dry_run_refusal(const Options& args, std::string_view program, std::string_view subcommand);

}  // namespace korvel::text
