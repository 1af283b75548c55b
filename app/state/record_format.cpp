// The card-state record's text: one table of its items, each with the words
// of its line, that format() writes from and parse() reads by, so that the
// two cannot drift apart.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include <rondel/addresses.h>
#include <rondel/encapsulation.h>
#include <rondel/numbers.h>

#include "card_state.h"
#include "record_words.h"

namespace rondel::state {
namespace {

constexpr const char *version_line = "rondel-card-state 1";

using Words = std::vector<std::string>;

// ---- the words of a line -----------------------------------------------------------

// How a value is written as one word and read back; read gives nothing for a
// word that is not one.
template <class T>
struct Codec {
    std::string (*write)(const T &);
    std::optional<T> (*read)(const std::string &);
};

template <class T>
std::string decimal(const T &value) {
    return std::to_string(value);
}

// A decimal number in [low, high], digits only, of at most 10 digits (the
// most a 32-bit value needs; leading zeros count).
template <class T, std::uint64_t low, std::uint64_t high>
constexpr Codec<T> number{&decimal<T>, [](const std::string &w) -> std::optional<T> {
                              const auto v = w.size() <= 10 ? digits_number<std::uint64_t>(w, low, high) : std::nullopt;
                              if (!v) return std::nullopt;
                              return static_cast<T>(*v);
                          }};

// A 64-bit count of at most 20 digits: every value format() writes reads back.
constexpr Codec<std::uint64_t> count{&decimal<std::uint64_t>, [](const std::string &w) {
                                         return w.size() <= 20 ? digits_number<std::uint64_t>(w) : std::nullopt;
                                     }};

constexpr Codec<std::time_t> time_word{[](const std::time_t &t) { return time_text(t); },
                                       [](const std::string &w) { return parse_time(w); }};

// A name of any bytes, the empty one included.
constexpr Codec<std::string> name{[](const std::string &n) { return words::escape(n); },
                                  [](const std::string &w) { return words::unescape(w); }};

constexpr Codec<std::string> nonempty_name{[](const std::string &n) { return words::escape(n); },
                                           [](const std::string &w) {
                                               auto n = words::unescape(w);
                                               return n && !n->empty() ? n : std::nullopt;
                                           }};

// A word as it is, when ok says it is one.
template <bool (*ok)(const std::string &)>
constexpr Codec<std::string> checked{
    [](const std::string &w) { return w; },
    [](const std::string &w) { return ok(w) ? std::optional<std::string>(w) : std::nullopt; }};

bool band_ok(const std::string &w) { return w == "low" || w == "high"; }
bool filter_ok(const std::string &w) { return w == "ip" || w == "mac"; }
bool encapsulation_ok(const std::string &w) { return encapsulation_code(w) != 0; }
bool ipv4_ok(const std::string &w) { return parse_ipv4(w, LeadingZeros::allowed).has_value(); }

constexpr Codec<char> polarization{
    [](const char &p) { return std::string(1, p); },
    [](const std::string &w) { return w == "H" || w == "V" ? std::optional<char>(w[0]) : std::nullopt; }};

constexpr Codec<bool> lock_state{[](const bool &b) { return std::string(words::lock_text(b)); }, &words::lock_word};
constexpr Codec<bool> lock_flag{[](const bool &b) { return std::string(words::flag_text(b)); }, &words::flag};

// The bit error rate: a number from 0, or "-" while the tuner has not measured it.
constexpr Codec<std::optional<double>> error_rate{
    [](const std::optional<double> &r) { return r ? words::real_text(*r) : std::string("-"); },
    [](const std::string &w) -> std::optional<std::optional<double>> {
        if (w == "-") return std::optional<double>();
        const auto r = words::real(w);
        if (!r || *r < 0) return std::nullopt;
        return std::optional<double>(*r);
    }};

// One word of an item's line: the member it holds and why a bad word is
// refused ('%' standing for the word; empty: the item's shape says it).
template <class Item>
struct Field {
    std::function<std::string(const Item &)> write;
    std::function<bool(const std::string &, Item &)> read;
    std::string refusal;
};

template <class Item, class T>
Field<Item> field(T Item::*member, Codec<T> codec, std::string refusal = "") {
    return {[=](const Item &item) { return codec.write(item.*member); },
            [=](const std::string &w, Item &item) {
                auto value = codec.read(w);
                if (value) item.*member = std::move(*value);
                return value.has_value();
            },
            std::move(refusal)};
}

// ---- the items ---------------------------------------------------------------------

// One item of the record: its key, whether it repeats, how its lines are
// written and how one is read into the record; both closures hold the same
// fields and the item's shape (what its line holds, named when a line is
// refused). Items the card was told carry a stamp after the key: who set
// them and when.
struct Item {
    std::string key;
    bool repeated = false; ///< one line per entry, in order
    std::function<std::vector<Words>(const Record &)> lines;
    /// Reads the words of a line (the key first) into the record; the refusal
    /// ("bad tuning (...)", "lock_change before lock_history") when it is not one.
    std::function<std::optional<std::string>(const Words &, Record &)> read;
};

std::string bad(const std::string &key, const std::string &what) { return "bad " + key + " (" + what + ")"; }

template <class Entry>
constexpr bool stamped = requires(Entry e) {
    e.stamp;
};

template <class Entry>
Words words_of(const Entry &entry, const std::vector<Field<Entry>> &fields) {
    Words w;
    if constexpr (stamped<Entry>) w = {words::escape(entry.stamp.set_by), time_text(entry.stamp.since)};
    for (const Field<Entry> &f : fields) w.push_back(f.write(entry));
    return w;
}

// Reads a line's stamp (when the entry has one), then its fields in order: the
// first bad word is the one named.
template <class Entry>
std::optional<std::string> read_entry(const Words &w, const std::string &shape, const std::vector<Field<Entry>> &fields,
                                      Entry &entry) {
    const std::string &key = w[0];
    std::size_t at = 1;
    if constexpr (stamped<Entry>) {
        if (w.size() < 3) return bad(key, "who set it and when are missing");
        const auto by = words::unescape(w[1]);
        const auto since = parse_time(w[2]);
        if (!by || by->empty()) return bad(key, "set by \"" + w[1] + "\"");
        if (!since) return bad(key, "time \"" + w[2] + "\"");
        entry.stamp = Stamp{*by, *since};
        at = 3;
    }
    if (w.size() != at + fields.size()) return bad(key, shape);
    for (const Field<Entry> &f : fields) {
        const std::string &word = w[at++];
        if (f.read(word, entry)) continue;
        if (f.refusal.empty()) return bad(key, shape);
        std::string why = f.refusal;
        if (const auto mark = why.find('%'); mark != std::string::npos) why.replace(mark, 1, word);
        return bad(key, why);
    }
    return std::nullopt;
}

// An item held in the record itself, on its line when present says.
Item own(const std::string &key, const std::string &shape, bool (*present)(const Record &), Field<Record> f) {
    const std::vector<Field<Record>> fields{std::move(f)};
    return {
        key, false,
        [=](const Record &r) { return present(r) ? std::vector<Words>{words_of(r, fields)} : std::vector<Words>{}; },
        [=](const Words &w, Record &r) { return read_entry(w, shape, fields, r); }};
}

// An item the record may hold once.
template <class Entry>
Item once(const std::string &key, const std::string &shape, std::optional<Entry> Record::*slot,
          std::vector<Field<Entry>> fields) {
    return {key, false,
            [=](const Record &r) {
                return (r.*slot) ? std::vector<Words>{words_of(*(r.*slot), fields)} : std::vector<Words>{};
            },
            [=](const Words &w, Record &r) {
                Entry entry{};
                auto refused = read_entry(w, shape, fields, entry);
                if (!refused) r.*slot = std::move(entry);
                return refused;
            }};
}

// An item of one line per entry of a list: entries gives the list (nullptr
// for none), add puts a read entry in or says why it has no place.
template <class Entry>
Item each(const std::string &key, const std::string &shape, const std::vector<Entry> *(*entries)(const Record &),
          std::optional<std::string> (*add)(Record &, Entry &&), std::vector<Field<Entry>> fields) {
    return {key, true,
            [=](const Record &r) {
                std::vector<Words> out;
                if (const auto *list = entries(r))
                    for (const Entry &e : *list) out.push_back(words_of(e, fields));
                return out;
            },
            [=](const Words &w, Record &r) {
                Entry entry{};
                if (auto refused = read_entry(w, shape, fields, entry)) return refused;
                return add(r, std::move(entry));
            }};
}

const std::vector<DataPid> *data_pids(const Record &r) { return &r.data_pids; }

std::optional<std::string> add_data_pid(Record &r, DataPid &&pid) {
    r.data_pids.push_back(std::move(pid));
    return std::nullopt;
}

// The lock changes belong to the lock history: after it, at most kept_changes.
const std::vector<LockChange> *lock_changes(const Record &r) {
    return r.lock_history ? &r.lock_history->changes : nullptr;
}

std::optional<std::string> add_lock_change(Record &r, LockChange &&change) {
    if (!r.lock_history) return std::string("lock_change before lock_history");
    if (r.lock_history->changes.size() == LockHistory::kept_changes)
        return "more than " + std::to_string(LockHistory::kept_changes) + " lock changes";
    r.lock_history->changes.push_back(change);
    return std::nullopt;
}

// The record's items in the order they are written. Items the card was told
// carry a stamp; the program and the names are escaped; a time is always UTC.
const std::vector<Item> &items() {
    static const std::vector<Item> table{
        own(
            "written", "a time like 2026-12-16T15:20:00Z", [](const Record &) { return true; },
            field(&Record::written, time_word)),
        own(
            "boot_id", "a boot id", [](const Record &r) { return !r.boot_id.empty(); },
            field(&Record::boot_id, checked<&words::boot_id_ok>)),
        own(
            "mac_address", "a MAC address like 00:0a:5e:21:43:65",
            [](const Record &r) { return !r.mac_address.empty(); },
            field(&Record::mac_address, checked<&words::mac_ok>)),
        own(
            "driver_version", "a version like 2.10", [](const Record &r) { return !r.driver_version.empty(); },
            field(&Record::driver_version, checked<&words::version_ok>)),
        once<Owner>("owner", "a program name and its process id", &Record::owner,
                    {field(&Owner::program, nonempty_name), field(&Owner::pid, number<pid_t, 1, 0x7FFFFFFF>)}),
        once<Tuning>(
            "tuning", "frequency, symbol rate, polarization, oscillator and band", &Record::tuning,
            {field(&Tuning::frequency_khz, number<std::uint32_t, 1, 0xFFFFFFFF>, "frequency in kHz \"%\""),
             field(&Tuning::symbol_rate_ksps, number<std::uint32_t, 1, 0xFFFFFFFF>, "symbol rate in kSym/s \"%\""),
             field(&Tuning::polarization, polarization, "polarization \"%\", not H or V"),
             field(&Tuning::local_oscillator_khz, number<std::uint32_t, 0, 0xFFFFFFFF>,
                   "local oscillator in kHz \"%\""),
             field(&Tuning::band, checked<&band_ok>, "band \"%\", not low or high")}),
        once<Address>("ip_address", "a dotted IPv4 address", &Record::ip_address,
                      {field(&Address::text, checked<&ipv4_ok>)}),
        once<Filter>("filter", "ip or mac", &Record::filter, {field(&Filter::mode, checked<&filter_ok>)}),
        once<Program>("program", "a program number and name", &Record::program,
                      {field(&Program::number, number<std::uint32_t, 0, 0xFFFFFFFF>), field(&Program::name, name)}),
        once<PidsUnknown>("data_pids_unknown", "the time the card's data PIDs became unknown",
                          &Record::data_pids_unknown, {field(&PidsUnknown::since, time_word)}),
        // The card takes 16 bits: the record keeps what it was told.
        each<DataPid>("data_pid", "a PID from 0 to 65535 and its encapsulation", &data_pids, &add_data_pid,
                      {field(&DataPid::pid, number<std::uint16_t, 0, 0xFFFF>),
                       field(&DataPid::encapsulation, checked<&encapsulation_ok>, "encapsulation \"%\"")}),
        once<Reading>("reading", "time, lock state, four lock flags, AGC and bit error rate", &Record::reading,
                      {field(&Reading::time, time_word, "time \"%\""),
                       field(&Reading::locked, lock_state, "\"%\", not locked or unlocked"),
                       field(&Reading::tuner_lock, lock_flag, "lock flags are 0 or 1"),
                       field(&Reading::qpsk_lock, lock_flag, "lock flags are 0 or 1"),
                       field(&Reading::viterbi_lock, lock_flag, "lock flags are 0 or 1"),
                       field(&Reading::frame_lock, lock_flag, "lock flags are 0 or 1"),
                       field(&Reading::agc, number<unsigned, 0, 255>, "AGC \"%\", not 0 to 255"),
                       field(&Reading::bit_error_rate, error_rate, "bit error rate \"%\", not a number from 0 or -")}),
        once<LockHistory>("lock_history", "losses, unlocked seconds and the last change's time", &Record::lock_history,
                          {field(&LockHistory::losses, count), field(&LockHistory::unlocked_seconds, count),
                           field(&LockHistory::last_change, time_word)}),
        each<LockChange>("lock_change", "a time and locked or unlocked", &lock_changes, &add_lock_change,
                         {field(&LockChange::time, time_word), field(&LockChange::locked, lock_state)}),
    };
    return table;
}

const Item *item_of(const std::string &key) {
    const auto &table = items();
    const auto it = std::find_if(table.begin(), table.end(), [&](const Item &i) { return i.key == key; });
    return it == table.end() ? nullptr : &*it;
}

} // namespace

std::string format(const Record &r) {
    std::string out = std::string(version_line) + '\n';
    for (const Item &item : items()) {
        for (const Words &w : item.lines(r)) {
            out += item.key;
            for (const std::string &word : w) out += ' ' + word;
            out += '\n';
        }
    }
    return out;
}

Parsed parse(const std::string &text) {
    Parsed result;
    auto refuse = [&](std::size_t line, const std::string &why) {
        result.error = "line " + std::to_string(line) + ": " + why;
        return result;
    };
    if (text.size() > max_record_size) return refuse(1, "larger than a record can be");
    if (const auto at = text.find('\0'); at != std::string::npos)
        return refuse(
            1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n')),
            "a NUL byte");
    Record r;
    std::set<std::string> seen;
    std::size_t start = 0, line = 0;
    while (start < text.size()) {
        ++line;
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) return refuse(line, "no line end (the file was cut short)");
        const std::string content = text.substr(start, end - start);
        start = end + 1;
        if (line == 1) {
            if (content != version_line)
                return refuse(1, "not \"" + std::string(version_line) + "\" (not a card-state record of this version)");
            continue;
        }
        const Words w = words::split(content);
        if (w.empty()) return refuse(line, "an empty line");
        const Item *item = item_of(w[0]);
        if (item == nullptr) return refuse(line, "unknown item \"" + w[0].substr(0, 40) + "\"");
        if (!item->repeated && !seen.insert(w[0]).second) return refuse(line, w[0] + " given twice");
        if (const auto refused = item->read(w, r)) return refuse(line, *refused);
    }
    if (line == 0) return refuse(1, "empty file");
    if (!seen.count("written")) return refuse(line, "the time it was written is missing");
    result.record = std::move(r);
    return result;
}

} // namespace rondel::state
