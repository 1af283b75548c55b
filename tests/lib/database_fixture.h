// Shared by the channel-database tests: an emptied database per test and a
// view of it read back by number, the way the channel file walks it.
#pragma once

#include <vector>

#include <gtest/gtest.h>

#include <varo/lib.h>

#include "database/channels.h"
#include "database/transponders.h"

/// One transponder as read back: its frequency and the pgnumber tags of its
/// programs and data channels, read by number k*100+1 .. k*100+count.
/// A number that reads nothing shows as tag 0xFFFF.
struct Row {
    u32 frequency;
    std::vector<u16> programs;
    std::vector<u16> data;
    bool operator==(const Row &) const = default;
};

inline void PrintTo(const Row &r, std::ostream *os) {
    *os << r.frequency << " P{";
    for (u16 p : r.programs) *os << p << ' ';
    *os << "} D{";
    for (u16 d : r.data) *os << d << ' ';
    *os << '}';
}

inline std::vector<Row> walk() {
    std::vector<Row> rows;
    u32 n = TR_GetNumberofTransponder();
    for (u32 k = 1; k <= n; ++k) {
        TR_STRUCTURE t{};
        EXPECT_EQ(TR_GetInfo(k, &t), 1);
        EXPECT_EQ(t.TransponderNumber, k);
        Row row{t.DownlinkFrequency, {}, {}};
        for (u32 i = 1; i <= TR_GetNumberofProgramChannel(k); ++i) {
            TVPROGRAM_STRUCTURE p{};
            p.ProgramNumber = k * 100 + i;
            p.pgnumber = 0xFFFF;
            EXPECT_EQ(CH_GetInfo(&p), 1);
            row.programs.push_back(p.pgnumber);
        }
        for (u32 i = 1; i <= TR_GetNumberofDataChannel(k); ++i) {
            DATAPROGRAM_STRUCTURE d{};
            d.DataNumber = k * 100 + i;
            d.pgnumber = 0xFFFF;
            EXPECT_EQ(DT_GetInfo(&d), 1);
            row.data.push_back(d.pgnumber);
        }
        rows.push_back(row);
    }
    return rows;
}

inline TR_STRUCTURE transponder(u32 frequency, u32 symbol_rate = 27500, SIGNAL_TYPE signal = SIGNAL_HORIZONTAL,
                                u16 transport_id = 1) {
    return TR_STRUCTURE{0, frequency, symbol_rate, signal, transport_id};
}

/// Adds a transponder through the list layer; returns its number (0 if refused).
inline u32 add_transponder(u32 frequency, u32 symbol_rate = 27500, SIGNAL_TYPE signal = SIGNAL_HORIZONTAL) {
    TR_STRUCTURE t = transponder(frequency, symbol_rate, signal);
    return TR_AddQueue(&t) ? t.TransponderNumber : 0;
}

/// Adds a program tagged by pgnumber; returns its number (0 if refused).
inline u32 add_program(u32 transponder_number, u16 tag) {
    TVPROGRAM_STRUCTURE p{};
    p.pgnumber = tag;
    return CH_AddQueue(transponder_number, &p) ? p.ProgramNumber : 0;
}

inline u32 add_data(u32 transponder_number, u16 tag) {
    DATAPROGRAM_STRUCTURE d{};
    d.pgnumber = tag;
    return DT_AddQueue(transponder_number, &d) ? d.DataNumber : 0;
}

class Database : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(TR_FreeQueue(), 1); }
    void TearDown() override { EXPECT_EQ(TR_FreeQueue(), 1); }
};
