// Firmware image: the input is a whole image file, upgraded into the simulated
// card in this process. The first header byte (never interpreted) picks the
// bank the card reports, so both halves get written. Properties: the image
// check accepts exactly the images whose sections, lengths and CRC lie within
// their half (a reference check written here from the file format); an accepted
// image reaches the card whole, in the right bank, and nothing else does; the
// file version reads as the C library reads two digits.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <rondel/byte_order.h>
#include <varo/lib.h>

#include "fuzz_support.h"

namespace {

MemoryFile *input;

std::uint16_t crc16_xmodem(const std::uint8_t *data, std::uint64_t length) {
    std::uint16_t reg = 0;
    for (std::uint64_t i = 0; i < length; ++i) {
        reg ^= static_cast<std::uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            reg = static_cast<std::uint16_t>(reg & 0x8000 ? (reg << 1) ^ 0x1021 : reg << 1);
    }
    return reg;
}

// The image format: a u32 count N, N table entries of 8 bytes (length in bytes
// 4..7), the sections, then the u16 CRC of all sections but the last. Sound
// when all of it lies inside the image and the CRC matches.
bool sound_image(const std::uint8_t *image, std::uint64_t length) {
    if (length < 4) return false;
    const std::uint64_t count = rondel::get_le32(image);
    if (4 + 8 * count > length) return false;
    std::uint64_t total = 0, covered = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t section = rondel::get_le32(image + 4 + 8 * i + 4);
        total += section;
        if (i + 1 < count) covered += section;
    }
    const std::uint64_t crc_at = 4 + 8 * count + total;
    if (crc_at + 2 > length) return false;
    const std::uint16_t stored = static_cast<std::uint16_t>(image[crc_at] | image[crc_at + 1] << 8);
    return crc16_xmodem(image + 4 + 8 * count, covered) == stored;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    silence_library_messages();
    use_simulated_card();
    input = new MemoryFile("firmware-input");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    input->set(data, size);
    use_simulated_card();
    sim::Card &card = sim::card();
    const bool second_bank = size > 0 && (data[0] & 1) != 0;
    card.bank_report[0] = second_bank ? 1 : 0;

    const bool loaded = Varo_LoadFirmware(input->path()) == 0;
    const bool written = !card.requests(sim::WriteFirmware).empty();
    if (size <= 20) {
        FUZZ_CHECK(!loaded && !written);
    } else {
        const std::size_t half = (size - 20) / 2;
        const std::uint8_t *image = data + 20 + (second_bank ? half : 0);
        const bool sound = sound_image(image, half);
        FUZZ_CHECK(written == sound);
        FUZZ_CHECK(loaded == sound); // the card's default write status is success
        if (sound) {
            FUZZ_CHECK(card.firmware_length == half);
            FUZZ_CHECK(card.firmware_bank == (second_bank ? 2 : 1));
            FUZZ_CHECK(card.firmware_received == std::vector<std::uint8_t>(image, image + half));
            FUZZ_CHECK(card.firmware_ended);
        }
    }

    VERSION_NUM version{};
    const bool versioned = Varo_GetFirmFileVersion(input->path(), &version) == 0;
    FUZZ_CHECK(versioned == (size > 20));
    if (versioned) {
        auto two_digits = [&](std::size_t at) {
            const char text[3] = {static_cast<char>(data[at]), static_cast<char>(data[at + 1]), '\0'};
            return static_cast<u8>(std::atoi(text));
        };
        FUZZ_CHECK(version.HighVersion == two_digits(16) && version.LowVersion == two_digits(18));
    }
    return 0;
}
