// The channel and favorites files loaded into the library's database, written
// back atomically, and the database walked as plain entries.
#include "files/database.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include <rondel/byte_order.h>
#include <rondel/unique_fd.h>

#include "core/common.h"
#include "core/values.h"

namespace cli {
namespace {

// Moves channel and favorites files between disk and the library's global database, which these
// functions share, so a load replaces what an earlier load left there. A load first reads the
// header and size itself, decides from them and from a trial read which kind of file it has, and
// only then accepts it. A save writes a temporary file, closes it, compares its size with what the
// database should occupy, and commits it last. The remaining functions walk the database by its
// 1-based numbers, look entries up, and add new ones under the limit that keeps those numbers
// unambiguous.
constexpr std::uintmax_t favorites_header = VARO_FILE_HEADER_SIZE, favorite_record = VARO_FAVORITE_RECORD_SIZE;
// The channel file: the file header,
// the LNB record and the transponder count; per transponder its record and
// two counts; the program and data-channel records.
constexpr std::uintmax_t channel_header = VARO_FILE_HEADER_SIZE + VARO_LNB_RECORD_SIZE + 4;
constexpr std::uintmax_t channel_block = VARO_TRANSPONDER_RECORD_SIZE + 4 + 4;
constexpr std::uintmax_t program_record = VARO_PROGRAM_RECORD_SIZE, data_record = VARO_DATA_RECORD_SIZE;

// What the first ten bytes and the size tell about a file.
struct Header {
    // Set once the file opens for reading, so false covers both an absent file and one that cannot
    // be opened; the loaders tell these apart with file_exists.
    bool exists = false;
    std::uintmax_t size = 0;
    bool signed_ = false; // starts with the signature
    u32 field6 = 0;       // channel file: open mode; favorites file: entry count
};

// Works without the library, so a file can be judged before the library opens it. A file shorter
// than the header is no error here: the missing parts keep their defaults and the loaders refuse
// it by size.
Header read_header(const std::string &path) {
    Header h;
    std::ifstream in(path, std::ios::binary);
    if (!in) return h;
    h.exists = true;
    std::error_code error;
    h.size = std::filesystem::file_size(path, error);
    if (error) fail(exit_failure, "cannot read " + path + ": " + error.message());
    char bytes[VARO_FILE_HEADER_SIZE] = {};
    in.read(bytes, sizeof bytes);
    h.signed_ = in.gcount() >= VARO_FILE_SIGNATURE_LENGTH &&
                std::memcmp(bytes, VARO_FILE_SIGNATURE, VARO_FILE_SIGNATURE_LENGTH) == 0;
    // The count or mode is decoded only when the whole header arrived; otherwise field6 stays 0.
    // It is stored little-endian, whatever the machine's own order.
    if (in.gcount() == VARO_FILE_HEADER_SIZE)
        h.field6 = rondel::get_le32(reinterpret_cast<const unsigned char *>(bytes) + VARO_FILE_SIGNATURE_LENGTH);
    return h;
}

// The size of a channel file holding the whole database.
std::uintmax_t channel_file_size() {
    // One transponder with 2 programs and 1 data channel gives channel_header + channel_block + 2
    // * program_record + data_record. An empty database gives channel_header alone.
    std::uintmax_t size = channel_header;
    const u32 n = Varo_GetNumOfTransponder();
    for (u32 i = 1; i <= n; ++i)
        size += channel_block + program_record * Varo_GetNumOfProgram(i) + data_record * Varo_GetNumOfData(i);
    return size;
}

// True when the header and size are those of a favorites file with exactly its entries.
bool exact_favorites(const Header &h) {
    // The first test must come first: the sizes are unsigned, so subtracting the header from a
    // smaller size would wrap to a huge number. A header followed by 3 records passes only if
    // field6 is 3; a single extra byte fails the remainder test.
    return h.size >= favorites_header && (h.size - favorites_header) % favorite_record == 0 &&
           (h.size - favorites_header) / favorite_record == h.field6;
}

// A private copy of a file, removed with this object.
class Copy {
  public:
    explicit Copy(const std::string &path) {
        std::string pattern = (std::filesystem::temp_directory_path() / "varo-XXXXXX").string();
        // mkstemp replaces the X's in place, so it needs a writable, null-terminated buffer. The
        // descriptor it returns is closed at once, as only the name is used from here on.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!rondel::unique_fd(mkstemp(name.data())).valid()) fail(exit_failure, "cannot make a temporary file");
        path_ = name.data();
        std::error_code error;
        // mkstemp has already created the file, so the copy would be refused without
        // overwrite_existing.
        std::filesystem::copy_file(path, path_, std::filesystem::copy_options::overwrite_existing, error);
        if (error) fail(exit_failure, "cannot read " + path + ": " + error.message());
    }
    ~Copy() { ::unlink(path_.c_str()); }
    // Two objects holding one path would each unlink it, the first while the other still needs the
    // file.
    Copy(const Copy &) = delete;
    Copy &operator=(const Copy &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// Reads a signed file of at least the header's size as a channel file into the
// database. The library's close writes 0 into the open-mode field; a file whose
// field is not 0 (another program's, or a favorites file) is read from a copy
// so that reading never changes it.
bool read_channel_file(const std::string &path, const Header &h) {
    std::unique_ptr<Copy> copy;
    if (h.field6 != 0) copy = std::make_unique<Copy>(path);
    // The copy outlives the open, read and close below and is unlinked on return. Messages name
    // path, not the temporary file.
    const std::string &source = copy ? copy->path() : path;
    if (Varo_ChannelFileOpen(source.c_str()) != 0) fail(exit_failure, "cannot open channel file " + path);
    // The result is kept rather than acted on, so that the file is closed whether or not the read
    // succeeded. A false return may leave part of the file in the database; the caller has to
    // empty it.
    const bool read = Varo_ChannelFileRead() == 0;
    Varo_ChannelFileClose();
    return read;
}

// The LNB record is set to zeros separately from freeing the transponders, so that no values of an
// earlier file remain.
void empty_database() {
    Varo_FreeTransponderStructure();
    LNB_STRUCTURE none{};
    Varo_SetNewLNBInformation(none);
}

} // namespace

bool load_channels(const std::string &path, bool missing_ok) {
    const Header h = read_header(path);
    empty_database();
    if (!h.exists) {
        // missing_ok forgives only an absent file: one that is there but cannot be opened still
        // ends the command.
        if (missing_ok && !file_exists(path)) return false;
        fail(exit_failure, "cannot open channel file " + path + ": " + std::strerror(errno));
    }
    if (!h.signed_) fail(exit_data, path + " is not a channel file (no VARO71 signature)");
    if (h.size < channel_header) {
        if (exact_favorites(h)) fail(exit_data, path + " is a favorites file, not a channel file");
        fail(exit_data, path + " is not a channel file (too short: " + std::to_string(h.size) + " bytes)");
    }
    const bool read = read_channel_file(path, h);
    // The database just read should account for each byte of the file. A mismatch alone is not
    // refused; it counts only when the header and size also fit a favorites file exactly, which is
    // how a favorites file that happens to read as channels is caught.
    const bool whole = read && channel_file_size() == h.size;
    if (!whole && exact_favorites(h)) {
        empty_database();
        fail(exit_data, path + " is a favorites file, not a channel file");
    }
    if (!read) {
        empty_database();
        fail(exit_data, path + " is a damaged channel file (its records do not add up)");
    }
    return true;
}

void save_channels(const std::string &path) {
    TempFile temp(path);
    if (Varo_ChannelFileCreate(temp.path().c_str()) != 0)
        fail(exit_failure, "cannot write " + path + ": " + std::strerror(errno));
    const bool written = Varo_ChannelFileWrite() == 0;
    // Closed before the size is taken, so that output still buffered is in the file by then, and
    // closed on a failed write too.
    Varo_ChannelFileClose();
    if (!written) fail(exit_failure, "Varo_ChannelFileWrite failed for " + path);
    // The library does not see failed writes (a full disk, say): the size does.
    std::error_code error;
    if (std::filesystem::file_size(temp.path(), error) != channel_file_size() || error)
        fail(exit_failure, "cannot write " + path + ": the file came out short");
    // Each failure above ends the command before this point, so path is replaced only by a file of
    // the expected size.
    temp.commit();
}

bool load_favorites(const std::string &path, bool missing_ok) {
    const Header h = read_header(path);
    // The list has no public way to be emptied but deleting its entries one by one.
    for (FAVORITE_STRUCTURE f{}; Varo_GetFirstProgramInFavorite(&f) == 0;) Varo_DeleteFavorite(f);
    if (!h.exists) {
        if (missing_ok && !file_exists(path)) return false;
        fail(exit_failure, "cannot open favorites file " + path + ": " + std::strerror(errno));
    }
    if (!h.signed_) fail(exit_data, path + " is not a favorites file (no VARO71 signature)");
    if (h.size < favorites_header)
        fail(exit_data, path + " is not a favorites file (too short: " + std::to_string(h.size) + " bytes)");
    // The size test is read_channel_file's precondition. The trial read goes through the channel
    // database, which is emptied afterwards whatever the outcome, so a command that needs both
    // files must not count on channels loaded before this call.
    if (!exact_favorites(h) && h.size >= channel_header) {
        const bool channel = read_channel_file(path, h) && channel_file_size() == h.size;
        empty_database();
        if (channel) fail(exit_data, path + " is a channel file, not a favorites file");
    }
    // The count is widened before multiplying, so a huge field6 cannot wrap to a small size. With
    // field6 at 5 and only 3 records present the file is refused; bytes beyond the promised
    // entries are tolerated.
    if (h.size < favorites_header + std::uintmax_t(h.field6) * favorite_record)
        fail(exit_data,
             path + " is a damaged favorites file (" + std::to_string(h.field6) + " entries promised, not all there)");
    if (Varo_FavoriteFileOpen(path.c_str()) != 0) fail(exit_failure, "cannot open favorites file " + path);
    const bool read = Varo_FavoriteReadFile() == 0;
    Varo_FavoriteFileClose();
    if (!read) fail(exit_failure, "Varo_FavoriteReadFile failed for " + path);
    return true;
}

void save_favorites(const std::string &path) {
    TempFile temp(path);
    if (Varo_FavoriteFileCreate(temp.path().c_str()) != 0)
        fail(exit_failure, "cannot write " + path + ": " + std::strerror(errno));
    const bool written = Varo_FavoriteWriteFile() == 0;
    Varo_FavoriteFileClose();
    if (!written) fail(exit_failure, "Varo_FavoriteWriteFile failed for " + path);
    std::error_code error;
    // Taken from the list in memory, not from the file: 4 favorites need the header and 4 records,
    // an empty list the header alone.
    const std::uintmax_t expected = favorites_header + favorite_record * Varo_GetNumOfFavorite();
    if (std::filesystem::file_size(temp.path(), error) != expected || error)
        fail(exit_failure, "cannot write " + path + ": the file came out short");
    temp.commit();
}

std::vector<Transponder> database() {
    std::vector<Transponder> out;
    const u32 n = Varo_GetNumOfTransponder();
    out.reserve(n);
    for (u32 i = 1; i <= n; ++i) out.push_back(transponder_entries(i));
    return out;
}

Transponder transponder_entries(u32 i) {
    Transponder t{};
    if (Varo_GetInfoTransponder(i, &t.record) != 0) fail(exit_failure, "Varo_GetInfoTransponder failed");
    const u32 programs = Varo_GetNumOfProgram(i), data = Varo_GetNumOfData(i);
    t.programs.resize(programs);
    for (u32 j = 0; j < programs; ++j) {
        // The number is the lookup key, so it must be set before the call. Transponder 3 has its
        // first program at 301 and its 99th at 399.
        t.programs[j].ProgramNumber = i * 100 + j + 1;
        if (Varo_GetInfoProgram(&t.programs[j]) != 0) fail(exit_failure, "Varo_GetInfoProgram failed");
    }
    t.data.resize(data);
    for (u32 j = 0; j < data; ++j) {
        t.data[j].DataNumber = i * 100 + j + 1;
        if (Varo_GetInfoData(&t.data[j]) != 0) fail(exit_failure, "Varo_GetInfoData failed");
    }
    return t;
}

// All three values must match exactly, so a frequency 1 kHz off is another transponder. Among
// duplicates the lowest number wins, and 0 can mean none because numbering starts at 1.
u32 find_transponder(u32 frequency_khz, u32 symbol_rate, SIGNAL_TYPE polarization) {
    const u32 n = Varo_GetNumOfTransponder();
    for (u32 i = 1; i <= n; ++i) {
        TR_STRUCTURE t{};
        if (Varo_GetInfoTransponder(i, &t) == 0 && t.DownlinkFrequency == frequency_khz &&
            t.SymbolRate == symbol_rate && t.SignalType == polarization)
            return i;
    }
    return 0;
}

bool program_exists(u32 number) {
    // 305 splits into transponder 3, position 5. 300 has position 0 and 42 has transponder 0, so
    // neither names an entry.
    const u32 t = number / 100, position = number % 100;
    return t >= 1 && t <= Varo_GetNumOfTransponder() && position >= 1 && position <= Varo_GetNumOfProgram(t);
}

bool data_exists(u32 number) {
    const u32 t = number / 100, position = number % 100;
    return t >= 1 && t <= Varo_GetNumOfTransponder() && position >= 1 && position <= Varo_GetNumOfData(t);
}

// t is a copy: the number the library assigns is read from it and returned, while the caller's
// record stays unchanged.
u32 find_or_add_transponder(TR_STRUCTURE t) {
    const u32 number = find_transponder(t.DownlinkFrequency, t.SymbolRate, t.SignalType);
    if (number != 0) return number;
    if (Varo_AddTransponder(&t) != 0) fail(exit_failure, "Varo_AddTransponder failed (100 transponders?)");
    return t.TransponderNumber;
}

namespace {

// What tells program and data-channel lists apart for add_entry.
struct ProgramList {
    using Record = TVPROGRAM_STRUCTURE;
    static constexpr const char *plural = "programs";
    static constexpr const char *add_name = "Varo_AddProgram";
    static u32 count(u32 transponder) { return Varo_GetNumOfProgram(transponder); }
    static const std::vector<Record> &entries(const Transponder &t) { return t.programs; }
    // The service id alone decides here, so a program whose name or PIDs differ still counts as
    // present; same_program is the stricter comparison.
    static bool same(const Record &a, const Record &b) { return a.pgnumber == b.pgnumber; }
    static int add(u32 transponder, Record &r) { return Varo_AddProgram(transponder, &r); }
};

struct DataList {
    using Record = DATAPROGRAM_STRUCTURE;
    static constexpr const char *plural = "data channels";
    static constexpr const char *add_name = "Varo_AddData";
    static u32 count(u32 transponder) { return Varo_GetNumOfData(transponder); }
    static const std::vector<Record> &entries(const Transponder &t) { return t.data; }
    static bool same(const Record &a, const Record &b) { return a.DataPID == b.DataPID; }
    static int add(u32 transponder, Record &r) { return Varo_AddData(transponder, &r); }
};

template <class List>
bool add_once(u32 number, typename List::Record &record, bool skip_present) {
    // Checked before the limit, so an entry already present in a full transponder returns false
    // instead of ending the command. Without skip_present, duplicates are added.
    if (skip_present) {
        const Transponder t = transponder_entries(number);
        for (const auto &entry : List::entries(t))
            if (List::same(entry, record)) return false;
    }
    // Entries past the 99th would get numbers of the next transponder.
    if (List::count(number) >= max_entries)
        fail(exit_failure, "transponder " + std::to_string(number) + " holds " + std::to_string(max_entries) + " " +
                               List::plural + " already");
    if (List::add(number, record) != 0) fail(exit_failure, std::string(List::add_name) + " failed");
    return true;
}

} // namespace

bool same_program(const TVPROGRAM_STRUCTURE &a, const TVPROGRAM_STRUCTURE &b) {
    // At most six audio PIDs are compared, whatever the record claims: with a count of 8 in both,
    // the first six decide. The counts themselves must still be equal.
    const unsigned count = a.AudioPIDCount < 6 ? a.AudioPIDCount : 6;
    if (field_text(a.ProgramName) != field_text(b.ProgramName) || a.VideoPID != b.VideoPID ||
        a.AudioPIDCount != b.AudioPIDCount || a.PcrPID != b.PcrPID || a.TTxtPID != b.TTxtPID ||
        a.pgnumber != b.pgnumber || a.PmtPID != b.PmtPID || a.TVorRadio != b.TVorRadio || a.Scrambled != b.Scrambled)
        return false;
    for (unsigned i = 0; i < count; ++i)
        if (a.AudioPID[i] != b.AudioPID[i]) return false;
    return true;
}

// The record's type picks the overload, and with it the list whose count, limit and comparison
// add_once applies.
bool add_entry(u32 number, TVPROGRAM_STRUCTURE &program, bool skip_present) {
    return add_once<ProgramList>(number, program, skip_present);
}

bool add_entry(u32 number, DATAPROGRAM_STRUCTURE &data, bool skip_present) {
    return add_once<DataList>(number, data, skip_present);
}

} // namespace cli
