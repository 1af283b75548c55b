// The configuration reader: Rondel.ini text in, settings or the first
// fault out; and the rule from settings to the library's records.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "config.h"

// The configuration library publishes its own headers to its users, never the
// daemon's private ones.
#if __has_include("daemon.h") || __has_include("watch.h") || __has_include("record.h")
#error "rondel_config publishes the daemon's headers"
#endif

namespace {

// A complete, valid file; cases change it line by line.
const std::string base_lines[] = {
    "Frequency = 11725", "SymbolRate = 27500", "LocalOscillator = 10750", "Alignment = H",
    "LNBHigh = 1",       "LNBPower = 1",       "ToneBurst = 2",           "DiseqcPort = 0",
    "DataPID = 1ff0, 3", "MACFilter = 0",      "IPAddress = 192.168.1.2",
};

std::string base_without(std::initializer_list<std::string> keys, const std::string &extra = "") {
    std::string text;
    for (const std::string &line : base_lines) {
        bool drop = false;
        // The space after the key makes this match a whole key at the start of a line: "LNBPower"
        // drops "LNBPower = 1", while a mere "LNB" would drop nothing. The match is
        // case-sensitive, so keys must be spelled as in base_lines; a misspelled one silently
        // leaves its line in.
        for (const std::string &key : keys) drop = drop || line.rfind(key + " ", 0) == 0;
        if (!drop) text += line + "\n";
    }
    return text + extra;
}
std::string base(const std::string &extra = "") { return base_without({}, extra); }

// Gives each test a fresh directory holding at most one Rondel.ini. load() writes the text there,
// runs the reader on it and keeps the full result in read_, so a test can check the returned
// message first and then the line number or the settings.
class ConfigTest : public ::testing::Test {
  protected:
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal. A failed assertion here keeps the test body from running with an
    // empty dir_.
    void SetUp() override {
        char pattern[] = "/tmp/rondel-config-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        file_ = dir_ + "/Rondel.ini";
    }
    // The file goes first because rmdir removes only an empty directory. The result of remove is
    // ignored, since a test may have deleted the file itself.
    void TearDown() override {
        std::remove(file_.c_str());
        rmdir(dir_.c_str());
    }

    // Replaces the earlier content, so one test can load many texts in turn. Binary mode passes
    // carriage returns through as written, and the stream closes on return, so the text is on disk
    // before the reader opens it.
    void write(const std::string &text) {
        std::ofstream out(file_, std::ios::binary);
        out << text;
    }

    // "" when the file was read (its settings in read_), else the message
    // with the file name as {F}.
    std::string load(const std::string &text) {
        write(text);
        // The argument is a start path as in argv[0], not the name of the configuration file. No
        // program of that name exists in the directory; only the directory part matters, and
        // Rondel.ini is looked for there.
        const ConfigResult result = read_config((dir_ + "/rondel").c_str());
        read_ = result;
        if (result.ok()) return "";
        EXPECT_EQ(result.error->file, file_);
        std::string message = result.error->message;
        // Puts {F} in place of the random path so that the tables can hold fixed messages. The
        // loop ends because {F} does not contain the path it replaces.
        for (std::size_t at; (at = message.find(file_)) != std::string::npos;) message.replace(at, file_.size(), "{F}");
        return message;
    }

    // The result of the latest load(), overwritten by the next one. Its error may be read only
    // when ok() is false.
    ConfigResult read_;
    std::string dir_, file_;
};

struct MessageCase {
    const char *name;
    std::string text;
    std::string message;
};

// Many of these texts lack required keys as well, yet the expected message is about the faulty
// line: a fault in a line comes before the check for missing keys. Comment and blank lines count
// in the numbering, and the length limit holds for comments too.
TEST_F(ConfigTest, FirstFaultGivesItsMessage) {
    std::string many_pids;
    for (int i = 0; i < 30; ++i) many_pids += "DataPID = " + std::to_string(100 + i) + ", 1\n";
    const MessageCase cases[] = {
        {"blank third line, no = on the fourth", "Frequency = 11725\n# c\n \t \nSymbolRate 27500\n",
         "Syntax error in {F} line 4"},
        {"a lone carriage return is not blank", "Frequency = 11725\n\r\n", "Syntax error in {F} line 2"},
        {"unknown key", "Frequency = 11725\n  Polar  = H\n", "Command Polar not understood in {F} line 2"},
        {"key is matched whole", "Frequencyx = 11725\n", "Command Frequencyx not understood in {F} line 1"},
        {"frequency below", "Frequency = 9999.9\n", "Frequency out of limits in {F} line 1"},
        {"frequency above", "Frequency = 13000.01\n", "Frequency out of limits in {F} line 1"},
        {"hex is no decimal number", "Frequency = 0x2AD2\n", "Frequency out of limits in {F} line 1"},
        {"nan is no number", "Frequency = nan\n", "Frequency out of limits in {F} line 1"},
        {"symbol rate", "SymbolRate = 30000.5\n", "SymbolRate out of limits in {F} line 1"},
        {"oscillator 9750", "LocalOscillator = 9750\n", "LocalOscillator out of limits in {F} line 1"},
        {"oscillator 10600", "LocalOscillator = 10600\n", "LocalOscillator out of limits in {F} line 1"},
        {"oscillator above", "LocalOscillator = 11500.01\n", "LocalOscillator out of limits in {F} line 1"},
        {"symbol rate below", "SymbolRate = 999.99\n", "SymbolRate out of limits in {F} line 1"},
        {"alignment VV", "Alignment = VV\n", "Invalid Alignment in {F} line 1"},
        {"alignment with carriage return", "Alignment = V\r\n", "Invalid Alignment in {F} line 1"},
        {"alignment with a later #", "Alignment = H # horizontal\n", "Invalid Alignment in {F} line 1"},
        {"alignment empty", "Alignment =\n", "Invalid Alignment in {F} line 1"},
        {"LNBHigh 2", "LNBHigh = 2\n", "Invalid LNBHigh in {F} line 1"},
        {"LNBHigh that wraps in 32 bits", "LNBHigh = 4294967297\n", "Invalid LNBHigh in {F} line 1"},
        {"LNBPower -1", "LNBPower = -1\n", "Invalid LNBPower in {F} line 1"},
        {"ToneBurst 3", "ToneBurst = 3\n", "ToneBurst out of limits in {F} line 1"},
        {"DiseqcPort 17", "DiseqcPort = 17\n", "DiseqcPort out of limits in {F} line 1"},
        {"MACFilter 2", "MACFilter = 2\n", "Invalid MACFilter in {F} line 1"},
        {"repeat reported before its bad value", base("FREQUENCY = 1\n"), "Frequency redefined in {F} line 12"},
        {"repeated MACFilter", base("macfilter = 1\n"), "MACFilter redefined in {F} line 12"},
        {"repeated IPAddress", base("IPAddress = 1.2.3.4\n"), "IPAddress redefined in {F} line 12"},
        {"DataPID without comma", "DataPID = 1ff0\n", "Syntax error in {F} line 1"},
        {"DataPID mode 0", "DataPID = 1ff0, 0\n", "DataPID Mode of limits in {F} line 1"},
        {"DataPID mode 6", "DataPID = 1ff0,6\n", "DataPID Mode of limits in {F} line 1"},
        {"31st DataPID before its value", many_pids + "DataPID = junk\n", "Too many DataPID in {F} line 31"},
        {"IP field 300", "IPAddress = 192.168.1.300\n", "IPAddress error in {F} line 1"},
        {"IP three fields", "IPAddress = 1.2.3\n", "IPAddress error in {F} line 1"},
        {"IP five fields", "IPAddress = 1.2.3.4.5\n", "IPAddress error in {F} line 1"},
        {"IP negative field", "IPAddress = 1.-2.3.4\n", "IPAddress error in {F} line 1"},
        {"missing Frequency and SymbolRate", base_without({"Frequency", "SymbolRate"}),
         "Frequency does not appear in {F}"},
        {"missing LocalOscillator", base_without({"LocalOscillator"}), "LocalOscillator does not appear in {F}"},
        {"missing DiseqcPort", base_without({"DiseqcPort"}), "DiseqcPort does not appear in {F}"},
        {"missing DataPID", base_without({"DataPID"}), "At least one DataPID must appear in {F}"},
        {"missing MACFilter", base_without({"MACFilter"}), "MACFilter does not appear in {F}"},
        {"no address with MACFilter 0", base_without({"IPAddress"}), "IPAddress not defined, but MACFilter = 0 in {F}"},
        {"line of 1024 characters", base("# " + std::string(1022, 'x') + "\nFrequency = 1\n"),
         "Line longer than 1023 characters in {F} line 12"},
        {"long last line without line end", "#\n" + std::string(3000, '#'),
         "Line longer than 1023 characters in {F} line 2"},
    };
    for (const MessageCase &c : cases) {
        SCOPED_TRACE(c.name);
        // An EXPECT, so that one wrong message does not hide the remaining cases; SCOPED_TRACE
        // names the case that failed.
        EXPECT_EQ(load(c.text), c.message);
        // The line the message names, 0 for a fault of the whole file.
        const auto at = c.message.rfind(" line ");
        const int line = at == std::string::npos ? 0 : std::stoi(c.message.substr(at + 6));
        // Must stop the test on failure, because the next line dereferences the error.
        ASSERT_FALSE(read_.ok());
        EXPECT_EQ(read_.error->line, line);
    }
}

// An accepted text with the way its settings differ from those of the base file. An empty expect
// means that the text is only another spelling of the base file.
struct SettingsCase {
    const char *name;
    std::string text;
    std::function<void(Settings &)> expect; // changes from the base file's settings
};

// The settings that base() must give. Two of them are the reverse of the file's value: LNBHigh = 1
// becomes lnbmode 0 and LNBPower = 1 becomes lnbpower 0. Alignment H becomes 1, and the PID 1ff0
// is read as hexadecimal. A change to base_lines has to be made here too.
Settings base_settings() {
    Settings s;
    s.frequency = 11725;
    s.symbolrate = 27500;
    s.localoscillator = 10750;
    s.alignment = 1;
    s.lnbmode = 0;
    s.lnbpower = 0;
    s.toneburst = 2;
    s.diseqcport = 0;
    s.datapid[0] = 0x1FF0;
    s.datamode[0] = 3;
    s.pid_count = 1;
    s.macfilter = 0;
    s.ipaddr[0] = 192, s.ipaddr[1] = 168, s.ipaddr[2] = 1, s.ipaddr[3] = 2;
    return s;
}

TEST_F(ConfigTest, AcceptedFilesGiveTheirSettings) {
    // Some cases expect less change than their text suggests: 2.75e4 is 27500, the base symbol
    // rate, so only lnbpower differs there. Near 13000 single-precision values lie 1/1024 apart,
    // about 0.00098, so 13000.0004 rounds down to 13000 and stays within the limit, while 13000.01
    // in the fault table does not.
    const SettingsCase cases[] = {
        {"the base file", base(), [](Settings &) {}},
        {"keys in any case, blanks, tabs, comments, no final line end",
         "# sample\n\n FREQUENCY\t=\t11725 \nsymbolrate=27500\n\t# indented comment\nLocalOSCILLATOR = 10750\n"
         "alignment = h\nLnbHigh = 1\nLNBPOWER = 1\ntoneburst = 2\ndiseqcport = 0\ndatapid = 1ff0 , 3\n"
         "MacFilter = 0\nipaddress = 192.168.1.2",
         [](Settings &) {}},
        {"range ends",
         base_without({"Frequency", "SymbolRate", "LocalOscillator"},
                      "Frequency = 10000\nSymbolRate = 30000\nLocalOscillator = 11500\n"),
         [](Settings &s) { s.frequency = 10000, s.symbolrate = 30000, s.localoscillator = 11500; }},
        {"13000.0004 is 13000 in single precision",
         base_without({"Frequency", "SymbolRate", "LocalOscillator"},
                      "Frequency = 13000.0004\nSymbolRate = 1000\nLocalOscillator = 10750\n"),
         [](Settings &s) { s.frequency = 13000, s.symbolrate = 1000; }},
        {"numbers with text, exponent or carriage return after them",
         base_without({"Frequency", "SymbolRate", "LNBPower"},
                      "Frequency = 11725 MHz # Astra\nSymbolRate = 2.75e4\r\nLNBPower = off\n"),
         [](Settings &s) { s.lnbpower = 1; }},
        {"band, power, polarization, tone, port",
         base_without({"Alignment", "LNBHigh", "LNBPower", "ToneBurst", "DiseqcPort"},
                      "Alignment = v\nLNBHigh = 0\nLNBPower = 0\n"
                      "ToneBurst = 0\nDiseqcPort = 16\n"),
         [](Settings &s) { s.alignment = 0, s.lnbmode = 1, s.lnbpower = 1, s.toneburst = 0, s.diseqcport = 16; }},
        {"data PIDs in order, hex with and without 0x, no digits",
         base_without({"DataPID"}, "DataPID = 0x12345,1\nDataPID =  \t1FF0 ,\t5 \nDataPID = zz, 2\n"),
         [](Settings &s) {
             // The base PID was dropped, so these three are the whole list, in file order. 0x12345
             // is kept in full here and cut to 16 bits only when the records are made. "zz" has no
             // hexadecimal digits and reads as 0, but still takes an entry.
             s.pid_count = 3;
             s.datapid[0] = 0x12345, s.datamode[0] = 1;
             s.datapid[1] = 0x1FF0, s.datamode[1] = 5;
             s.datapid[2] = 0, s.datamode[2] = 2;
         }},
        {"MAC filtering keeps 10.10.10.10", base_without({"MACFilter", "IPAddress"}, "MACFilter = 1\n"),
         [](Settings &s) { s.macfilter = 1, s.ipaddr[0] = s.ipaddr[1] = s.ipaddr[2] = s.ipaddr[3] = 10; }},
        {"empty IP field reads 0", base_without({"IPAddress"}, "IPAddress = 1..3.4\n"),
         [](Settings &s) { s.ipaddr[0] = 1, s.ipaddr[1] = 0, s.ipaddr[2] = 3, s.ipaddr[3] = 4; }},
        {"a line of exactly 1023 characters", base("#" + std::string(1022, 'x') + "\n"), [](Settings &) {}},
    };
    for (const SettingsCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Ends the test at an unexpected fault, as comparing settings after a failed read would
        // only add misleading failures.
        ASSERT_EQ(load(c.text), "");
        const Settings &settings = read_.settings;
        EXPECT_EQ(std::string(settings.program_path), dir_);
        // Built anew for each case, so the changes of one case cannot reach the next.
        Settings want = base_settings();
        c.expect(want);
        EXPECT_EQ(settings.frequency, want.frequency);
        EXPECT_EQ(settings.symbolrate, want.symbolrate);
        EXPECT_EQ(settings.localoscillator, want.localoscillator);
        EXPECT_EQ(settings.alignment, want.alignment);
        EXPECT_EQ(settings.lnbmode, want.lnbmode);
        EXPECT_EQ(settings.lnbpower, want.lnbpower);
        EXPECT_EQ(settings.toneburst, want.toneburst);
        EXPECT_EQ(settings.diseqcport, want.diseqcport);
        // The loop below runs to the expected count, so a differing count must stop the test
        // first. Entries past the count are not compared.
        ASSERT_EQ(settings.pid_count, want.pid_count);
        for (int i = 0; i < want.pid_count; ++i) {
            EXPECT_EQ(settings.datapid[i], want.datapid[i]) << i;
            EXPECT_EQ(settings.datamode[i], want.datamode[i]) << i;
        }
        EXPECT_EQ(settings.macfilter, want.macfilter);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(settings.ipaddr[i], want.ipaddr[i]) << i;
    }
}

TEST_F(ConfigTest, MissingFileIsNamedInFull) {
    EXPECT_EQ(load(base()), "");
    std::remove(file_.c_str());
    const ConfigResult result = load_config(read_.settings);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->message, "Cannot open " + file_);
    EXPECT_EQ(result.error->file, file_);
    EXPECT_EQ(result.error->line, 0);
}

// The directory this test program lies in, as the kernel knows it.
std::string own_directory() {
    char exe[4096];
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    // A failed call gives a text that is no real directory, so the bare-name cases fail visibly
    // instead of comparing against an empty path. readlink writes no terminating zero, which is
    // why the string is built from the returned length.
    if (length <= 0) return "(unknown)";
    const std::string path(exe, std::size_t(length));
    return path.substr(0, path.rfind('/'));
}

// The directory is what stands before the last slash, without that slash, so "/rondel" gives an
// empty string. The long case is 1011 characters plus "/r", 1013 in all, the longest start path
// accepted.
TEST(GetPaths, DirectoryOfTheStartPath) {
    const struct {
        std::string start, directory;
    } cases[] = {
        {"/opt/rondel/bin/rondel", "/opt/rondel/bin"},
        {"./rondel", "."},
        {"/rondel", ""},
        {std::string(1011, 'a') + "/r", std::string(1011, 'a')},
        // A bare name, as a shell or a service manager passes one after a
        // search of PATH: never the current directory.
        {"rondel", own_directory()},
        {"", own_directory()},
    };
    for (const auto &c : cases) {
        // Cuts the label to 40 characters, as one start path is over a thousand long.
        SCOPED_TRACE(c.start.substr(0, 40));
        const ConfigResult result = get_paths(c.start.c_str());
        ASSERT_TRUE(result.ok()) << result.error->message;
        EXPECT_EQ(std::string(result.settings.program_path), c.directory);
    }
}

TEST(GetPaths, StartPathLongerThan1013IsRefused) {
    for (const std::size_t length : {1013u, 1014u}) {
        // The slash and length - 1 letters make exactly length characters. The only slash comes
        // first, so the directory would be empty: the path is refused for its own length, not for
        // that of its directory.
        const std::string start = "/" + std::string(length - 1, 'a');
        const ConfigResult result = get_paths(start.c_str());
        if (length == 1013) {
            EXPECT_TRUE(result.ok());
            continue;
        }
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error->message, "Working PATH too long !");
        // No file is involved yet at this stage, so the error names none.
        EXPECT_EQ(result.error->file, "");
    }
}

// A carriage return is not trimmed and also shields the blanks inside it, so "\r x \r" comes back
// unchanged.
TEST(RemoveSpaces, TrimsBlanksAndTabsOnly) {
    const struct {
        std::string in, out;
    } cases[] = {
        {" \t key = value \t ", "key = value"}, {"\r x \r", "\r x \r"}, {" \t ", ""}, {"", ""}, {"a", "a"},
    };
    for (const auto &c : cases) {
        std::string text = c.in;
        // Works in place on the characters and cannot change the size of the std::string. The
        // result is therefore read through c_str(), up to its terminating zero; comparing text
        // itself would include the old tail.
        remove_spaces(text.data());
        EXPECT_EQ(std::string(text.c_str()), c.out) << '"' << c.in << '"';
    }
}

// Besides the five modes this checks the values just outside them, 0 and 6, and a negative one, so
// a table lookup without a range check would be caught.
TEST(EncapsulationName, NamesOfTheModes) {
    const struct {
        int mode;
        std::string name;
    } cases[] = {
        {1, "Data Piping"},   {2, "Data Streaming"}, {3, "Multiprotocol Encapsulation"},
        {4, "Data Carousel"}, {5, "Sagem"},          {0, "Unknown"},
        {6, "Unknown"},       {-1, "Unknown"},
    };
    for (const auto &c : cases) EXPECT_EQ(encapsulation_name(c.mode), c.name) << c.mode;
}

// The daemon and varo tune --config send what this rule makes of the settings.
TEST(SettingsRecords, MegahertzBecomeKilohertzTruncated) {
    // The product with 1000 has to be formed in more than single precision. 11725.3f times 1000 is
    // 11725299.8, and a float of that size holds whole numbers only, so it would round to 11725300
    // before the truncation. The symbol rate is not scaled, merely truncated: 27500.9 gives 27500.
    const struct {
        float frequency, symbolrate, oscillator;
        u32 frequency_khz, symbolrate_ksps, oscillator_khz;
    } cases[] = {
        {11725.0f, 27500.0f, 10750.0f, 11725000, 27500, 10750000},
        // 11725.3f is 11725.2998046875: truncated, not rounded.
        {11725.3f, 27500.9f, 10750.5f, 11725299, 27500, 10750500},
        // 10000.001f is 10000.0009765625: 10000000.97 truncates to 10000000.
        {10000.001f, 1000.0f, 11500.0f, 10000000, 1000, 11500000},
        {12999.999f, 29999.99f, 10999.999f, 12999999, 29999, 10999999},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.frequency);
        Settings s;
        s.frequency = c.frequency;
        s.symbolrate = c.symbolrate;
        s.localoscillator = c.oscillator;
        const CardRecords r = settings_records(s);
        EXPECT_EQ(r.transponder.DownlinkFrequency, c.frequency_khz);
        EXPECT_EQ(r.transponder.SymbolRate, c.symbolrate_ksps);
        EXPECT_EQ(r.lnb.LocalOscillator, c.oscillator_khz);
        EXPECT_EQ(r.transponder.TransponderNumber, 0u);
    }
}

// The settings chosen differ from zero, so a field that was never copied shows up. An lnbmode of 1
// must become LNB_LOW and an lnbpower of 1 LNB_POWER_OFF, in keeping with the reversed meaning
// these settings have when read from the file.
TEST(SettingsRecords, EveryFieldFromItsSetting) {
    Settings s;
    s.alignment = 1, s.lnbmode = 1, s.lnbpower = 1, s.toneburst = 2, s.diseqcport = 16;
    s.pid_count = 3;
    // The second PID needs more than 16 bits: 0x12345 must arrive as 0x2345. The third is 0, which
    // is still a valid entry and must not end the list.
    const int pids[] = {0x1FF0, 0x12345, 0}, modes[] = {3, 1, 5};
    for (int i = 0; i < 3; ++i) s.datapid[i] = pids[i], s.datamode[i] = modes[i];
    const CardRecords r = settings_records(s);
    // The name is an array of bytes, hence the cast; the comparison relies on a terminating zero
    // within it.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.lnb.SatelliteName)), "Rondel");
    EXPECT_EQ(r.lnb.SwitchOnOff, LNB_LOW);
    EXPECT_EQ(r.lnb.LNBPower, LNB_POWER_OFF);
    EXPECT_EQ(r.lnb.ToneBurst, 2);
    EXPECT_EQ(r.lnb.DiseqcPort, 16);
    EXPECT_EQ(r.transponder.SignalType, SIGNAL_HORIZONTAL);
    // Stops the test before the loop reads entries that were not filled.
    ASSERT_EQ(r.data_count, 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The card takes the low 16 bits of an overlong PID.
        const u16 pid = static_cast<u16>(pids[i]);
        // Both numbers are the entry's index counted from 0, so the order of the settings is the
        // order of the records.
        EXPECT_EQ(r.data[i].DataNumber, static_cast<u32>(i));
        EXPECT_EQ(r.data[i].pgnumber, i);
        EXPECT_EQ(r.data[i].DataPID, pid);
        EXPECT_EQ(r.data[i].Encapsulation, modes[i]);
        EXPECT_EQ(r.data[i].SetFlag, 1);
        EXPECT_EQ(r.data[i].ManualAdd, 1);
        // The registration record repeats the PID, cut in the same way, and the encapsulation of
        // the data record at the same index. The two arrays have to stay in step.
        EXPECT_EQ(r.registration[i].DataPID, pid);
        EXPECT_EQ(r.registration[i].Encapsulation, modes[i]);
        EXPECT_EQ(r.registration[i].TransportID, 0);
        EXPECT_EQ(r.registration[i].PmtPID, 0);
    }
    // With three PIDs, index 3 is the first unused entry.
    EXPECT_EQ(r.data[3].DataPID, 0) << "entries past the count stay empty";
}

} // namespace
