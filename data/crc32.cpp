// The MPEG-2 CRC-32, by tables built at compile time.
#include "data/crc32.h"

#include <array>

namespace sim::data {

namespace {

// Slicing by eight: table k gives the CRC of a byte followed by k zero bytes,
// so eight bytes take eight lookups and no loop-carried shift per byte.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables make_tables() {
    Tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t reg = i << 24;
        for (int bit = 0; bit < 8; ++bit) reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
        t[0][i] = reg;
    }
    for (std::size_t k = 1; k < t.size(); ++k)
        for (std::uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
    return t;
}

constexpr Tables tables = make_tables();

} // namespace

std::uint32_t mpeg_crc32(const std::uint8_t *data, std::size_t length, std::uint32_t crc) {
    const auto &t = tables;
    while (length >= 8) {
        crc ^= std::uint32_t{data[0]} << 24 | std::uint32_t{data[1]} << 16 | std::uint32_t{data[2]} << 8 | data[3];
        crc = t[7][crc >> 24] ^ t[6][(crc >> 16) & 0xFFu] ^ t[5][(crc >> 8) & 0xFFu] ^ t[4][crc & 0xFFu] ^
              t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
        data += 8;
        length -= 8;
    }
    for (std::size_t i = 0; i < length; ++i) crc = (crc << 8) ^ t[0][((crc >> 24) ^ data[i]) & 0xFFu];
    return crc;
}

} // namespace sim::data
