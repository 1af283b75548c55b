// CRC-32 of MPEG-2 sections: polynomial 0x04C11DB7, not reflected, initial
// value 0xFFFFFFFF, no final XOR. A section followed by its own CRC gives 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim::data {

/// CRC of length bytes at data, continuing from crc (0xFFFFFFFF to start).
std::uint32_t mpeg_crc32(const std::uint8_t *data, std::size_t length, std::uint32_t crc = 0xFFFFFFFFu);

} // namespace sim::data
