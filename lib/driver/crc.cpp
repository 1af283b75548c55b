// The firmware image's CRC and the check of an image's shape and CRC before
// an upgrade.
#include "driver/crc.h"

#include <array>
#include <cstdint>

#include <rondel/byte_order.h>

u16 icrc1(u16 crc, u8 byte) {
    unsigned reg = crc ^ (unsigned{byte} << 8);
    for (int bit = 0; bit < 8; ++bit) reg = (reg & 0x8000u) ? (reg << 1) ^ 0x1021u : reg << 1;
    return static_cast<u16>(reg);
}

u16 icrc(const u8 *data, u32 length, int start) {
    // Built per call: the check runs once per upgrade, so there is nothing to keep.
    std::array<u16, 256> table;
    for (unsigned j = 0; j < table.size(); ++j) table[j] = icrc1(static_cast<u16>(j << 8), 0);

    unsigned reg = 0;
    if (start >= 0) {
        unsigned low = static_cast<unsigned>(start) & 0xFFu;
        reg = low | (low << 8);
    }
    for (u32 i = 0; i < length; ++i) reg = (table[data[i] ^ (reg >> 8)] ^ (reg << 8)) & 0xFFFFu;
    return static_cast<u16>(reg);
}

namespace {

// The parts of an image that can be wrong, in the order they are found.
enum class Shape { table_outside, contents_outside, crc_mismatch, sound };

// Every count, length and offset comes from the image itself: each is checked
// against the image's own length before anything is read with it, and the
// arithmetic is 64-bit so that no sum can wrap. count receives N once the
// table is known to lie inside the image.
Shape image_shape(const u8 *image, u32 length, std::uint64_t &count) {
    count = 0;
    if (image == nullptr || length < 4) return Shape::table_outside;
    const std::uint64_t size = length;
    count = rondel::get_le32(image);
    if (count > (size - 4) / 8) return Shape::table_outside;
    const std::uint64_t contents = 4 + 8 * count;

    std::uint64_t total = 0;   // T: all sections
    std::uint64_t covered = 0; // C: all but the last
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t section = rondel::get_le32(image + 4 + 8 * i + 4);
        if (i + 1 < count) covered += section;
        total += section;
        if (total > size) return Shape::contents_outside; // stops at once; 2^32 lengths of 2^32 never add up
    }
    const std::uint64_t crc_at = contents + total;
    if (crc_at > size - 2) return Shape::contents_outside; // size >= 4 here, so no wrap

    const unsigned stored = image[crc_at] | unsigned{image[crc_at + 1]} << 8;
    return icrc(image + contents, static_cast<u32>(covered), 0) == stored ? Shape::sound : Shape::crc_mismatch;
}

} // namespace

int calc_crc(const u8 *image, u32 length) {
    std::uint64_t count = 0;
    return image_shape(image, length, count) == Shape::sound ? 1 : 0;
}

FIRMWARE_FAULT image_fault(const u8 *image, u32 length) {
    std::uint64_t count = 0;
    switch (image_shape(image, length, count)) {
    case Shape::table_outside: return FIRMWARE_TABLE_OUTSIDE;
    case Shape::contents_outside: return count == 0 ? FIRMWARE_NO_SECTIONS : FIRMWARE_CONTENTS_OUTSIDE;
    case Shape::crc_mismatch: return count == 0 ? FIRMWARE_NO_SECTIONS : FIRMWARE_CRC_MISMATCH;
    case Shape::sound: break;
    }
    // The check above accepts N = 0 with a stored CRC of 0: an image with
    // nothing in it, which no card could run.
    return count == 0 ? FIRMWARE_NO_SECTIONS : FIRMWARE_SOUND;
}
