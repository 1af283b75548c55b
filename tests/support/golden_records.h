// The records behind the golden files of tests/fixtures, as
// tests/fixtures/make_file_fixtures.py packs them into those files. Written
// by it and compared by its --check: change the generator, not this file.
// clang-format off
#pragma once

#include <vector>

#include "record_builders.h"

namespace files {

inline LNB_STRUCTURE astra() { return lnb("Astra 19.2E", 9750000, LNB_LOW, LNB_POWER_ON, 1, 2); }
inline LNB_STRUCTURE hotbird() { return lnb("Hot Bird 13E", 10600000, LNB_HIGH, LNB_POWER_OFF, 2, 1); }
inline TR_STRUCTURE tr_a(u32 n) { return transponder(n, 11362000, 22000, SIGNAL_HORIZONTAL, 1101); }
inline TR_STRUCTURE tr_b(u32 n) { return transponder(n, 12188000, 27500, SIGNAL_VERTICAL, 48879); }
inline TVPROGRAM_STRUCTURE p_a1(u32 n) { return program(n, 0x0100, {0x0101, 0x0102}, 0x0100, 0x0103, 28006, 0x0064, 0, 1, "Das Erste", 0); }
inline TVPROGRAM_STRUCTURE p_a2(u32 n) { return program(n, 0x0000, {0x01F5}, 0x01F5, 0x0000, 28007, 0x0065, 1, 0, "Bayern 3", 1); }
inline TVPROGRAM_STRUCTURE p_b1(u32 n) { return program(n, 0x03FF, {0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006}, 0x03FF, 0x1FFF, 65535, 0x1FFE, 0, 1, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", 1); }
inline DATAPROGRAM_STRUCTURE d_a1(u32 n) { return data(n, 0x3001, 0x0200, 0x0ABC, 3, 0x00000001, 0); }
inline DATAPROGRAM_STRUCTURE d_b1(u32 n) { return data(n, 0x4001, 0x0300, 0x1FF0, 1, 0x80000001, 1); }
inline DATAPROGRAM_STRUCTURE d_b2(u32 n) { return data(n, 0x4002, 0x0301, 0x0042, 5, 0x00000000, 0); }

/// The entries of favorites_three.bin; the first and third share their identity.
inline std::vector<FAVORITE_STRUCTURE> three_favorites() {
    return {
        favorite(astra(), tr_a(1), p_a1(101)),
        favorite(hotbird(), transponder(5, 11766000, 27500, SIGNAL_HORIZONTAL, 4660), program(503, 0x0777, {}, 0x0777, 0x0000, 8738, 0x0088, 1, 1, "Rai 1", 0)),
        favorite(astra(), tr_b(2), program(101, 0x03E7, {0x0ABC}, 0x03E7, 0x0000, 1, 0x0002, 0, 0, "Same identity", 1)),
    };
}

} // namespace files
// clang-format on
