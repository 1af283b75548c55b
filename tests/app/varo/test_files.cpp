// varo's files in-process: the fields of a channel file's entries turned into
// records, empty listings, and the one helper that adds entries to the
// channel database (as a scan's findings use it).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "card/reception.h"
#include "cli_failure.h"
#include "core/common.h"
#include "files/channels.h"
#include "files/database.h"
#include "files/dvbv5.h"
#include "files/favorites.h"
#include "scan/scan.h"
#include "schema_check.h"

namespace {

using namespace cli;
using nlohmann::json;

TEST(Records, FieldsToRecords) {
    PidOptions pid;
    // The fields arrive as text, and both hexadecimal and decimal are read: "0x100" becomes 256
    // and "1101" stays 1101. The word "carousel" becomes encapsulation 4.
    pid.pid = "0x100";
    pid.encapsulation = "carousel";
    pid.transport_id = "1101";
    pid.program_number = "28106";
    pid.pmt_pid = "32";
    const SETDATA_STRUCTURE d = pid_record(pid);
    EXPECT_EQ(d.DataPID, 0x100);
    EXPECT_EQ(d.Encapsulation, 4);
    EXPECT_EQ(d.TransportID, 1101);
    EXPECT_EQ(d.pgnumber, 28106);
    EXPECT_EQ(d.PmtPID, 32);
    // 65536 is one more than 16 bits can hold. It has to be refused, since storing it in a 16-bit
    // field would silently turn it into 0.
    pid.transport_id = "65536";
    EXPECT_TRUE(failure_of([&] { pid_record(pid); }));

    ProgramFields f;
    f.name = "Das Erste";
    f.video_pid = "0x100";
    f.audio_pids = {"257", "258"};
    TVPROGRAM_STRUCTURE p = program_record(f);
    EXPECT_EQ(p.PcrPID, 0x100) << "the PCR PID defaults to the video PID";
    EXPECT_EQ(p.AudioPIDCount, 2);
    EXPECT_EQ(p.AudioPID[1], 258);
    EXPECT_EQ(p.TVorRadio, 1);
    EXPECT_EQ(p.ManualAdd, 1);
    // A radio program may have video PID 0, and this call must succeed. The first row of the table
    // below shows the same value refused when radio is not set.
    f.radio = true;
    f.video_pid = "0";
    EXPECT_EQ(program_record(f).TVorRadio, 0);

    // Each row spoils one field of an otherwise accepted program and gives a part of the message
    // that must name the reason.
    const struct {
        std::function<void(ProgramFields &)> set;
        const char *says;
    } refused[] = {
        {[](ProgramFields &g) { g.video_pid = "0"; }, "needs --video-pid"},
        {[](ProgramFields &g) { g.name = std::string(32, 'n'); }, "at most 31 bytes"},
        {[](ProgramFields &g) { g.audio_pids.assign(7, "1"); }, "at most 6 audio PIDs"},
        {[](ProgramFields &g) { g.teletext_pid = "0x2000"; }, "above 0x1FFF"},
    };
    for (const auto &r : refused) {
        ProgramFields g;
        // The base sits exactly on the limits, a 31-byte name and six audio PIDs, so the rows with
        // 32 bytes and 7 PIDs go over by just one.
        g.name = std::string(31, 'n');
        g.video_pid = "256";
        g.audio_pids.assign(6, "1");
        // The base is checked before the row changes it. Otherwise a fault in the base could cause
        // the failure and the row would prove nothing.
        EXPECT_FALSE(failure_of([&] { program_record(g); })) << "the row's base is accepted";
        r.set(g);
        const auto failure = failure_of([&] { program_record(g); });
        // This must be an ASSERT, because the next line reads through failure and an empty one has
        // no message.
        ASSERT_TRUE(failure) << r.says;
        EXPECT_NE(failure->message.find(r.says), std::string::npos) << failure->message;
    }

    // The fields are set by position: frequency, symbol rate, polarization, transport ID. The
    // frequency is given in MHz and stored in kHz, so "12188" becomes 12188000, and a small "v" is
    // accepted for vertical.
    TransponderFields t{"12188", "27500", "v", "1101"};
    const TR_STRUCTURE tr = transponder_record(t);
    EXPECT_EQ(tr.DownlinkFrequency, 12188000u);
    EXPECT_EQ(tr.SignalType, SIGNAL_VERTICAL);
    EXPECT_EQ(tr.TransportID, 1101);
    DataFields df;
    df.pid = "0x400";
    EXPECT_EQ(data_record(df).Encapsulation, 3) << "mpe by default";
}

TEST(Files, EmptyListings) {
    const LNB_STRUCTURE lnb{};
    // The text after the first line feed is compared, so the heading line may say what it likes
    // and the rest must be just this one line.
    EXPECT_EQ(channels_text(lnb, {}).substr(channels_text(lnb, {}).find('\n') + 1), "No transponders\n");
    // An empty list must come out as an empty array, not as null or a missing key, so that a
    // reader of the JSON can loop over it without a special case.
    EXPECT_EQ(channels_json(lnb, {}).at("transponders"), json::array());
    EXPECT_EQ(favorites_text({}), "No favorites\n");
    EXPECT_EQ(favorites_json({}), (json{{"favorites", json::array()}}));

    Transponder t{};
    t.record = TR_STRUCTURE{1, 12188000, 27500, SIGNAL_HORIZONTAL, 1101};
    t.programs.resize(1);
    t.programs[0].ProgramNumber = 101;
    const json j = channels_json(lnb, {t});
    // The size is asserted first because the lines below use operator[] on a const json, which
    // does not check that the key or the index exists. The calls to at() do check.
    ASSERT_EQ(j.at("transponders").size(), 1u);
    EXPECT_EQ(j["transponders"][0].at("programs")[0].at("number"), 101);
    // The transponder has a program but no data channels, and the key must still be there with an
    // empty array.
    EXPECT_EQ(j["transponders"][0].at("data_channels"), json::array());
    FAVORITE_STRUCTURE f{};
    f.TvInfo.ProgramNumber = 101;
    const std::string fav = favorites_text({f, f});
    // The right side is the offset just after the second line feed, so the second entry must start
    // exactly on the third line. The same favorite is passed twice on purpose: duplicates are
    // listed separately, not merged.
    EXPECT_EQ(fav.rfind("2. Transponder", std::string::npos), fav.find('\n', fav.find('\n') + 1) + 1) << fav;
    // Positions count from 1 while the array counts from 0, so index 1 holds position 2.
    EXPECT_EQ(favorites_json({f, f}).at("favorites")[1].at("position"), 2);
}

// ---- the channel database ------------------------------------------------------------

class Database : public ::testing::Test {
  protected:
    // The database is reached without a handle, so its contents would carry over from one test to
    // the next. Freeing it first lets the tests rely on numbering from 1, as in "transponder 1
    // holds 99".
    void SetUp() override { Varo_FreeTransponderStructure(); }
    void TearDown() override { Varo_FreeTransponderStructure(); }
    static u32 transponder(u32 khz) {
        // The first field, the number, is passed as 0, and the result is the number the database
        // uses. Symbol rate and polarization are fixed here, so callers vary the frequency alone.
        return find_or_add_transponder(TR_STRUCTURE{0, khz, 27500, SIGNAL_HORIZONTAL, 0});
    }
};

TEST_F(Database, FindOrAddTransponder) {
    const u32 first = transponder(12000000);
    EXPECT_EQ(transponder(12000000), first) << "found, not added again";
    EXPECT_EQ(Varo_GetNumOfTransponder(), 1u);
    EXPECT_EQ(find_or_add_transponder(TR_STRUCTURE{0, 12000000, 27500, SIGNAL_VERTICAL, 0}), 2u)
        << "another polarization is another transponder";
    // The symbol rate is part of the identity too. With the same frequency and polarization as the
    // first transponder but 22000 instead of 27500, it becomes number 3.
    EXPECT_EQ(find_or_add_transponder(TR_STRUCTURE{0, 12000000, 22000, SIGNAL_HORIZONTAL, 0}), 3u);
}

TEST_F(Database, AddEntryUnlessPresentWithinTheLimit) {
    const u32 number = transponder(12000000);
    // A case wraps one overload of add_entry together with its counter, so that programs and data
    // channels go through the same steps below.
    struct Case {
        const char *name;
        std::function<bool(u16 key, bool skip)> add; // key: service id or PID
        std::function<u32()> count;
        const char *plural;
    };
    const Case cases[] = {
        {"programs",
         [&](u16 key, bool skip) {
             TVPROGRAM_STRUCTURE p{};
             // For programs the key that decides whether an entry is present already is pgnumber;
             // for data channels it is DataPID. The other fields are the same from one call to the
             // next.
             p.pgnumber = key;
             return add_entry(number, p, skip);
         },
         [&] { return Varo_GetNumOfProgram(number); }, "programs"},
        {"data channels",
         [&](u16 key, bool skip) {
             DATAPROGRAM_STRUCTURE d{};
             d.DataPID = key;
             d.Encapsulation = 3;
             return add_entry(number, d, skip);
         },
         [&] { return Varo_GetNumOfData(number); }, "data channels"},
    };
    // Both cases use the same transponder, so the second one starts when the programs are already
    // full. It passes only if each kind has a limit of its own.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.add(7, true));
        EXPECT_FALSE(c.add(7, true)) << "there already";
        EXPECT_EQ(c.count(), 1u);
        // With skip off, the duplicate is stored as a second entry. That is why the count two
        // lines on is 3: 7, 7 again and 8.
        EXPECT_TRUE(c.add(7, false)) << "added all the same when asked";
        EXPECT_TRUE(c.add(8, true));
        EXPECT_EQ(c.count(), 3u);
        // The keys start at 100 to stay clear of 7 and 8. From 3 entries it takes 96 more to reach
        // 99, so the last key is 195 and 999 is still unused for the failure below.
        for (u16 key = 100; c.count() < max_entries; ++key) ASSERT_TRUE(c.add(key, true));
        // Presence has to be looked up before the limit is checked. In the other order, adding a
        // known entry to a full transponder would fail instead of returning false.
        EXPECT_FALSE(c.add(7, true)) << "present is no failure, even when full";
        // A new key on a full transponder fails in both modes, since skip only concerns entries
        // that are there already.
        for (bool skip : {true, false}) {
            const auto failure = failure_of([&] { c.add(999, skip); });
            ASSERT_TRUE(failure) << "the 100th";
            EXPECT_EQ(failure->status, exit_failure);
            EXPECT_EQ(failure->message, std::string("transponder 1 holds 99 ") + c.plural + " already");
        }
        // The refused calls must have stored nothing.
        EXPECT_EQ(c.count(), max_entries);
    }
}

TEST_F(Database, FindingsAddedOnce) {
    const u32 number = transponder(12000000);
    // make_unique zeroes the structure, so the fields not set below are known to be 0.
    auto si = std::make_unique<SI_STRUCTURE>();
    si->NumOfProgram = 3;
    for (u32 i = 0; i < 3; ++i) {
        si->TvInfo[i].pgnumber = static_cast<u16>(10 + i);
        // The scan's teletext PID is set here so that the check below can show that it is not
        // carried into the stored program, where TTxtPID must be 0.
        si->TvInfo[i].TTxtPID = 0x30;
        si->TvInfo[i].AudioPIDCount = 1;
        si->TvInfo[i].AudioPID[0] = 0x101;
        si->TvInfo[i].AudioPID[3] = 0x999; // past the count: not kept
    }
    si->NumOfData = 2;
    si->DataInfo[0].DataPID = 0x400;
    si->DataInfo[1].DataPID = 0x401;
    // The result counts the entries that were really added, not those found, which is what the
    // second call below relies on.
    const ScanAdded first = add_findings(number, *si);
    EXPECT_EQ(first.programs, 3u);
    EXPECT_EQ(first.data, 2u);
    EXPECT_EQ(first.transponder, number);
    TVPROGRAM_STRUCTURE p{};
    // A program's number is made of the transponder's number times 100 plus its place, counted
    // from 1. Transponder 1 and place 2 give 102, the second program, whose pgnumber is 11. Only
    // this field is set before the call, and the rest of the record is filled in.
    p.ProgramNumber = number * 100 + 2;
    ASSERT_EQ(Varo_GetInfoProgram(&p), 0);
    EXPECT_EQ(p.pgnumber, 11);
    EXPECT_EQ(p.TTxtPID, 0);
    EXPECT_EQ(p.AudioPID[3], 0);

    // The second scan finds the same three programs and one more. The known ones are skipped, so
    // one is added and the total is 4, while both data channels are there already.
    si->NumOfProgram = 4;
    si->TvInfo[3].pgnumber = 99;
    const ScanAdded again = add_findings(number, *si);
    EXPECT_EQ(again.programs, 1u) << "only the new one";
    EXPECT_EQ(again.data, 0u);
    EXPECT_EQ(Varo_GetNumOfProgram(number), 4u);
    EXPECT_EQ(Varo_GetNumOfData(number), 2u);
}

// ---- libdvbv5's dvbv5 reader ---------------------------------------------------------------

class Dvbv5Read : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "varo-dvbv5-XXXXXX").string();
        // mkdtemp writes the final name over the six X characters, so it needs the string's own
        // buffer. dir_ is set only after it has succeeded.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string &name, const std::string &bytes) const {
        const std::string path = dir_ + "/" + name;
        // The stream is a temporary and closes at the end of this statement, so the bytes are in
        // the file before its path is returned. Truncating lets the sweep below write the same
        // name again and again.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return path;
    }

    // Whether libdvbv5's own reader, in a child, writes past its 80-byte
    // message buffer on the file: the child dies (the checked sprintf aborts
    // it) or, where a sanitizer's sprintf stands in for the checked one and
    // lets it live, the message it ends with is 80 bytes or longer.
    static bool overruns(const std::string &path, dvb_file_formats format = FILE_DVBV5) {
        // The library is fetched before the fork, so a failure to get it shows up in the test
        // itself and is not mistaken for a child that died on the file.
        const Dvbv5 &library = dvbv5();
        std::FILE *said = std::tmpfile();
        EXPECT_NE(said, nullptr);
        const pid_t child = fork();
        if (child == 0) {
            // The library reports on standard error, so the child's descriptor is pointed at the
            // temporary file, which the parent reads afterwards.
            dup2(fileno(said), STDERR_FILENO);
            const DvbFile file(library.read_file_format(path.c_str(), SYS_DVBS, format));
            // _exit ends the child at once, without exit handlers and without flushing output
            // buffers copied from the parent, which would otherwise print the test's own output
            // twice.
            _exit(0);
        }
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        std::string text;
        // Parent and child share one file position, and the child's writing has moved it to the
        // end. Without the rewind nothing would be read.
        std::rewind(said);
        for (int c; (c = std::fgetc(said)) != EOF;) text += char(c);
        std::fclose(said);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return true;
        const std::size_t from = text.rfind("ERROR "), to = text.rfind(" while parsing line ");
        // The 6 is the length of "ERROR ", so the difference is the length of the message text
        // alone. A text of 80 bytes needs 81 with its closing NUL, one more than the buffer has,
        // while 79 just fits.
        return from != std::string::npos && to != std::string::npos && to - from - 6 >= 80;
    }

    // Makes a file's bytes readable in a failure message. The backslash is escaped as well, as
    // \x5c, so an escape in the output cannot be confused with the same characters in the file.
    static std::string shown(const std::string &bytes) {
        std::string out;
        for (const char c : bytes) {
            // char may be signed. Without the cast, a byte such as 0xA0 would be negative and
            // would print as ffffffa0.
            const auto byte = static_cast<unsigned char>(c);
            if (byte >= 0x20 && byte < 0x7F && c != '\\') {
                out += c;
            } else {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
                out += escaped;
            }
        }
        return out;
    }

    std::string dir_;
};

// The guard refuses a file exactly when libdvbv5 1.22 would overrun its buffer
// on it: a byte of each kind the reader tells apart (every control byte,
// blanks, '=', the bytes that mark a line, ordinary ones and bytes above 0x7F)
// as padding before and after a value, one byte short of the overrun, at it
// and far past it; keys of several lengths; the ways the reader cuts a key;
// the lines where it stops reading.
TEST_F(Dvbv5Read, TheGuardRefusesExactlyWhatLibdvbv5Overruns) {
    // A complete, valid entry that the sweep puts before most of its test lines, so that the
    // reader has accepted something by the time it reaches them.
    const std::string entry = "[Sat]\n\tDELIVERY_SYSTEM = DVBS\n\tFREQUENCY = 12000000\n\tSYMBOL_RATE = 22000000\n";
    std::vector<std::string> files;
    // The overrun starts where key and value together pass 57 bytes.
    const auto padded = [&](const std::string &key, const std::string &value, char pad, bool before) {
        // For POLARIZATION, 12 bytes long, start is 46, so the values are 45, 46 and 80 bytes
        // long. HORIZONTAL takes 10 of them and the padding fills the other 35, 36 or 70. The
        // sizes are unsigned: a key of 58 bytes or more, or a value longer than start - 1, would
        // wrap around.
        const std::size_t start = 58 - key.size();
        for (const std::size_t length : {start - 1, start, std::size_t(80)}) {
            const std::string padding(length - value.size(), pad);
            files.push_back(entry + "\t" + key + " = " + (before ? padding + value : value + padding) + "\n");
        }
    };
    std::string pads = "=#[]A\x7f\x80\xa0\xff";
    // Adds the 33 bytes from NUL up to and including the blank. The string then holds a NUL in the
    // middle, which std::string keeps, so it must not be handled as a C string.
    for (char control = 0; control <= ' '; ++control) pads += control;
    for (const char pad : pads) {
        padded("POLARIZATION", "HORIZONTAL", pad, true);
        padded("POLARIZATION", "HORIZONTAL", pad, false);
    }
    // The limit applies to key and value together, so it moves with the key: the value may have 54
    // bytes after LNB but only 34 after ISDBT_LAYERA_MODULATION. The value is empty here, so the
    // padding makes up the whole length.
    for (const std::string key : {"ISDBT_LAYERA_MODULATION", "DELIVERY_SYSTEM", "modulation", "COUNTRY", "Inner_Fec",
                                  "VCHANNEL", "LNB", "FREQUENCY", "AUDIO_PID", "NO_SUCH_KEY"})
        for (const char pad : {' ', '\r', 'x'}) padded(key, "", pad, false);
    // With the 12 bytes of POLARIZATION, 46 gives 58 and passes the limit of 57, while 45 gives
    // exactly 57 and does not.
    const std::string over(46, 'A'), under(45, 'A');
    for (const std::string &line :
         {// How the key is cut: its last byte goes, then the blanks before it.
          "POLARIZATION=" + over, "POLARIZATIONX=" + over, "POLARIZATIONX =" + over, "POLARIZATION\r=" + over,
          "POLARIZATION \r=" + over, "POLARIZATION\t\t=" + over, "POLARIZATION\t\t=" + under,
          "\t POLARIZATION =" + over, "\vPOLARIZATION =" + over, "==POLARIZATION =" + over, "= POLARIZATION =" + over,
          "POLARIZATION = =" + under, "POLARIZATION = " + under + "=",
          // Lines the reader skips, and one it cuts at a NUL.
          "#POLARIZATION = " + over, "\aPOLARIZATION = " + over, std::string("\0POLARIZATION = ", 16) + over,
          "POLARIZATION = " + under + std::string(1, '\0') + over}) {
        files.push_back(entry + line + "\n");
    }
    // A line that overruns if the reader gets as far as it. Whether it does depends on the line
    // put before it below.
    const std::string overrun = "POLARIZATION = " + over + "\n";
    for (const std::string &before : {// Lines where the reader stops, and an overrun after them it never reaches.
                                      std::string(), std::string("NO VALUE\n"), std::string("KEY=\n"),
                                      std::string("===\n"), std::string("[\0]\n", 4), std::string("[]]\n")}) {
        // Each stopping line is tried at the start of the file and again after a complete entry,
        // since the reader may treat it differently once an entry is open.
        files.push_back(before + overrun);
        files.push_back(entry + before + overrun);
    }
    files.push_back(entry + "POLARIZATION = " + over);  // no line feed at the end
    files.push_back(entry + "POLARIZATION = " + under); // no line feed at the end
    files.push_back(entry + "\t[]]\n" + overrun);       // "[]]" names an entry "\n"
    // Swaps the closing line feed for a carriage return and a line feed, so the value is followed
    // by one more byte that the reader may or may not count.
    files.push_back(entry + overrun.substr(0, overrun.size() - 1) + "\r\n");

    unsigned refused = 0;
    for (const std::string &bytes : files) {
        // The label shows the file from its last tab on, which is usually the line being tested,
        // or the whole file if it has no tab.
        SCOPED_TRACE(shown(bytes.substr(bytes.rfind('\t') == std::string::npos ? 0 : bytes.rfind('\t'))));
        const std::string path = write("sweep.conf", bytes);
        const auto failure = failure_of([&] { refuse_values_libdvbv5_overruns(path, "sweep.conf", exit_data, "x"); });
        // The guard's verdict is held against what the library really does with the same file, not
        // against a list of expected results. ASSERT ends the sweep at the first disagreement, and
        // the label above shows the bytes.
        ASSERT_EQ(failure.has_value(), overruns(path)) << (failure ? failure->message : "accepted");
        if (!failure) continue;
        ++refused;
        EXPECT_EQ(failure->status, exit_data);
        // The message must begin with the name passed as the second argument, not with the path of
        // the temporary file.
        EXPECT_EQ(failure->message.find("sweep.conf line "), 0u) << failure->message;
    }
    // Both verdicts must have occurred. If the sweep gave only one of them, the comparison above
    // could agree throughout and still say nothing about the limit.
    EXPECT_GT(refused, 0u);
    EXPECT_LT(refused, files.size());
}

TEST_F(Dvbv5Read, TheGuardNamesTheLineAndTheValueAsLibdvbv5MeasuresIt) {
    const std::string path = write(
        "issue.conf", "[Sat]\n\tDELIVERY_SYSTEM = DVBS\n\tPOLARIZATION = " + std::string(60, '\r') + "HORIZONTAL\n");
    const auto failure =
        failure_of([&] { refuse_values_libdvbv5_overruns(path, "FILE", exit_data, "nothing imported"); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->status, exit_data);
    EXPECT_EQ(failure->message, "FILE line 3: a value of 70 bytes for POLARIZATION is not a dvbv5 value (libdvbv5 "
                                "would overrun its buffer); nothing imported");
}

// What the child hands back is what libdvbv5 read, field by field.
TEST_F(Dvbv5Read, AFileReadInAChildComesBackWhole) {
    // Three entries with different contents: a named one with many fields, one with an empty name,
    // and one called CHANNEL with only an audio PID. Missing fields have to come back as missing
    // just as faithfully as set ones.
    const std::string path = write("full.conf", "[One]\n\tSERVICE_ID = 28106\n\tNETWORK_ID = 1\n\tTRANSPORT_ID = 1101\n"
                                                "\tVCHANNEL = 4.1\n\tVIDEO_PID = 101 1023\n\tAUDIO_PID = 102 103 104\n"
                                                "\tPID_06 = 300 301 302\n\tSAT_NUMBER = 2\n\tFREQ_BPF = 1210\n"
                                                "\tDISEQC_WAIT = 15\n\tLNB = UNIVERSAL\n\tDELIVERY_SYSTEM = DVBS2\n"
                                                "\tFREQUENCY = 12188000\n\tSYMBOL_RATE = 27500000\n"
                                                "\tPOLARIZATION = VERTICAL\n\tMODULATION = PSK/8\n\n"
                                                "[]\n\tFREQUENCY = 10714000\n\n[CHANNEL]\n\tAUDIO_PID = 7\n");
    // The reference is read directly in this process, which works because the values in this file
    // are short enough for the library's buffer.
    const DvbFile direct(dvbv5().read_file_format(path.c_str(), SYS_DVBS, FILE_DVBV5));
    const DvbFile child = read_dvb_file(path, "full.conf", SYS_DVBS, FILE_DVBV5, "x");
    ASSERT_TRUE(direct);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->n_entries, direct->n_entries);
    // The two readings own separate memory, so strings are compared by content and not by pointer.
    // A null becomes nullopt, which keeps it distinct from an empty string.
    const auto text = [](const char *t) { return t ? std::optional<std::string>(t) : std::nullopt; };
    unsigned entries = 0;
    const dvb_entry *a = direct->first_entry, *b = child->first_entry;
    for (; a && b; a = a->next, b = b->next, ++entries) {
        SCOPED_TRACE(entries);
        // The counts must agree before the loop below uses one index for both arrays.
        ASSERT_EQ(b->n_props, a->n_props);
        for (unsigned i = 0; i < a->n_props; ++i) {
            EXPECT_EQ(b->props[i].cmd, a->props[i].cmd);
            EXPECT_EQ(b->props[i].u.data, a->props[i].u.data);
        }
        EXPECT_EQ(b->service_id, a->service_id);
        EXPECT_EQ(b->network_id, a->network_id);
        EXPECT_EQ(b->transport_id, a->transport_id);
        EXPECT_EQ(b->sat_number, a->sat_number);
        EXPECT_EQ(b->freq_bpf, a->freq_bpf);
        EXPECT_EQ(b->diseqc_wait, a->diseqc_wait);
        EXPECT_EQ(text(b->channel), text(a->channel));
        EXPECT_EQ(text(b->vchannel), text(a->vchannel));
        EXPECT_EQ(text(b->location), text(a->location));
        EXPECT_EQ(text(b->lnb), text(a->lnb));
        // Building vectors from pointer and length compares the number of PIDs and their values in
        // one step.
        EXPECT_EQ(std::vector<uint16_t>(b->video_pid, b->video_pid + b->video_pid_len),
                  std::vector<uint16_t>(a->video_pid, a->video_pid + a->video_pid_len));
        EXPECT_EQ(std::vector<uint16_t>(b->audio_pid, b->audio_pid + b->audio_pid_len),
                  std::vector<uint16_t>(a->audio_pid, a->audio_pid + a->audio_pid_len));
        ASSERT_EQ(b->other_el_pid_len, a->other_el_pid_len);
        for (unsigned i = 0; i < a->other_el_pid_len; ++i) {
            EXPECT_EQ(b->other_el_pid[i].type, a->other_el_pid[i].type);
            EXPECT_EQ(b->other_el_pid[i].pid, a->other_el_pid[i].pid);
        }
    }
    // The loop ends as soon as either list does. Both pointers must then be null, or one reading
    // has entries that the other lacks.
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(entries, 3u);
    // The first entry holds every kind of field: none was lost on the way.
    const dvb_entry &first = *child->first_entry;
    // The comparison above would also pass if both readings had lost a field. These fixed values
    // show that the fields were really filled.
    EXPECT_EQ(text(first.vchannel), "4.1");
    EXPECT_EQ(text(first.lnb), "UNIVERSAL");
    EXPECT_EQ(first.audio_pid_len, 3u);
    EXPECT_EQ(first.other_el_pid_len, 3u);
    EXPECT_EQ(first.sat_number, 2);
    EXPECT_EQ(first.freq_bpf, 1210u);
}

// The message a reader that lived through an overrun ends with: its text, between
// "ERROR " and " while parsing line N of FILE", is 80 bytes or longer.
TEST(Dvbv5Messages, AnOverrunIsToldByTheLengthOfTheLastMessage) {
    // The first argument is the length of the text alone, without "ERROR " and without what
    // follows it, so 79 and 80 are the two sides of the limit.
    const auto message = [](std::size_t text, const std::string &file = "a.conf") {
        return "ERROR " + std::string(text, 'v') + " while parsing line 12 of " + file + "\n";
    };
    const struct {
        std::string said, file;
        bool overran;
    } rows[] = {
        {message(79), "a.conf", false},
        {message(80), "a.conf", true},
        {"WARNING first\n" + message(80), "a.conf", true},
        {message(79) + message(80), "a.conf", true},
        {message(80) + message(79), "a.conf", false}, // the last message counts
        {message(80), "b.conf", false},               // not the file read
        {message(80, "x while parsing line 1 of a.conf"), "x while parsing line 1 of a.conf", true},
        {message(79, "two\nlines of a.conf"), "two\nlines of a.conf", false},
        {message(80, "two\nlines of a.conf"), "two\nlines of a.conf", true},
        {"ERROR " + std::string(78, 'v') + "77 while parsing line 3 of a.conf\n", "a.conf", true},
        {"ERROR " + std::string(77, 'v') + "77 while parsing line 3 of a.conf\n", "a.conf", false},
        {"NOTE " + std::string(90, 'v') + " while parsing line 3 of a.conf\n", "a.conf", false},
        {std::string(90, 'v') + " of a.conf\n", "a.conf", false},
        {message(90).substr(0, message(90).size() - 1), "a.conf", false}, // no line feed: not the reader's end
        {"", "a.conf", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.said);
        EXPECT_EQ(libdvbv5_overran(row.said, row.file), row.overran);
    }
}

// libdvbv5 refusing a file says why on standard error, as before; a reader
// that dies ends the command with one line and exit 65, what it printed left out.
TEST_F(Dvbv5Read, WhatTheChildsReaderEndsWith) {
    const std::string entry = "[Sat]\n\tDELIVERY_SYSTEM = DVBS\n";
    // The rows cover the two endings: the library refuses the file itself, which is no failure of
    // the read but gives a null file, or its reader overruns, which is a failure. The last row
    // reaches the overrun through another format, with a first word of 41 bytes.
    const struct {
        std::string name, bytes;
        dvb_file_formats format;
        std::optional<std::string> failure; // how the failure starts; nullopt: libdvbv5 refuses, the read gives null
        std::string err_has;
    } rows[] = {
        {"bad.conf", entry + "\tPOLARIZATION = SIDEWAYS\n", FILE_DVBV5, std::nullopt,
         "ERROR value SIDEWAYS is invalid for POLARIZATION while parsing line 3"},
        {"overrun.conf", entry + "\tPOLARIZATION = " + std::string(60, '\r') + "HORIZONTAL\n", FILE_DVBV5,
         "overrun.conf: libdvbv5 could not read it (its reader ", ""},
        {"word.conf", std::string(41, 'S') + " 12000000 H 27500000 AUTO\n", FILE_CHANNEL,
         "word.conf: libdvbv5 could not read it (its reader ", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = write(row.name, row.bytes);
        // First makes sure that the library really behaves as the row claims, in the row's own
        // format. A row that no longer overran would otherwise look like a fault in read_dvb_file.
        EXPECT_EQ(overruns(path, row.format), row.failure.has_value()) << "the row is what it says";
        // The capture redirects the descriptor itself, so it also catches what a child process
        // prints. It has to be ended below before the checks that can leave the test.
        testing::internal::CaptureStderr();
        // Declared outside the lambda so that the result can be checked afterwards. If the read
        // fails, nothing is assigned and the file stays null, so the check below holds for both
        // endings.
        DvbFile file;
        const auto failure =
            failure_of([&] { file = read_dvb_file(path, row.name, SYS_DVBS, row.format, "nothing imported"); });
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(file);
        ASSERT_EQ(failure.has_value(), row.failure.has_value()) << err;
        if (failure) {
            EXPECT_EQ(failure->status, exit_data);
            // Killed (the checked sprintf), or lived past the overrun (a sanitizer's).
            EXPECT_EQ(failure->message.find(*row.failure), 0u) << failure->message;
            // The last argument of the read says what the failure means for the command, and it
            // must close the message.
            EXPECT_TRUE(failure->message.ends_with("; nothing imported")) << failure->message;
            EXPECT_TRUE(failure->message.find("killed by SIGABRT") != std::string::npos ||
                        failure->message.find("wrote past its message buffer") != std::string::npos)
                << failure->message;
            // On a failure the library's own output is held back, so the user sees one message and
            // not also the remains of a reader that died.
            EXPECT_EQ(err, "");
        } else {
            // When the library refuses a file, its explanation must still reach standard error,
            // because the null file alone does not say what was wrong or on which line.
            EXPECT_NE(err.find(row.err_has), std::string::npos) << err;
        }
    }
}

} // namespace
