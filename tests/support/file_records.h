// Shared by the channel-file and favorites-file tests: the records behind the
// golden files in tests/fixtures (golden_records.h, which their generator
// make_file_fixtures.py writes), readable descriptions of records and of the
// whole database, and a scratch directory for the files under test.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <rondel/unique_fd.h>
#include <varo/lib.h>

#include "api/tuning.h"
#include "database/channels.h"
#include "database/transponders.h"
#include "golden_records.h"

namespace files {

using Bytes = std::vector<std::uint8_t>;

/// Whether /dev/full (a device on which every write fails for lack of space) can be opened.
inline bool have_full_device() {
    std::FILE *probe = std::fopen("/dev/full", "wb");
    if (probe == nullptr) return false;
    std::fclose(probe);
    return true;
}

/// A directory on a small tmpfs of its own, filled to the last byte, mounted in
/// a private mount namespace of this test process (which needs root for it).
/// path() is empty and why() says why when it cannot be had.
class FullTmpfs {
  public:
    explicit FullTmpfs(const std::string &where) {
        if (geteuid() != 0) {
            why_ = "mounting a tmpfs needs root";
            return;
        }
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_ = std::string("no private mount namespace: ") + std::strerror(errno);
            return;
        }
        std::error_code ignored;
        std::filesystem::create_directories(where, ignored);
        if (mount("rondel-full", where.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
            why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        path_ = where;
        const rondel::unique_fd filler(open((where + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        const int fd = filler.get();
        char block[4096] = {};
        while (fd >= 0 && write(fd, block, sizeof block) > 0) {}
        while (fd >= 0 && write(fd, block, 1) > 0) {}
    }
    ~FullTmpfs() {
        if (!path_.empty()) umount2(path_.c_str(), MNT_DETACH);
    }
    FullTmpfs(const FullTmpfs &) = delete;
    FullTmpfs &operator=(const FullTmpfs &) = delete;
    const std::string &path() const { return path_; }
    const std::string &why() const { return why_; }

  private:
    std::string path_, why_;
};

/// The largest database the public operations allow (100 transponders with 99
/// programs and 99 data channels each), built the long way round: transponders
/// added out of frequency order with others between them that are deleted
/// again, programs and data channels added while the numbers still move, some
/// deleted from the middle of their lists and added again. Every record differs.
inline void build_full_database() {
    lnbdata = astra();
    auto frequency = [](u32 k) { return 10700000 + k * 5000; };
    auto number_at = [](u32 f) {
        for (u32 i = 1; i <= TR_GetNumberofTransponder(); ++i) {
            TR_STRUCTURE t{};
            if (TR_GetInfo(i, &t) && t.DownlinkFrequency == f) return i;
        }
        return 0u;
    };
    auto add_programs = [](u32 number, u32 k, u32 from, u32 to) {
        for (u32 j = from; j < to; ++j) {
            std::vector<u16> audio;
            for (u32 a = 0; a < (k + j) % 7; ++a) audio.push_back(static_cast<u16>(0x100 + a * 16 + j));
            char name[32];
            std::snprintf(name, sizeof name, "Program %u of %u", j, k);
            TVPROGRAM_STRUCTURE p =
                program(0, static_cast<u16>(j), audio, static_cast<u16>(k), static_cast<u16>(j * 3),
                        static_cast<u16>(k * 1000 + j), static_cast<u16>(0x20 + j), static_cast<u16>(j % 2),
                        static_cast<u16>(k % 2), name, static_cast<u8>(j % 3));
            ASSERT_TRUE(CH_AddQueue(number, &p));
            DATAPROGRAM_STRUCTURE d = data(0, static_cast<u16>(k * 1000 + j), static_cast<u16>(0x30 + j),
                                           static_cast<u16>(0x1000 + k * 16 + j % 16), static_cast<u16>(j % 6),
                                           k * 65536 + j, static_cast<u8>(k % 2));
            ASSERT_TRUE(DT_AddQueue(number, &d));
        }
    };
    for (u32 i = 0; i < 100; ++i) {
        const u32 k = i * 37 % 100;
        TR_STRUCTURE t = transponder(0, frequency(k), 27500 + k % 3 * 1000, k % 2 ? SIGNAL_HORIZONTAL : SIGNAL_VERTICAL,
                                     static_cast<u16>(k));
        ASSERT_TRUE(TR_AddQueue(&t));
        add_programs(t.TransponderNumber, k, 0, 5);
        if (i % 5 == 0) { // one more, deleted again below
            TR_STRUCTURE extra = transponder(0, frequency(k) + 2500, 22000, SIGNAL_VERTICAL, 0xEEEE);
            ASSERT_TRUE(TR_AddQueue(&extra));
            add_programs(extra.TransponderNumber, 1000 + k, 0, 3);
        }
    }
    for (u32 k = 0; k < 100; ++k) {
        const u32 n = number_at(frequency(k));
        ASSERT_NE(n, 0u);
        add_programs(n, k, 5, 99);
        // Two from the middle of each list go, and two more come at the end.
        for (u32 position : {50u, 10u}) {
            TVPROGRAM_STRUCTURE p{};
            p.ProgramNumber = n * 100 + position;
            ASSERT_TRUE(CH_DeleteQueue(p));
            DATAPROGRAM_STRUCTURE d{};
            d.DataNumber = n * 100 + position + 20;
            ASSERT_TRUE(DT_DeleteQueue(d));
        }
        add_programs(n, k, 99, 101);
    }
    for (u32 k = 0; k < 100; ++k) {
        if (const u32 n = number_at(frequency(k) + 2500)) {
            ASSERT_TRUE(TR_DeleteQueue(n));
        }
    }
    ASSERT_EQ(TR_GetNumberofTransponder(), 100u);
}

/// Size of the channel file of the full database.
inline constexpr std::size_t full_database_file_size = 62 + 100 * (28 + 99 * 64 + 99 * 20);

/// FNV-1a over a byte string: a short fingerprint of a file too large for a fixture.
inline std::uint64_t fingerprint(const std::vector<std::uint8_t> &bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

// ---- descriptions: equal records describe equally; padding and unused
// audio PIDs take no part ------------------------------------------------------

template <class Enum>
u32 bits(const Enum &e) {
    u32 v;
    std::memcpy(&v, &e, sizeof v);
    return v;
}

template <std::size_t N>
std::string text(const u8 (&field)[N]) {
    std::size_t n = 0;
    while (n < N && field[n] != 0) ++n;
    return std::string(reinterpret_cast<const char *>(field), n);
}

inline std::string describe(const LNB_STRUCTURE &l) {
    std::ostringstream s;
    s << "lnb{" << text(l.SatelliteName) << ' ' << l.LocalOscillator << ' ' << bits(l.SwitchOnOff) << ' '
      << bits(l.LNBPower) << ' ' << +l.ToneBurst << ' ' << +l.DiseqcPort << "}";
    return s.str();
}

inline std::string describe(const TR_STRUCTURE &t) {
    std::ostringstream s;
    s << "tr{" << t.TransponderNumber << ' ' << t.DownlinkFrequency << ' ' << t.SymbolRate << ' ' << bits(t.SignalType)
      << ' ' << t.TransportID << "}";
    return s.str();
}

inline std::string describe(const TVPROGRAM_STRUCTURE &p) {
    std::ostringstream s;
    s << "tv{" << p.ProgramNumber << ' ' << p.VideoPID << ' ' << p.AudioPIDCount << " [";
    for (unsigned i = 0; i < p.AudioPIDCount && i < 6; ++i) s << p.AudioPID[i] << ' ';
    s << "] " << p.PcrPID << ' ' << p.TTxtPID << ' ' << p.pgnumber << ' ' << p.PmtPID << ' ' << p.Scrambled << ' '
      << p.TVorRadio << ' ' << text(p.ProgramName) << ' ' << +p.ManualAdd << "}";
    return s.str();
}

inline std::string describe(const DATAPROGRAM_STRUCTURE &d) {
    std::ostringstream s;
    s << "data{" << d.DataNumber << ' ' << d.pgnumber << ' ' << d.PmtPID << ' ' << d.DataPID << ' ' << d.Encapsulation
      << ' ' << d.SetFlag << ' ' << +d.ManualAdd << "}";
    return s.str();
}

inline std::string describe(const FAVORITE_STRUCTURE &f) {
    return describe(f.LnbInfo) + describe(f.TrInfo) + describe(f.TvInfo);
}

/// The whole channel database, walked by number as the database numbers it.
inline std::string describe_database() {
    std::string out;
    u32 n = TR_GetNumberofTransponder();
    for (u32 i = 1; i <= n; ++i) {
        TR_STRUCTURE t{};
        if (!TR_GetInfo(i, &t)) return out + "<missing transponder>";
        out += describe(t) + "\n";
        for (u32 j = 1; j <= TR_GetNumberofProgramChannel(i); ++j) {
            TVPROGRAM_STRUCTURE p{};
            p.ProgramNumber = i * 100 + j;
            out += CH_GetInfo(&p) ? "  " + describe(p) + "\n" : "  <missing program>\n";
        }
        for (u32 j = 1; j <= TR_GetNumberofDataChannel(i); ++j) {
            DATAPROGRAM_STRUCTURE d{};
            d.DataNumber = i * 100 + j;
            out += DT_GetInfo(&d) ? "  " + describe(d) + "\n" : "  <missing data channel>\n";
        }
    }
    return out;
}

// ---- files -------------------------------------------------------------------

inline Bytes fixture(const std::string &name) {
    std::ifstream in(std::string(RONDEL_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing fixture " << name;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline Bytes file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void put_file(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

/// Equal byte strings; otherwise names the sizes and the first offset that differs.
inline ::testing::AssertionResult same_bytes(const Bytes &actual, const Bytes &expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    auto byte = [](const Bytes &b, std::size_t i) { return i < b.size() ? std::to_string(b[i]) : std::string("end"); };
    return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                         << ", first difference at offset " << at << ": " << byte(actual, at)
                                         << " instead of " << byte(expected, at);
}

inline void put_u32(Bytes &bytes, std::size_t offset, u32 value) {
    for (int i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

/// A directory of its own for each test, removed afterwards.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "rondel-files-XXXXXX").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) != nullptr) dir_ = name.data();
    }
    ~ScratchDir() {
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

} // namespace files
