// The card-state record: what the card was told (data PIDs, IP address,
// filter, tuning, the program playing), by whom and when, and which program
// holds the card. The card cannot be asked for any of it, so every program
// that changes one of them writes it here. Plain text, one item per line, a
// version line first; needs nothing but the compiler and the C library.
//
// One interface, one file per job behind it: record.cpp (the entries),
// record_format.cpp (the text, one table of items), record_words.cpp (the
// words of a line and the times), host_facts.cpp (this host and the card now),
// record_file.cpp (the file, its lock and its replacement); the daemon's hold is
// card_hold.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <varo/lib.h>

namespace rondel::state {

/// Who set an item ("varo[4242]", "rondel[17]") and when.
struct Stamp {
    std::string set_by;
    std::time_t since = 0;
};

struct DataPid {
    std::uint16_t pid = 0;
    std::string encapsulation; ///< piping, streaming, mpe, carousel or sagem, as the card was told
    Stamp stamp;
};

struct Tuning {
    std::uint32_t frequency_khz = 0;
    std::uint32_t symbol_rate_ksps = 0;
    char polarization = 'H';                ///< 'H' or 'V'
    std::uint32_t local_oscillator_khz = 0; ///< the oscillator used, never 0 for "universal"
    std::string band;                       ///< "low" or "high"
    Stamp stamp;
};

struct Address {
    std::string text; ///< dotted IPv4
    Stamp stamp;
};

struct Filter {
    std::string mode; ///< "ip" or "mac"
    Stamp stamp;
};

struct Program {
    std::uint32_t number = 0; ///< the channel file's program number
    std::string name;
    Stamp stamp;
};

/// The daemon's last tuner reading.
struct Reading {
    std::time_t time = 0;
    bool locked = false; ///< the daemon's lock state: the AND of the four lock bytes is not 0
    bool tuner_lock = false;
    bool qpsk_lock = false;
    bool viterbi_lock = false;
    bool frame_lock = false;
    unsigned agc = 0;                     ///< 0 to 255
    std::optional<double> bit_error_rate; ///< nothing while the tuner has not measured it
};

/// The record stopped knowing which data PIDs the card holds: it restarted
/// (damaged, or of another card or boot) while the card may hold PIDs that
/// no record lists. Known again once all are released or the card is reset.
struct PidsUnknown {
    std::time_t since = 0;
};

struct LockChange {
    std::time_t time = 0;
    bool locked = false;
};

/// The lock as the daemon saw it since it started.
struct LockHistory {
    /// The changes a record keeps, the newest.
    static constexpr std::size_t kept_changes = 10;
    std::uint64_t losses = 0;
    std::uint64_t unlocked_seconds = 0;
    std::time_t last_change = 0;
    std::vector<LockChange> changes; ///< oldest first, at most kept_changes
};

/// The program holding the card (the daemon while it runs). In the record it
/// is information: whether the card is held is the hold lock's answer (card_hold.h).
struct Owner {
    std::string program; ///< its process name, as /proc/PID/comm shows it
    pid_t pid = 0;
};

struct Record {
    // What identifies the card and the boot the record was written on; empty when not known.
    std::string mac_address;    ///< "00:0a:5e:21:43:65"
    std::string driver_version; ///< "2.10"
    std::string boot_id;        ///< /proc/sys/kernel/random/boot_id
    std::time_t written = 0;

    std::vector<DataPid> data_pids; ///< in the order registered; a PID registered twice is listed twice
    /// Set: data_pids holds only what was registered since; the card may hold more.
    std::optional<PidsUnknown> data_pids_unknown;
    std::optional<Address> ip_address;
    std::optional<Filter> filter;
    std::optional<Tuning> tuning;
    std::optional<Program> program;
    std::optional<Owner> owner;
    // What the daemon saw: history, kept when it ends.
    std::optional<Reading> reading;
    std::optional<LockHistory> lock_history;

    /// Forgets what the card was told, as a card that was reset forgets it
    /// (not the card's identity, nor what the daemon saw): no data PIDs, known.
    void clear_items();
    /// Starts afresh a record that no longer describes the card (damaged, of
    /// another card or boot): what the card was told and what the daemon saw
    /// of it then both go, and the card's data PIDs are unknown from now on;
    /// the identity stays for the caller to set.
    void restart(std::time_t now);
    /// All data PIDs released: none registered, known.
    void release_all_pids();
    /// Removes the first entry of pid; returns it, or nothing when the record does not list it.
    std::optional<DataPid> release_pid(std::uint16_t pid);
};

// ---- the text (record_format.cpp) ----------------------------------------------------

/// A record holds a few dozen lines: a text far larger is not one.
inline constexpr std::size_t max_record_size = 1 << 20;

/// The record as text, version line first; parse() reads it back unchanged.
std::string format(const Record &record);

/// A record, or why the text is not one (naming the line).
struct Parsed {
    std::optional<Record> record;
    std::string error; ///< "line 4: ..." when record is empty
};
/// Reads a record; refuses anything else (unknown version or item, a bad value,
/// a line without its end, a duplicate item) and never throws.
Parsed parse(const std::string &text);

/// "2026-12-16T15:20:00Z"; parse_time gives nothing for anything else (record_words.cpp).
std::string time_text(std::time_t time);
std::optional<std::time_t> parse_time(const std::string &text);

// ---- the entries (record.cpp) --------------------------------------------------------

/// The tuning the card was sent for lnb and transponder, with the oscillator
/// and band that the library chose (a universal LNB's by frequency); no stamp.
Tuning tuning_sent(const LNB_STRUCTURE &lnb, const TR_STRUCTURE &transponder);

/// "varo[4242]": the program name and its process id.
std::string set_by(const std::string &program, pid_t pid);

// ---- this host and the card now (host_facts.cpp) ----------------------------------------

/// What the record is checked against.
struct Now {
    std::string boot_id;                       ///< "" when unknown
    std::time_t boot_time = 0;                 ///< 0 when unknown
    std::optional<std::string> mac_address;    ///< the card's now, when it was asked
    std::optional<std::string> driver_version; ///< the card's now, when it was asked
};
/// This host's boot id and boot time (the card's values left empty).
Now host_now();
/// Why the record does not describe this card and boot: empty when it does.
/// Only what is known on both sides is compared.
std::vector<std::string> stale_reasons(const Record &record, const Now &now);

/// The name /proc shows for pid ("" when it cannot be read).
std::string process_name(pid_t pid);

// ---- the file (record_file.cpp) ---------------------------------------------------------

/// $RONDEL_STATE_DIR when set and not empty, else /run/rondel.
std::string directory();
/// The record's file in dir.
std::string record_path(const std::string &dir);
/// Makes dir and its missing parents, 0755 each; false with errno set when it cannot.
bool make_directories(const std::string &dir);

/// The record in dir as it is on disk.
struct Loaded {
    enum Kind { absent, ok, damaged, unreadable } kind = absent;
    Record record;       ///< empty unless ok
    std::string message; ///< damaged or unreadable: the file and the reason
};
Loaded load(const std::string &dir);

/// How long change() waits for another program's change to finish.
inline constexpr int lock_wait_ms = 5000;

/// Changes the record in dir: takes the exclusive lock (waiting at most
/// lock_wait_ms), reads the record (a missing one starts empty, a damaged or
/// unreadable one restarts: its data PIDs unknown),
/// calls modify with it and what was on disk, then writes it beside and
/// renames it over, fsynced. Creates dir (0755) when missing. Returns "" on
/// success, else the warning to print (the file and the reason); modify has
/// been called either way unless the record could not even be read.
std::string change(const std::string &dir, const std::function<void(Record &, const Loaded &)> &modify,
                   int wait_ms = lock_wait_ms);

} // namespace rondel::state
