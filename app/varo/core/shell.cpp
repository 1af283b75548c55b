// varo help, the nearest command for a mistyped word, the parser's errors in
// varo's own words, and value names in help.
#include "core/shell.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <utility>

#include "core/common.h"
#include "core/registration.h"
#include "scan/lnb.h"

namespace cli {
namespace {

// With a filter CLI11 goes through the declared subcommands; without one it gives only those met
// in a parse. The filter that accepts everything is therefore needed, since the walks here may run
// before any parse.
std::vector<const CLI::App *> commands_of(const CLI::App &app) {
    return app.get_subcommands([](const CLI::App *) { return true; });
}

// Keeps the order of declaration, which is also the order that decides a tie in nearest.
std::vector<std::string> names_of(const CLI::App &app) {
    std::vector<std::string> names;
    for (const CLI::App *sub : commands_of(app)) names.push_back(sub->get_name());
    return names;
}

// The separator is left out while the text is still empty, so {"a", "b"} with ", " gives "a, b"
// and an empty list gives "".
std::string joined(const std::vector<std::string> &words, const std::string &between) {
    std::string text;
    for (const auto &w : words) text += (text.empty() ? "" : between) + w;
    return text;
}

// check_name also accepts a command's aliases and follows its case settings, so a word can match
// where comparing with get_name would not. Gives null when no command at this level matches.
const CLI::App *command_named(const CLI::App &app, const std::string &word) {
    for (const CLI::App *sub : commands_of(app))
        if (sub->check_name(word)) return sub;
    return nullptr;
}

// The command below at that the word names, or a usage error naming the word and the nearest command.
const CLI::App &next_command(const CLI::App &at, const std::string &word) {
    // usage_error ends the command, so the function has no return after it; it must never come
    // back here.
    if (const CLI::App *sub = command_named(at, word)) return *sub;
    // The path without the program's own name: at "varo channels" this gives "channels ", so the
    // message can read "channels shwo". At the root there is no parent and the prefix stays empty.
    const std::string parent = at.get_parent() ? command_path(at).substr(command_path(at).find(' ') + 1) + " " : "";
    const std::string near = nearest(word, names_of(at));
    usage_error("unknown command \"" + parent + word + "\"" +
                (near.empty() ? "; the commands are " + joined(names_of(at), ", ")
                              : "; did you mean \"" + parent + near + "\"?"));
}

// An option can have a positional name beside its dashed ones; get_positional is what marks it as
// one filled by place.
bool has_positionals(const CLI::App &app) {
    return !app.get_options([](const CLI::Option *o) { return o->get_positional(); }).empty();
}

// Value names by long option name, or by positional name.
const std::map<std::string, std::string> value_names = {
    {"frequency", "MHZ"},
    {"symbol-rate", "KSYMS"},
    {"polarization", "H|V"},
    {"local-oscillator", "MHZ|universal"},
    {"band", "low|high"},
    {"lnb-power", "on|off"},
    {"tone-burst", "none|A|B"},
    {"diseqc-port", "PORT"},
    {"satellite", "NAME"},
    {"config", "FILE"},
    {"watch", "SECONDS"},
    {"count", "N"},
    {"prometheus", "FILE"},
    {"encapsulation", "NAME|1-5"},
    {"transport-id", "ID"},
    {"program-number", "NUMBER"},
    {"service-id", "NUMBER"},
    {"pmt-pid", "PID"},
    {"video-pid", "PID"},
    {"audio-pid", "PID"},
    {"pcr-pid", "PID"},
    {"teletext-pid", "PID"},
    {"pid", "PID"},
    {"transponder", "NUMBER"},
    {"name", "NAME"},
    {"channels", "FILE"},
    {"audio", "PID|#N"},
    {"volume", "0-255"},
    {"mute", "on|off"},
    {"mode", "N"},
    {"format", "FORMAT"},
    {"PID", "PID"},
    {"ADDRESS", "ADDRESS"},
    {"MODE", "ip|mac"},
    {"NUMBER", "NUMBER"},
    {"POSITION", "N"},
    {"KIND", "transponder|program|data"},
    {"COMMAND", "COMMAND"},
    {"log", "FILE"},
    {"kind", "tv|radio|data"},
    {"PROGRAM", "NUMBER|sid:N|NAME"},
    {"lnb", "NAME"},
    {"initial", "FILE"},
    {"interval", "SECONDS"},
};

// The key is the first long name, so for -s,--symbol-rate,--symbolrate it is "symbol-rate".
// Putting another long name first in a declaration loses the table entry.
std::string value_name(const CLI::Option &o) {
    const std::string key = o.get_lnames().empty() ? o.get_name(true) : o.get_lnames().front();
    if (auto it = value_names.find(key); it != value_names.end()) return it->second;
    // Catches positionals such as CHANNELFILE that the table does not list. The size test comes
    // first because size() - 4 would wrap round for a shorter key and compare would throw.
    if (key.size() >= 4 && key.compare(key.size() - 4, 4, "FILE") == 0) return "FILE";
    return "VALUE";
}

} // namespace

// A const at namespace scope is private to its source file unless it was declared extern before;
// the declaration in shell.h is what lets other files link to it.
const char *const interrupt_text =
    "Ctrl-C (SIGINT, also SIGTERM and SIGQUIT): varo finishes the step under way (a request to the card, a file "
    "being replaced, a firmware write, which must not be cut short), then stops: a scan is cancelled on the card, "
    "a watch or the align display ends (the terminal left as it was). It reports what was done and exits 130. A "
    "second Ctrl-C ends varo at once.";

// Keeps one row of the usual table instead of all of it: after round i, row[j] is the cost of
// turning the first i bytes of a into the first j bytes of b. Swapped letters count as two edits,
// so "shwo" to "show" is 2.
std::size_t edit_distance(const std::string &a, const std::string &b) {
    std::vector<std::size_t> row(b.size() + 1);
    // From an empty word, j insertions make the first j bytes of b.
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // The cell up and to the left, saved because row[0] is overwritten on the next line.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The old value must be taken before the cell is replaced: it is the diagonal of the
            // next column.
            const std::size_t above = row[j];
            // The three costs are dropping a byte of a, inserting one of b, and replacing one by
            // the other, which is free when they are equal.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Gives the candidate with the smallest distance, counting a candidate that begins with the word
// as 1. For "shwo" and {"add", "show"}, "add" is too far, while "show" at 2 passes both limits and
// is returned.
std::string nearest(const std::string &word, const std::vector<std::string> &candidates) {
    std::string best;
    std::size_t best_distance = 3; // more than two edits away is another word
    for (const auto &c : candidates) {
        // A word that begins a command names it, however short.
        const std::size_t d = c.rfind(word, 0) == 0 && !word.empty() ? 1 : edit_distance(word, c);
        // The strict comparison lets the first of equally near candidates win. The second limit
        // keeps short words from matching nearly anything: a two-letter word may be one edit away,
        // not two. The floor of 2 is there for one-letter words, whose prefix matches at distance
        // 1 would otherwise be refused.
        if (d < best_distance && d < std::max<std::size_t>(word.size(), 2)) {
            best = c;
            best_distance = d;
        }
    }
    return best;
}

// Starts at the command itself and puts each parent's name in front. next_command cuts the result
// at its first space, which relies on the root's name holding none.
std::string command_path(const CLI::App &command) {
    std::string path = command.get_name();
    for (const CLI::App *up = command.get_parent(); up != nullptr; up = up->get_parent())
        path = up->get_name() + " " + path;
    return path;
}

namespace {
// Whether option name of command (or of a level it falls through to) takes a value.
bool takes_value(const CLI::App &command, const std::string &name) {
    // The nearest level that knows the name decides. The minimum is tested, so a flag and an
    // option whose value may be left out both count as taking none, and the word after them is
    // looked at in its own right.
    for (const CLI::App *level = &command; level; level = level->get_parent())
        if (const CLI::Option *o = level->get_option_no_throw(name)) return o->get_items_expected_min() > 0;
    return false;
}
} // namespace

// Works from the declared commands alone, as nothing is parsed yet. With --card unix:x channels
// shwo, --card claims the next word, channels moves one level down, and shwo ends in
// next_command's usage error. Words that belong to options or positionals are left to the parser.
const CLI::App &check_command_words(const CLI::App &app, const std::vector<std::string> &args) {
    const CLI::App *at = &app;
    bool value_next = false;
    for (const std::string &word : args) {
        // What follows a bare "--" is positional by convention, so no command is looked for there.
        if (word == "--") break;
        // Reads the mark and clears it in one step, so that it covers exactly one word. An
        // option's value that looks like a mistyped command thus causes no error.
        if (std::exchange(value_next, false)) continue; // an option's value (--card unix:PATH)
        if (!word.empty() && word[0] == '-') {
            // Options of these levels take no values but --card, which each reaches through its parents.
            value_next = word.find('=') == std::string::npos && takes_value(*at, word);
            continue;
        }
        // A level's own positionals (channels add FILE …) come before its commands: the parser checks them.
        if (commands_of(*at).empty() || has_positionals(*at)) break;
        // Either goes one level down or ends in a usage error, so at never becomes invalid.
        at = &next_command(*at, word);
    }
    return *at;
}

// Recognises the parser's messages by their English wording, each pattern having to fit the whole
// text. When CLI11 words a message differently, nothing matches and the message comes out
// unchanged at the end, so the patterns need checking whenever the library is updated.
std::string parse_error_text(const CLI::ParseError &error, const CLI::App &command) {
    const std::string message = error.what();
    std::smatch m;
    if (message == "A subcommand is required" || std::regex_match(message, std::regex("Requires at least .*")))
        return command_path(command) + " needs a command: " + joined(names_of(command), ", ");
    if (std::regex_match(message, m, std::regex("The following arguments? (?:was|were) not expected: (.*)"))) {
        // The parser gives the words in one string, split here at white space: "a b" becomes "a"
        // "b" in quotes, with the plural form. An argument that itself holds a space is shown as
        // two.
        std::istringstream words(m[1].str());
        std::vector<std::string> quoted;
        for (std::string w; words >> w;) quoted.push_back('"' + w + '"');
        return std::string("unexpected argument") + (quoted.size() > 1 ? "s " : " ") + joined(quoted, " ") + " for " +
               command_path(command);
    }
    // A value refused by a check: "KIND: must be …" reads "KIND must be …".
    if (dynamic_cast<const CLI::ValidationError *>(&error) != nullptr &&
        std::regex_match(message, m, std::regex("(\\S+): (.*)")))
        return m[1].str() + " " + m[2].str();
    // For --count with x this reads: --count takes N, not "x". The N is the type name that
    // name_values has set. An option not found on the command itself is described as "a number".
    if (std::regex_match(message, m, std::regex("Could not convert: (\\S+) = (.*)"))) {
        const CLI::Option *o = command.get_option_no_throw(m[1].str());
        return m[1].str() + " takes " + (o ? o->get_type_name() : std::string("a number")) + ", not \"" + m[2].str() +
               "\"";
    }
    if (std::regex_match(message, m, std::regex("(\\S+) excludes (\\S+)")))
        return m[1].str() + " and " + m[2].str() + " do not go together";
    // "--config: 1 required FILE missing" becomes "--config needs a value (FILE)".
    if (std::regex_match(message, m, std::regex("(\\S+): \\d+ required (\\S+) missing")))
        return m[1].str() + " needs a value (" + m[2].str() + ")";
    // A limit of 1 gets wording of its own: "At Most 1 required but received 2" becomes "is given
    // once at most, not 2 times".
    if (std::regex_match(message, m, std::regex("(\\S+): At Most (\\d+) required but received (\\d+)")))
        return m[1].str() +
               (m[2].str() == "1" ? " is given once at most" : " takes " + m[2].str() + " values at most") + ", not " +
               m[3].str() + " times";
    return message;
}

// Has to run after the options are declared, as it visits only those that exist. A second run
// changes nothing that matters, since the names come from the same table.
void name_values(CLI::App &app) {
    for (CLI::Option *o : app.get_options()) {
        const std::string type = o->get_type_name();
        if (type.empty() || o->get_items_expected_max() == 0) continue; // a flag
        // Only the parser's default types are replaced, so an explicit name such as unix:PATH for
        // --card stays. CLI11 appends a check's description to the type, which makes remove's KIND
        // read TEXT:transponder|program|data; the prefix test is there for such types.
        if (type == "TEXT" || type == "UINT" || type == "INT" || type == "FLOAT" || type == "NUMBER" ||
            type.rfind("TEXT", 0) == 0)
            o->type_name(value_name(*o));
    }
    for (CLI::App *sub : app.get_subcommands([](CLI::App *) { return true; })) name_values(*sub);
}

namespace {

// Searching backwards from position 0 can only match at the start. An empty prefix matches every
// text, so an empty last word is offered everything.
bool starts_with(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

// In order of declaration, which completions relies on when it counts arguments by index.
std::vector<const CLI::Option *> positionals_of(const CLI::App &app) {
    return app.get_options([](const CLI::Option *o) { return o->get_positional(); });
}

// The option of this command, or of a level above it, that the word names.
const CLI::Option *option_named(const CLI::App &at, const std::string &word) {
    // Goes from the command upwards, so a command's own option hides one of the same name further
    // up. Positionals are skipped because check_name could match their names too.
    for (const CLI::App *level = &at; level != nullptr; level = level->get_parent())
        for (const CLI::Option *o : level->get_options())
            if (!o->get_positional() && o->check_name(word)) return o;
    return nullptr;
}

// The long name an option goes by in the table of values, or a positional's name.
std::string key_of(const CLI::Option &o) { return o.get_lnames().empty() ? o.get_name(true) : o.get_lnames().front(); }

// The words a value may be, where they are few; "@files" or "@directories"
// for a name from the file system; nothing for a number or a free name.
std::vector<std::string> values_of(const CLI::Option &o, const CLI::App &at) {
    // Upper and lower case matter in this key: "kind" is the option of channels show (tv, radio,
    // data), "KIND" the argument of channels remove (transponder, program, data).
    const std::string key = key_of(o);
    static const std::map<std::string, std::vector<std::string>> words = {
        {"polarization", {"H", "V"}},
        {"band", {"low", "high"}},
        {"lnb-power", {"on", "off"}},
        {"mute", {"on", "off"}},
        {"tone-burst", {"none", "A", "B"}},
        {"local-oscillator", {"universal", "9750", "10600"}},
        {"kind", {"tv", "radio", "data"}},
        {"encapsulation", {"piping", "streaming", "mpe", "carousel", "sagem"}},
        {"MODE", {"ip", "mac"}},
        {"KIND", {"transponder", "program", "data"}},
        {"root", {"@directories"}},
    };
    // The formats depend on the command, so at must be the command that owns the option, not
    // merely the deepest one reached.
    if (key == "format")
        return at.get_name() == "import" ? std::vector<std::string>{"dvbv5", "zap"}
                                         : std::vector<std::string>{"dvbv5", "zap", "vdr"};
    if (key == "lnb") {
        // The alias for a zeroed record goes in before the catalogue is read, so the list has an
        // entry even when that throws.
        std::vector<std::string> aliases = {plan_of_record(LNB_STRUCTURE{}).alias}; // the card's own
        try {
            for (const CatalogueLnb &c : lnb_catalogue()) aliases.push_back(c.alias);
        } catch (const Failure &) {
            // without libdvbv5 only the card's own
        }
        return aliases;
    }
    if (auto it = words.find(key); it != words.end()) return it->second;
    const std::string type = o.get_type_name();
    // The type reads FILE only once name_values has run; that is how --config or --log gets file
    // names, while CHANNELFILE is caught by its ending.
    if (type == "FILE" || (key.size() >= 4 && key.compare(key.size() - 4, 4, "FILE") == 0)) return {"@files"};
    return {};
}

// The "@" markers pass whatever has been typed, because the shell does the matching of file names
// itself.
std::vector<std::string> matching(const std::vector<std::string> &offers, const std::string &prefix) {
    std::vector<std::string> out;
    for (const std::string &o : offers)
        if (o[0] == '@' || starts_with(o, prefix)) out.push_back(o);
    return out;
}

// Called for the command first and then for each level above with the same seen set, so a name
// already offered by a nearer level is left out further up.
void add_option_names(const CLI::App &level, bool with_version, const std::string &prefix, std::set<std::string> &seen,
                      std::vector<std::string> &out) {
    for (const CLI::Option *o : level.get_options()) {
        if (o->get_positional()) continue;
        // The version flag is offered only where the caller asks for it, at the root before any
        // command.
        if (!with_version && o == level.get_version_ptr()) continue;
        std::vector<std::string> names;
        for (const std::string &s : o->get_snames()) names.push_back("-" + s);
        for (const std::string &l : o->get_lnames()) names.push_back("--" + l);
        for (const std::string &n : names)
            if (starts_with(n, prefix) && seen.insert(n).second)
                out.push_back(o->get_description().empty() ? n : n + "\t" + o->get_description());
    }
}

std::vector<std::string> command_offers(const CLI::App &at, const std::string &prefix) {
    std::vector<std::string> out;
    for (const CLI::App *sub : commands_of(at))
        if (starts_with(sub->get_name(), prefix)) out.push_back(sub->get_name() + "\t" + sub->get_description());
    return out;
}

} // namespace

// Replays all words but the last to find the command, its next argument and any option waiting for
// a value, then makes offers for the last word. For channels add f.conf followed by an empty word,
// f.conf fills CHANNELFILE and the offers are the commands under add. Unknown words are passed
// over without an error.
std::vector<std::string> completions(const CLI::App &app, const std::vector<std::string> &words) {
    const CLI::App *at = &app;
    std::vector<const CLI::Option *> arguments = positionals_of(app);
    std::size_t argument = 0;              // the next positional argument a word fills
    const CLI::App *named = nullptr;       // after help: the command its words name so far
    const CLI::Option *value_of = nullptr; // the option whose value the next word is
    const std::string current = words.empty() ? "" : words.back();
    // Written as i + 1 < size() because size() - 1 would wrap round for an empty list.
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        const std::string &w = words[i];
        if (value_of != nullptr) {
            value_of = nullptr;
            // A value that may be left out (status --watch) is no option.
            if (!starts_with(w, "-")) continue;
        }
        if (starts_with(w, "-")) {
            const CLI::Option *o = w.find('=') == std::string::npos ? option_named(*at, w) : nullptr;
            // The maximum is tested here, unlike in takes_value, so an option whose value may be
            // left out still gets its values offered. Flags have a maximum of 0.
            if (o != nullptr && o->get_items_expected_max() != 0) value_of = o;
            continue;
        }
        // After help the words only walk down the commands; nothing else is looked at, and help's
        // own COMMAND argument is never counted.
        if (named != nullptr) {
            if (const CLI::App *sub = command_named(*named, w)) named = sub;
            continue;
        }
        // A level's arguments are filled before its commands are tried, as in channels add FILE
        // transponder.
        if (argument < arguments.size()) {
            // An argument that takes many (pid add PID...) takes every word after it.
            if (arguments[argument]->get_items_expected_max() == 1) ++argument;
            continue;
        }
        if (const CLI::App *sub = command_named(*at, w)) {
            at = sub;
            // The new command has arguments of its own, so the list and the index must change
            // together.
            arguments = positionals_of(*at);
            argument = 0;
            // Only the help directly under the root starts this walk, which begins again from the
            // root.
            if (at->get_name() == "help" && at->get_parent() == &app) named = &app;
        }
    }
    // status --watch [SECONDS]: after a value that may be left out, an option may come.
    if (value_of != nullptr && !(value_of->get_items_expected_min() == 0 && starts_with(current, "-"))) {
        const CLI::App *owner = at;
        // The option's own command decides (channels export's formats are not import's).
        for (const CLI::App *level = at; level != nullptr; level = level->get_parent())
            for (const CLI::Option *o : level->get_options())
                if (o == value_of) owner = level;
        return matching(values_of(*value_of, *owner), current);
    }
    std::vector<std::string> out;
    if (starts_with(current, "-")) {
        // Values are not completed within a word such as --kind=t.
        if (current.find('=') != std::string::npos) return out;
        std::set<std::string> seen; // a level's -h hides the one above it
        // Options of the levels above are offered as well, since they hold at every level through
        // fallthrough.
        for (const CLI::App *level = at; level != nullptr; level = level->get_parent())
            add_option_names(*level, level == &app && at == &app, current, seen, out);
        return out;
    }
    // The order matters: help's words go before its COMMAND argument, and an unfilled argument
    // goes before the commands of the level.
    if (named != nullptr) return command_offers(*named, current);
    if (argument < arguments.size()) return matching(values_of(*arguments[argument], *at), current);
    return command_offers(*at, current);
}

void add_global_options(CLI::App &app, const std::string &version_text, std::string &card_address) {
    // Lets a command pass an option it does not know up to its parent, so --json works after the
    // command too. Subcommands inherit this and the footer when they are created, so this function
    // has to run before they are added.
    app.fallthrough();
    app.require_subcommand(1);
    // The parser writes straight into the settings that global() refers to.
    app.add_flag("-j,--json", global().json, "print one JSON document (one per line with --watch and align)");
    // card_address is bound by reference, so the caller's string must live until parsing is done.
    app.add_option("--card", card_address,
                   "reach the card through the card server on this Unix socket (ovexsim, rondel-adapter) "
                   "instead of the driver's interface ovexd; sets VARO_CARD for the library")
        ->type_name("unix:PATH");
    app.add_flag("--no-wait", global().no_wait,
                 "fail at once (exit 75) when another program holds a channel or favorites file's lock");
    app.set_version_flag("--version", version_text);
    app.footer(std::string("Exit status: 0 done, 1 failed, 2 not locked, 10 to 14 a condition net check found "
                           "failing, 64 usage, 65 bad file, 69 no card, 75 busy (card held by the daemon, file "
                           "locked), 130 interrupted.\n") +
               interrupt_text +
               "\nEnvironment: VARO_CARD=unix:PATH does what --card does.\n"
               "Run 'varo help COMMAND' for a command's options.");
}

void add_help_command(CLI::App &app, Dispatch &dispatch) {
    // Shared with the action below, because the parser fills the list, and the action reads it,
    // long after this function has returned.
    auto words = std::make_shared<std::vector<std::string>>();
    auto *help = app.add_subcommand("help", "show the help of varo, or of a command (varo help channels add)");
    help->add_option("COMMAND", *words, "the command's words");
    // app is held by reference and must outlive the dispatch. With no words the loop does nothing
    // and the help is varo's own.
    dispatch.on(help, [&app, words] {
        const CLI::App *at = &app;
        // help has no commands under it, so check_command_words stops there; a mistyped word after
        // help is found here, with the same message.
        for (const std::string &word : *words) at = &next_command(*at, word);
        // The formatter itself: App::help would show the help of the command parsed, `help`.
        std::cout << at->get_formatter()->make_help(at, command_path(*at), CLI::AppFormatMode::Normal);
        return exit_ok;
    });
}

} // namespace cli
