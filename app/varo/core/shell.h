// What a shell user expects of varo's command line: `varo help [COMMAND]`,
// the nearest command suggested for a mistyped one, the tool's own wording
// for the parser's errors, and value names in help.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace cli {

/// Edit distance between two words (insertions, deletions, substitutions).
std::size_t edit_distance(const std::string &a, const std::string &b);
/// The candidate nearest to word, or "" when none is near enough to be meant.
std::string nearest(const std::string &word, const std::vector<std::string> &candidates);

/// Walks the command words of argv before parsing; ends the command with a
/// usage error naming the first word that is no command where a command is
/// expected, and the nearest one. Returns the deepest command reached.
const CLI::App &check_command_words(const CLI::App &app, const std::vector<std::string> &args);

/// The full name of a command ("varo channels add").
std::string command_path(const CLI::App &command);

/// A parser's error in varo's words, for the command it concerns.
std::string parse_error_text(const CLI::ParseError &error, const CLI::App &command);

/// Gives every option that takes a value a value name (MHZ, PID, FILE, SECONDS...)
/// instead of the parser's TEXT or UINT, in every subcommand.
void name_values(CLI::App &app);

/// Adds `help [COMMAND...]`; its action prints that command's help.
void add_help_command(CLI::App &app, class Dispatch &dispatch);

/// What Ctrl-C does, as --help and varo(1) say it.
extern const char *const interrupt_text;

} // namespace cli
