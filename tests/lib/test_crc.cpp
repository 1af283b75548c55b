// The image CRC and the image check, including images built to mislead it.
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <rondel/byte_order.h>

#include "driver/crc.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// CRC-16/XMODEM as polynomial division, one message bit at a time.
std::uint16_t reference_crc(const Bytes &data, std::uint16_t init = 0) {
    // Plain shift register, slow but easy to verify, used as the yardstick for the functions under
    // test. Another start value can be given to model a seeded register.
    std::uint16_t crc = init;
    for (std::uint8_t byte : data)
        for (int i = 7; i >= 0; --i) {
            // The message bit is combined with the bit about to be shifted out, so no 16 zero bits
            // need to be appended to the message. For the single byte 0x01 and start 0, seven zero
            // bits leave the register at 0 and the last bit makes it 0x1021.
            bool top = ((crc >> 15) ^ (byte >> i)) & 1;
            crc = static_cast<std::uint16_t>(crc << 1);
            if (top) crc ^= 0x1021;
        }
    return crc;
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes random_bytes(std::size_t n, unsigned seed) {
    // The generator's output is fixed by the standard for a given seed, so a failing case can be
    // repeated exactly.
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

void append32(Bytes &b, std::uint32_t v) {
    b.resize(b.size() + 4);
    // The vector has already grown here, so size() - 4 is the start of the new four bytes.
    rondel::put_le32(&b[b.size() - 4], v);
}

// An image: the count, the table (given lengths), the contents, the CRC, a tail.
struct Image {
    // Kept apart from lengths.size() so that a test can make the count disagree with the table.
    std::uint32_t count;
    std::vector<std::uint32_t> lengths; // table entries, as written
    Bytes contents;
    std::uint16_t crc;
    Bytes tail;

    // The size is 4 for the count, 8 per table entry, the contents, 2 for the CRC and the tail.
    // Sections of 20 and 9 bytes without a tail give 4 + 16 + 29 + 2 = 51.
    Bytes bytes() const {
        Bytes b;
        append32(b, count);
        for (std::uint32_t len : lengths) {
            append32(b, 0xDEADBEEF); // not interpreted
            append32(b, len);
        }
        b.insert(b.end(), contents.begin(), contents.end());
        // The CRC is stored low byte first, like the 32-bit fields.
        b.push_back(static_cast<std::uint8_t>(crc));
        b.push_back(static_cast<std::uint8_t>(crc >> 8));
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    }
};

// A well-formed image from sections, with the CRC over all but the last.
Image well_formed(const std::vector<Bytes> &sections, Bytes tail = {}) {
    Image img{static_cast<std::uint32_t>(sections.size()), {}, {}, 0, std::move(tail)};
    Bytes covered;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        img.lengths.push_back(static_cast<std::uint32_t>(sections[i].size()));
        img.contents.insert(img.contents.end(), sections[i].begin(), sections[i].end());
        // Writing the test as i + 1 < size avoids subtracting from an unsigned zero. With no
        // section or just one, nothing is covered and the CRC is 0.
        if (i + 1 < sections.size()) covered.insert(covered.end(), sections[i].begin(), sections[i].end());
    }
    img.crc = reference_crc(covered);
    return img;
}

// calc_crc over a heap copy of exactly length bytes, so that ASan sees any
// read past the image.
int check(const Bytes &image, std::size_t length) {
    // One byte is allocated even for length 0, so that the check can be given a non-null pointer
    // at which no byte may be read.
    auto copy = std::make_unique<std::uint8_t[]>(length == 0 ? 1 : length);
    std::memcpy(copy.get(), image.data(), std::min(length, image.size()));
    if (length == 0) return calc_crc(copy.get() + 1, 0); // one past a live block
    return calc_crc(copy.get(), static_cast<std::uint32_t>(length));
}
int check(const Bytes &image) { return check(image, image.size()); }

TEST(Crc, CheckValues) {
    struct Case {
        std::string data;
        std::uint16_t crc;
    } cases[] = {{"123456789", 0x31C3}, {"abc", 0x9DD6}, {"", 0x0000}, {"A", 0x58E5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data);
        Bytes b = text(c.data);
        EXPECT_EQ(icrc(b.data(), static_cast<std::uint32_t>(b.size()), 0), c.crc);
    }
    // A null pointer is acceptable when the length is 0, since there is nothing to read.
    EXPECT_EQ(icrc(nullptr, 0, 0), 0);
}

TEST(Crc, BothFormsAgreeWithBitwiseDivisionOnRandomData) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        Bytes data = random_bytes(seed * 97, seed);
        std::uint16_t by_steps = 0;
        // icrc1 takes the register and one byte and returns the new register, so chaining it from
        // 0 must equal one icrc call over the whole buffer.
        for (std::uint8_t byte : data) by_steps = icrc1(by_steps, byte);
        SCOPED_TRACE(seed);
        EXPECT_EQ(by_steps, reference_crc(data));
        EXPECT_EQ(icrc(data.data(), static_cast<std::uint32_t>(data.size()), 0), reference_crc(data));
    }
}

TEST(Crc, StartValueSeedsBothRegisterBytesWithItsLowByte) {
    Bytes data = random_bytes(300, 7);
    auto n = static_cast<std::uint32_t>(data.size());
    // Only the low byte 0x34 of 0x1234 is used, and it fills both halves of the register, giving
    // 0x3434.
    EXPECT_EQ(icrc(data.data(), n, 0x1234), reference_crc(data, 0x3434));
    EXPECT_EQ(icrc(data.data(), n, 0xFF), reference_crc(data, 0xFFFF));
    // A negative start value does not seed the register; the result is that of a register starting
    // at 0.
    EXPECT_EQ(icrc(data.data(), n, -1), reference_crc(data, 0));
    EXPECT_EQ(icrc(data.data(), n, -0x1234), reference_crc(data, 0));
}

TEST(Crc, ImageCheckCoversAllSectionsButTheLast) {
    const Bytes a = random_bytes(33, 1), b = random_bytes(70, 2), c = random_bytes(15, 3);
    struct Case {
        const char *name;
        Image image;
        int expected;
    };
    Image last_changed = well_formed({a, b, c});
    last_changed.contents.back() ^= 0xFF;
    Image first_changed = well_formed({a, b, c});
    first_changed.contents.front() ^= 0x01;
    Image middle_changed = well_formed({a, b, c});
    // With sections of 33 and 70 bytes this is index 102, the last byte the CRC covers, so a range
    // that ends one byte early would be caught.
    middle_changed.contents[a.size() + b.size() - 1] ^= 0x80;
    Image crc_changed = well_formed({a, b, c});
    crc_changed.crc ^= 0x0100;
    Image single_nonzero_crc = well_formed({a});
    // A single section is also the last one and therefore not covered. The stored CRC must be 0,
    // and the CRC of the section's own bytes is refused.
    single_nonzero_crc.crc = reference_crc(a);
    Image empty_nonzero_crc = well_formed({});
    empty_nonzero_crc.crc = 1;

    const Case cases[] = {
        {"three sections", well_formed({a, b, c}), 1},
        {"tail after the CRC", well_formed({a, b, c}, random_bytes(41, 4)), 1},
        {"last section changed", last_changed, 1},
        {"first section changed", first_changed, 0},
        {"second section changed", middle_changed, 0},
        {"stored CRC changed", crc_changed, 0},
        {"empty sections", well_formed({{}, a, {}}), 1},
        {"N = 0, CRC 0", well_formed({}), 1},
        {"N = 0, CRC 1", empty_nonzero_crc, 0},
        {"N = 1, CRC 0 whatever it holds", well_formed({a}), 1},
        {"N = 1, CRC of its section", single_nonzero_crc, 0},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(check(row.image.bytes()), row.expected);
    }
}

TEST(Crc, ImageCutShortAnywhereIsRejectedWithoutReadingPastIt) {
    const Bytes image = well_formed({random_bytes(20, 5), random_bytes(9, 6)}).bytes();
    // The whole image must pass first, otherwise the rejections below could have some other cause
    // than the cut.
    ASSERT_EQ(check(image), 1);
    // The image has 51 bytes, so the cuts from 0 to 50 fall inside the count, the table, the
    // contents and the CRC.
    for (std::size_t length = 0; length < image.size(); ++length) {
        SCOPED_TRACE(length);
        EXPECT_EQ(check(image, length), 0);
    }
}

TEST(Crc, HostileImagesAreRejected) {
    const Bytes s = random_bytes(16, 9);
    Image huge_count = well_formed({s});
    huge_count.count = 0xFFFFFFFF;
    Image count_one_past_table = well_formed({s, s});
    count_one_past_table.count = 3; // the third entry would run into the contents and beyond
    // Lengths whose 32-bit sums wrap to 0: with the stored CRC 0 right after the
    // table, a wrapping sum would accept these or read 4 GiB.
    Image wrapping{2, {0xFFFFFFFF, 1}, {}, 0, {}};
    // Here the covered lengths alone wrap, since 0x80000000 twice is 2^32 and the last length is
    // 0. In the pair above it takes the last length, 1, to wrap the sum.
    Image wrapping_many{3, {0x80000000, 0x80000000, 0}, {}, 0, {}};
    Image contents_past_end = well_formed({s, s});
    // 0x1000 is 4096 bytes, while the whole image has 4 + 16 + 32 + 2 = 54. The bad length is in
    // the uncovered last section here and in the covered one in the next case.
    contents_past_end.lengths[1] = 0x1000;
    Image covered_past_end = well_formed({s, s});
    covered_past_end.lengths[0] = 0x1000;
    Image crc_half_out = well_formed({s, s});
    // The contents end at offset 52 and the CRC occupies 52 and 53. One more byte moves the CRC to
    // 53 and 54, and 54 is outside the image.
    crc_half_out.lengths[1] += 1; // CRC would start at the last byte

    const struct {
        const char *name;
        Image image;
    } cases[] = {
        {"huge N", huge_count},
        {"N one past the table", count_one_past_table},
        {"lengths wrap a 32-bit sum", wrapping},
        {"many lengths wrap", wrapping_many},
        {"last section past the end", contents_past_end},
        {"covered section past the end", covered_past_end},
        {"CRC past the end", crc_half_out},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(c.image.bytes()), 0);
    }
}

TEST(Crc, CrcEndingExactlyAtTheEndIsRead) {
    // The image is 4 + 16 + 8 + 2 = 30 bytes long with the CRC at offsets 28 and 29, so a bounds
    // check that is too strict by one would refuse it.
    const Bytes image = well_formed({random_bytes(5, 10), random_bytes(3, 11)}).bytes();
    EXPECT_EQ(check(image), 1);
    Bytes stored_crc_wrong = image;
    stored_crc_wrong.back() ^= 1; // the CRC's last byte is the image's last byte
    EXPECT_EQ(check(stored_crc_wrong), 0);
}

// The length is not 0 here, so the null pointer itself has to be detected before the count is
// read.
TEST(Crc, NullImageIsRejected) { EXPECT_EQ(calc_crc(nullptr, 100), 0); }

} // namespace
