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

/// varo's own options (--json, --card, --no-wait, --version), which hold at
/// every level, and the footer of its help; --card's value goes to card_address.
void add_global_options(CLI::App &app, const std::string &version_text, std::string &card_address);

/// Adds `help [COMMAND...]`; its action prints that command's help.
void add_help_command(CLI::App &app, class Dispatch &dispatch);

/// What a shell offers for the last of words, the words after "varo" (the
/// last one the word being completed, maybe empty), read from app's own
/// definitions: the commands, the options of the command reached and of the
/// levels above it (varo's own options hold everywhere), the values an
/// option or argument takes. One a line, "word\tdescription" where there is
/// one; "@files" or "@directories" alone when the shell should offer names
/// from the file system. `varo --complete WORDS...` prints them for the
/// completion scripts of bash, zsh and fish.
std::vector<std::string> completions(const CLI::App &app, const std::vector<std::string> &words);

/// The first argument that makes varo print completions instead of running.
inline constexpr const char *complete_flag = "--complete";

/// What Ctrl-C does, as --help and varo(1) say it.
extern const char *const interrupt_text;

} // namespace cli
