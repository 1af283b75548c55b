// The card's data path on bytes: packets, sections, datagram sections, the
// filter and the counters, each with the faults a satellite stream brings.
#include <arpa/inet.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <rondel/addresses.h>

#include "data/crc32.h"
#include "data/decap.h"
#include "data/ip.h"
#include "data/mpe.h"
#include "data/sections.h"
#include "data/ts.h"
#include "mux/packetiser.h"

using namespace sim::data;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The address and MAC that Received gives its filter. section_for uses the MAC when a test passes
// none, so a datagram built by udp_to(card_ip, n) and wrapped with the defaults is one the card
// should accept in IP mode and in MAC mode.
const Ipv4 card_ip{10, 77, 0, 2};
const Mac card_mac{0x00, 0x0A, 0x5E, 0x21, 0x43, 0x65};

// n seeds the payload (byte i is n + i modulo 256) and is also the last header argument, so
// datagrams of one size but different small n differ, and a swapped or repeated one shows up in a
// comparison. The result is 28 bytes longer than size: 20 of IPv4 header and 8 of UDP header.
Bytes udp_to(const Ipv4 &dst, int n, std::size_t size = 40) {
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(n + i);
    return udp_datagram({10, 77, 0, 1}, 4000, dst, 5000, payload, static_cast<std::uint16_t>(n));
}

// The ethertype comes from the version nibble of the first byte, so datagram must not be empty.
// Without LLC/SNAP the section is 16 bytes longer than the datagram: 12 of header before it and 4
// of CRC after it.
Bytes section_for(const Bytes &datagram, const Mac &mac = card_mac, bool llc = false) {
    return encode_datagram_section(datagram.data(), datagram.size(), mac, llc,
                                   (datagram[0] >> 4) == 6 ? ethertype_ipv6 : ethertype_ipv4);
}

// Runs the reader, the header parser and the assembler without the decapsulator, and copies out
// the sections found on one PID. counts is overwritten, not added to, so a test may pass the same
// object to several calls.
std::vector<Bytes> sections_of(const Bytes &stream, std::uint16_t pid, AssemblerCounts *counts = nullptr) {
    std::vector<Bytes> out;
    SectionAssembler a;
    PacketReader reader;
    auto each = [&](const std::uint8_t *p) {
        PacketHeader h = parse_header(p);
        if (h.pid != pid) return;
        a.push(h, p, [&](const std::uint8_t *s, std::size_t n) { out.emplace_back(s, s + n); });
    };
    // feed and finish share one callback, so a packet handed over at the end of the stream takes
    // the same path as the others.
    reader.feed(stream.data(), stream.size(), each);
    reader.finish(each);
    if (counts) *counts = a.counts();
    return out;
}

// A decapsulator that keeps copies of what it delivers, with the filter in IP mode (0) for the
// card's address. No PID is registered here, so a test must call add_pid before it feeds. The
// callback holds this, so a copied Received would go on delivering into the original.
struct Received {
    // Declared before decap so that it exists before the callback that fills it, and is destroyed
    // after it.
    std::vector<Bytes> datagrams;
    Decapsulator decap{[this](const std::uint8_t *d, std::size_t n) { datagrams.emplace_back(d, d + n); }};
    Received() { decap.set_filter({0, card_ip, card_mac}); }
};

// A file that can't be opened gives an empty result and no error, which is why the caller asserts
// that the stream is not empty.
Bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Takes two digits a byte: "4500" gives 0x45, 0x00. An odd digit at the end is dropped, and a pair
// such as "zz" makes std::stoul throw.
Bytes from_hex(const std::string &hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The checksum form of a section: section_syntax_indicator 0 and a trailer
// that makes the one's complement sum of the section's big-endian 32-bit
// words (the last one zero-padded) all ones. Worked modulo 2^32 - 1, where a
// word's value moved by one byte is multiplied by 2^8.
Bytes with_checksum(Bytes s) {
    // Must come before the sum, because this byte is part of it.
    s[1] &= 0x7F;
    constexpr std::uint64_t m = 0xFFFFFFFFu;
    std::uint64_t sum = 0;
    // Byte i has the weight of its place in a big-endian word: 2^24 for i % 4 == 0 down to 1 for i
    // % 4 == 3. Reducing at each step keeps the sum below 2^32, so the 64-bit addition can't
    // overflow.
    for (std::size_t i = 0; i < s.size() - 4; ++i) sum = (sum + (std::uint64_t{s[i]} << (8 * (3 - i % 4)))) % m;
    std::uint64_t need = (m - sum) % m;                 // what the trailer must add
    const std::size_t shift = 8 * ((s.size() - 4) % 4); // its bytes begin that far into a word
    // Multiplying by 2^shift modulo 2^32 - 1 is a rotation left by shift. With shift 8, a need of
    // 0x11223344 is stored as 22 33 44 11: the first three bytes end one word (0x00223344), the
    // last begins the next (0x11000000), and together they add 0x11223344. need must stay 64 bits
    // wide, since for shift 0 it is shifted right by 32.
    need = ((need << shift) | (need >> (32 - shift))) & m;
    for (int k = 0; k < 4; ++k)
        s[s.size() - 4 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(need >> (24 - 8 * k));
    return s;
}

// Copies one whole packet. The index is not checked, so the stream must hold at least index + 1
// packets.
Bytes packet_at(const Bytes &stream, std::size_t index) {
    return Bytes(stream.begin() + static_cast<std::ptrdiff_t>(index * packet_size),
                 stream.begin() + static_cast<std::ptrdiff_t>((index + 1) * packet_size));
}

} // namespace

// Checks the CRC in three ways: a known value, the property that decoding can rely on, and a plain
// bitwise calculation over many ranges.
TEST(Crc32, MatchesTheMpegCheckValueAndZeroesOverItsOwnSection) {
    const char *check = "123456789";
    EXPECT_EQ(mpeg_crc32(reinterpret_cast<const std::uint8_t *>(check), 9), 0x0376E6E7u);
    const Bytes s = section_for(udp_to(card_ip, 1));
    // Running the CRC on over its own big-endian trailer brings the register to 0, so a section
    // can be checked in one pass. One byte less must leave a remainder.
    EXPECT_EQ(mpeg_crc32(s.data(), s.size()), 0u);
    EXPECT_NE(mpeg_crc32(s.data(), s.size() - 1), 0u);

    // Every length and alignment against the definition, one bit at a time.
    std::mt19937 rng(32);
    Bytes bytes(300);
    for (auto &b : bytes) b = static_cast<std::uint8_t>(rng());
    // Nine starting offsets cover each alignment to 8 bytes and wrap round to the first. Lengths
    // go 0 to 8 one by one and then in growing steps: 10, 12, 14, 16, 19 and so on. Length 0 is
    // included and must return the initial register, 0xFFFFFFFF.
    for (std::size_t start = 0; start < 9; ++start)
        for (std::size_t n = 0; start + n <= bytes.size(); n += 1 + n / 8) {
            std::uint32_t reg = 0xFFFFFFFFu;
            for (std::size_t i = start; i < start + n; ++i)
                for (int bit = 7; bit >= 0; --bit) {
                    // Bits enter from the most significant end, and the register is compared as it
                    // stands, with no reflection and no final inversion. A faster implementation
                    // has to keep to both.
                    const bool top = ((reg >> 31) ^ (bytes[i] >> bit)) & 1u;
                    reg = (reg << 1) ^ (top ? 0x04C11DB7u : 0u);
                }
            ASSERT_EQ(mpeg_crc32(bytes.data() + start, n), reg) << "from " << start << ", " << n << " bytes";
        }
}

// The same dirty stream is cut into chunks from one byte to more than its whole length. The
// packets found and the bytes skipped must not depend on where the cuts fall.
TEST(PacketReader, FindsPacketsInChunksOfAnySizeAfterGarbage) {
    std::vector<Bytes> sections;
    for (int i = 0; i < 6; ++i) sections.push_back(section_for(udp_to(card_ip, i, 300)));
    const Bytes clean = packetise(0x100, sections);
    const std::size_t count = clean.size() / packet_size;
    // Garbage in front, between packets 1 and 2 (with a false sync byte), and a truncated tail.
    Bytes dirty = {0x00, 0x47, 0x13, 0x47};
    dirty.insert(dirty.end(), clean.begin(), clean.begin() + 2 * packet_size);
    const Bytes junk = {0x47, 0xAA, 0x47, 0x00, 0x12};
    dirty.insert(dirty.end(), junk.begin(), junk.end());
    dirty.insert(dirty.end(), clean.begin() + 2 * packet_size, clean.end());
    dirty.insert(dirty.end(), clean.begin(), clean.begin() + 100);

    // 187, 188 and 189 lie around the packet size, so the cuts drift backwards through the
    // packets, stay at a fixed place or drift forwards.
    for (std::size_t chunk : {1u, 7u, 187u, 188u, 189u, 1000u, 100000u}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        PacketReader reader;
        Bytes out;
        auto keep = [&](const std::uint8_t *p) { out.insert(out.end(), p, p + packet_size); };
        for (std::size_t at = 0; at < dirty.size(); at += chunk)
            reader.feed(dirty.data() + at, std::min(chunk, dirty.size() - at), keep);
        // The last 100 bytes begin like a real packet, and nothing but the end of the stream shows
        // that the rest won't come. The counters are therefore read after finish.
        reader.finish(keep);
        EXPECT_EQ(out, clean);
        // 4 bytes in front, 5 of junk and 100 of the cut packet make 109.
        EXPECT_EQ(reader.skipped_bytes(), 4 + junk.size() + 100);
        EXPECT_EQ(reader.packets(), count);
    }
}

// Changes one packet step by step, so each check builds on the bytes set before it. The payload
// begins at 5 plus the adaptation field's length: 4 bytes of header, the length byte, then the
// field.
TEST(PacketHeader, ReadsAdaptationFieldAndRefusesOneLongerThanThePacket) {
    Bytes p(packet_size, 0xFF);
    p[0] = sync_byte;
    p[1] = 0x41; // unit start, PID 0x100
    p[2] = 0x00;
    p[3] = 0x35; // adaptation + payload, CC 5
    p[4] = 7;
    p[5] = 0x80; // discontinuity
    PacketHeader h = parse_header(p.data());
    EXPECT_TRUE(h.valid);
    EXPECT_TRUE(h.unit_start);
    EXPECT_EQ(h.pid, 0x100);
    EXPECT_EQ(h.continuity, 5);
    EXPECT_TRUE(h.discontinuity);
    // 4 + 1 + 7 = 12.
    EXPECT_EQ(h.payload_offset, 12u);
    // p[5] still holds 0x80 here. A parser that read the flags without looking at the length would
    // report a discontinuity that is really payload.
    p[4] = 0; // length 0: the flags byte is absent, the payload follows at once
    h = parse_header(p.data());
    EXPECT_TRUE(h.valid);
    EXPECT_FALSE(h.discontinuity) << "no flags to read";
    EXPECT_EQ(h.payload_offset, 5u);
    // 5 + 183 = 188, so the field fills the packet exactly. That is valid without a payload; the
    // same length is refused below once the header claims a payload too.
    p[3] = 0x25; // adaptation field only: length 183, no payload
    p[4] = 183;
    h = parse_header(p.data());
    EXPECT_TRUE(h.valid);
    EXPECT_FALSE(h.has_payload);
    EXPECT_EQ(h.payload_offset, packet_size);
    p[3] = 0x35;
    p[4] = 183; // no room left for the payload it claims
    EXPECT_FALSE(parse_header(p.data()).valid);
    p[3] = 0x05; // adaptation_field_control 00
    EXPECT_FALSE(parse_header(p.data()).valid);
}

// Sections of many sizes, packed several to a packet and across packets, or
// one to a packet with stuffing: every one comes back, byte for byte.
TEST(SectionAssembler, ReassemblesPackedAndAlignedSections) {
    // The sections are 44 bytes longer than the sizes given here, so they run from 45 to 4044
    // bytes: from several in one packet to one that spans more than twenty.
    std::vector<Bytes> sections;
    for (std::size_t size : {1u, 20u, 150u, 155u, 156u, 157u, 160u, 171u, 400u, 1400u, 4000u, 3u, 2u})
        sections.push_back(section_for(udp_to(card_ip, static_cast<int>(size), size)));
    // Sizes that land a section start on each byte near a packet's end.
    for (std::size_t size = 120; size < 160; ++size) sections.push_back(section_for(udp_to(card_ip, 9, size)));
    // Both layouts must give back the same list, with nothing counted as broken or out of
    // sequence.
    for (bool packed : {true, false}) {
        SCOPED_TRACE(packed ? "packed" : "aligned");
        AssemblerCounts counts;
        EXPECT_EQ(sections_of(packetise(0x123, sections, packed), 0x123, &counts), sections);
        EXPECT_EQ(counts.broken, 0u);
        EXPECT_EQ(counts.continuity_errors, 0u);
    }
}

// One packet is taken out of the stream. The loss must cost the section it belonged to and no
// other, and must be counted once as a gap and once as a broken section.
TEST(SectionAssembler, ContinuityGapDropsExactlyTheBrokenSection) {
    std::vector<Bytes> sections;
    for (int i = 0; i < 5; ++i) sections.push_back(section_for(udp_to(card_ip, i, 500)));
    const Bytes stream = packetise(0x100, sections);
    // Sections of 544 bytes: packet 7 (payload bytes 1287 to 1470) lies inside the third.
    Bytes gapped(stream.begin(), stream.begin() + 7 * packet_size);
    // Continues at packet 8, so the continuity counter jumps by two. The rest of the third section
    // can no longer be trusted, but the fourth must come back, because the packet in which it
    // starts carries a pointer to its first byte.
    gapped.insert(gapped.end(), stream.begin() + 8 * packet_size, stream.end());
    AssemblerCounts counts;
    const auto got = sections_of(gapped, 0x100, &counts);
    EXPECT_EQ(got, (std::vector<Bytes>{sections[0], sections[1], sections[3], sections[4]}));
    EXPECT_EQ(counts.continuity_errors, 1u);
    EXPECT_EQ(counts.broken, 1u);
}

// Two events that look alike to a careless assembler. A repeated packet has the same continuity
// counter as the one before it and costs nothing, while a packet marked as damaged must not
// contribute its payload.
TEST(SectionAssembler, DuplicatePacketIsIgnoredAndTransportErrorBreaksTheSection) {
    std::vector<Bytes> sections;
    for (int i = 0; i < 3; ++i) sections.push_back(section_for(udp_to(card_ip, i, 500)));
    const Bytes stream = packetise(0x100, sections);
    Bytes duplicated(stream.begin(), stream.begin() + 3 * packet_size);
    const Bytes third = packet_at(stream, 2);
    // Packet 2 now appears twice in a row. If its payload were taken twice, the section would hold
    // the same bytes again and the comparison would fail.
    duplicated.insert(duplicated.end(), third.begin(), third.end());
    duplicated.insert(duplicated.end(), stream.begin() + 3 * packet_size, stream.end());
    AssemblerCounts counts;
    EXPECT_EQ(sections_of(duplicated, 0x100, &counts), sections);
    EXPECT_EQ(counts.duplicates, 1u);
    // A repeat has its own counter and must not be mistaken for a gap, though its continuity
    // number isn't the next one.
    EXPECT_EQ(counts.continuity_errors, 0u);

    Bytes errored = stream;
    errored[packet_size + 1] |= 0x80; // packet 1: transport_error_indicator, inside section 0
    const auto got = sections_of(errored, 0x100, &counts);
    // The first section is lost with its middle packet. The two after it must survive, so the
    // assembler has to pick up again at the next section start.
    EXPECT_EQ(got, (std::vector<Bytes>{sections[1], sections[2]}));
    EXPECT_EQ(counts.bad_packets, 1u);
}

// Both packets carry lengths that lead outside the data. The first fault is charged to the packet
// (bad_packets), the second to the section (broken).
TEST(SectionAssembler, BadPointerAndOverlongSectionAreDroppedNotRead) {
    Bytes p(packet_size, 0xFF);
    p[0] = sync_byte;
    p[1] = 0x41;
    p[2] = 0x00;
    p[3] = 0x10;
    // Payload without an adaptation field, so p[4] is the pointer field and the sections begin at
    // p[5]. A pointer of 184 leads to 5 + 184 = 189, beyond the 188 bytes of the packet.
    p[4] = 184; // pointer past the packet
    AssemblerCounts counts;
    EXPECT_TRUE(sections_of(p, 0x100, &counts).empty());
    EXPECT_EQ(counts.bad_packets, 1u);

    // With the pointer at 0 the section starts at p[5]. Its length field gives 0xFFF = 4095, which
    // with the 3 bytes in front makes 4098, over the limit of 4096.
    p[4] = 0;
    p[5] = 0x3E;
    p[6] = 0xBF; // section_length 0xFFF: longer than any section
    p[7] = 0xFF;
    EXPECT_TRUE(sections_of(p, 0x100, &counts).empty());
    EXPECT_EQ(counts.broken, 1u);
}

// The address is split and reversed: its last two bytes come in s[3] and s[4], the other four in
// s[8] to s[11]. Six different byte values make any swap visible, and decoding must put them back
// in order.
TEST(DatagramSection, MacAddressBytesSitWhereTheStandardPutsThem) {
    const Bytes d = udp_to(card_ip, 1);
    const Mac mac{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    const Bytes s = section_for(d, mac);
    EXPECT_EQ(s[0], 0x3E);
    EXPECT_EQ(s[3], 0x66); // MAC_address_6
    EXPECT_EQ(s[4], 0x55);
    EXPECT_EQ(s[8], 0x44);
    EXPECT_EQ(s[9], 0x33);
    EXPECT_EQ(s[10], 0x22);
    EXPECT_EQ(s[11], 0x11); // MAC_address_1, the most significant
    // The 12-bit section_length counts what follows its own field, so the whole section is 3 bytes
    // longer: here 81 in the field and 84 in all.
    EXPECT_EQ(((s[1] & 0x0F) << 8 | s[2]) + 3, static_cast<int>(s.size()));
    Datagram out;
    ASSERT_EQ(decode_datagram_section(s.data(), s.size(), out), SectionResult::datagram);
    EXPECT_EQ(out.mac, mac);
    EXPECT_EQ(Bytes(out.data, out.data + out.length), d);
}

TEST(DatagramSection, LlcSnapCarriesIpv4AndIpv6) {
    // The smallest header that will do: version 6, a payload length of 20 after the 40 bytes of
    // header, and a destination that begins with 0xFF.
    Bytes v6(60, 0);
    v6[0] = 0x60;
    v6[5] = 20; // payload length
    v6[24] = 0xFF;
    for (const Bytes &d : {udp_to(card_ip, 3), v6}) {
        const Bytes s = section_for(d, card_mac, true);
        EXPECT_EQ(s[5] & 0x02, 0x02);
        // The six bytes of the LLC/SNAP prefix stand right after the section header. The ethertype
        // follows in bytes 18 and 19, so the datagram begins at byte 20 instead of 12.
        EXPECT_EQ(Bytes(s.begin() + 12, s.begin() + 18), (Bytes{0xAA, 0xAA, 0x03, 0, 0, 0}));
        Datagram out;
        ASSERT_EQ(decode_datagram_section(s.data(), s.size(), out), SectionResult::datagram);
        EXPECT_TRUE(out.llc_snap);
        EXPECT_EQ(out.ip_version, d[0] >> 4);
        EXPECT_EQ(Bytes(out.data, out.data + out.length), d);
    }
}

// One good section damaged in one way each: the result names the fault.
TEST(DatagramSection, EachFaultHasItsResult) {
    // 64 bytes of payload make a datagram of 92 bytes and a section of 108, with 105 in its length
    // field. The cases below are changes to these numbers.
    const Bytes d = udp_to(card_ip, 5, 64);
    const Bytes good = section_for(d);
    const Bytes llc = section_for(d, card_mac, true);
    // Renews the CRC after a change. Without this the decoder could answer crc_error and the fault
    // under test would stay hidden.
    auto recrc = [](Bytes s) {
        const std::uint32_t crc = mpeg_crc32(s.data(), s.size() - 4);
        for (int i = 0; i < 4; ++i) s[s.size() - 4 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
        return s;
    };
    // Takes and returns the section by value, so calls can be nested to change two bytes while
    // good itself stays as it was.
    auto with = [&](Bytes s, std::size_t at, std::uint8_t value) {
        s[at] = value;
        return recrc(s);
    };
    Bytes short_ip = good; // IP total length cut to 19: shorter than its header
    short_ip[12 + 2] = 0;
    short_ip[12 + 3] = 19;
    Bytes long_ip = good; // IP total length past the section
    long_ip[12 + 3] = static_cast<std::uint8_t>(long_ip[12 + 3] + 1);
    Bytes no_crc = good; // checksum form: the four bytes are not a CRC, nor the checksum
    no_crc[1] &= 0x7F;
    no_crc.back() ^= 0xFF;
    // The trailer is left stale, so the caller must pass the result through recrc or
    // with_checksum. The trailer of good begins on a word boundary (104 % 4 = 0), so 1, 2 and 3
    // bytes of stuffing try the remaining three positions. Only the low length byte is raised,
    // which is enough while 105 + n fits in it.
    auto stuffed_by = [&](std::size_t n) { // stuffing moves the trailer across word boundaries
        Bytes s = good;
        s.insert(s.end() - 4, n, 0xFF);
        s[2] = static_cast<std::uint8_t>(s[2] + n);
        return s;
    };
    const Bytes summed = with_checksum(good);
    // 28 bytes of IP and UDP headers are taken off, so the datagram itself has the largest size
    // allowed.
    const Bytes longest = section_for(udp_to(card_ip, 7, max_datagram_size(false) - 28));
    Bytes stuffed = good; // stuffing between the datagram and the CRC
    stuffed.insert(stuffed.end() - 4, {0xFF, 0xFF, 0xFF});
    stuffed[2] = static_cast<std::uint8_t>(stuffed[2] + 3);
    // Bytes changed through with or recrc have a matching CRC, so their results come from the
    // field and not from the trailer. Cases meant to end in crc_error skip that step.
    struct Case {
        const char *name;
        Bytes section;
        SectionResult result;
    } cases[] = {
        {"good", good, SectionResult::datagram},
        {"checksum form, trailer neither", no_crc, SectionResult::crc_error},
        {"checksum form", summed, SectionResult::datagram},
        {"checksum form, 1 byte stuffed", with_checksum(stuffed_by(1)), SectionResult::datagram},
        {"checksum form, 2 bytes stuffed", with_checksum(stuffed_by(2)), SectionResult::datagram},
        {"checksum form, 3 bytes stuffed", with_checksum(stuffed_by(3)), SectionResult::datagram},
        {"checksum form, payload bit flipped",
         [&] {
             Bytes s = summed;
             s[30] ^= 1;
             return s;
         }(),
         SectionResult::crc_error},
        {"checksum form, trailer bit flipped",
         [&] {
             Bytes s = summed;
             s.back() ^= 0x80;
             return s;
         }(),
         SectionResult::crc_error},
        {"crc form with the checksum",
         [&] {
             Bytes s = summed;
             // Sets the indicator back to the CRC form while the trailer still holds the checksum,
             // so the decoder must choose its test by this bit and not accept whichever of the two
             // fits.
             s[1] |= 0x80;
             return s;
         }(),
         SectionResult::crc_error},
        {"longest section", longest, SectionResult::datagram},
        {"one byte past the longest",
         [&] {
             Bytes s = recrc(stuffed_by(0));
             // 4096 - 108 + 1 = 3989 bytes of stuffing make a section of 4097. Its length, 4094,
             // still fits the 12-bit field, so the refusal has to come from the limit and not from
             // an overflow.
             s.insert(s.end() - 4, 4096 - s.size() + 1, 0xFF);
             // The length now needs its upper four bits. The flags that share this byte are kept.
             s[1] = static_cast<std::uint8_t>((s[1] & 0xF0) | ((s.size() - 3) >> 8));
             s[2] = static_cast<std::uint8_t>((s.size() - 3) & 0xFF);
             return recrc(s);
         }(),
         SectionResult::bad_length},
        {"section number past the last", with(with(good, 6, 2), 7, 1), SectionResult::fragment},
        {"stuffing", recrc(stuffed), SectionResult::datagram},
        {"table id", with(good, 0, 0x3F), SectionResult::not_datagram},
        {"payload bit flipped",
         [&] {
             Bytes s = good;
             s[30] ^= 1;
             return s;
         }(),
         SectionResult::crc_error},
        {"length too long", with(good, 2, static_cast<std::uint8_t>(good[2] + 1)), SectionResult::bad_length},
        {"length too short", Bytes(good.begin(), good.begin() + 15), SectionResult::bad_length},
        {"payload scrambled", with(good, 5, good[5] | 0x10), SectionResult::scrambled},
        {"address scrambled", with(good, 5, good[5] | 0x04), SectionResult::scrambled},
        {"fragment", with(good, 7, 1), SectionResult::fragment},
        {"llc prefix", with(llc, 12, 0xAB), SectionResult::bad_llc_snap},
        {"arp ethertype", with(llc, 19, 0x06), SectionResult::bad_llc_snap},
        {"ipv6 ethertype on ipv4", with(with(llc, 18, 0x86), 19, 0xDD), SectionResult::bad_llc_snap},
        {"ip shorter than its header", recrc(short_ip), SectionResult::bad_datagram},
        {"ip longer than the section", recrc(long_ip), SectionResult::bad_datagram},
        {"not ip", with(good, 12, 0x55), SectionResult::bad_datagram},
    };
    for (const Case &c : cases) {
        Datagram out;
        EXPECT_EQ(decode_datagram_section(c.section.data(), c.section.size(), out), c.result) << c.name;
    }
    ASSERT_EQ(longest.size(), 4096u) << "3 bytes of header and a section_length of 4093";
    Datagram out;
    const Bytes s = recrc(stuffed);
    ASSERT_EQ(decode_datagram_section(s.data(), s.size(), out), SectionResult::datagram);
    // The length comes from the IP header, 92, and not from the space before the CRC, which is 95
    // with the stuffing.
    EXPECT_EQ(out.length, d.size());
}

TEST(Filter, IpModeByDestinationAndMacModeBySectionAddress) {
    struct Case {
        std::uint8_t mode;
        Ipv4 dst;
        Mac mac;
        bool passes;
        const char *ipv6 = nullptr; // an IPv6 datagram to this address instead
    } cases[] = {
        {0, card_ip, {2, 2, 2, 2, 2, 2}, true},
        {0, {10, 77, 0, 3}, card_mac, false},
        {0, {239, 1, 2, 3}, {2, 2, 2, 2, 2, 2}, true},
        {0, {224, 0, 0, 1}, card_mac, true},
        {0, {255, 255, 255, 255}, card_mac, true},
        {0, {10, 77, 0, 255}, card_mac, false},
        {1, {10, 77, 0, 3}, card_mac, true},
        {1, card_ip, {0x00, 0x0A, 0x5E, 0x21, 0x43, 0x66}, false},
        {1, card_ip, {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03}, true},
        {1, card_ip, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true},
        {2, card_ip, card_mac, false},
        // The card has no IPv6 address: in IP mode only multicast passes.
        {0, card_ip, card_mac, true, "ff02::1"},
        {0, card_ip, card_mac, true, "ff0e::123"},
        {0, card_ip, card_mac, false, "2001:db8::99"},
        {0, card_ip, card_mac, false, "::ffff:10.77.0.2"},
        {0, card_ip, card_mac, false, "fe80::20a:5eff:fe21:4365"},
        {1, card_ip, card_mac, true, "2001:db8::99"},
        {1, card_ip, {0x00, 0x0A, 0x5E, 0x21, 0x43, 0x66}, false, "ff02::1"},
    };
    for (const Case &c : cases) {
        // When ipv6 is set, this datagram is overwritten below and dst has no effect.
        Bytes d = udp_to(c.dst, 1);
        if (c.ipv6) {
            d.assign(60, 0);
            d[0] = 0x60;
            d[5] = 20; // payload length
            d[6] = 17;
            // Bytes 24 to 39 of an IPv6 header hold the destination address.
            ASSERT_EQ(inet_pton(AF_INET6, c.ipv6, d.data() + 24), 1) << c.ipv6;
        }
        // The filter is given a decoded section, not a hand-made Datagram, so the MAC and the
        // destination take the same route as in the data path.
        const Bytes s = section_for(d, c.mac);
        Datagram out;
        ASSERT_EQ(decode_datagram_section(s.data(), s.size(), out), SectionResult::datagram);
        EXPECT_EQ(filter_passes({c.mode, card_ip, card_mac}, out), c.passes)
            << "mode " << int(c.mode) << " to " << (c.ipv6 ? c.ipv6 : rondel::ipv4_text(c.dst)) << " mac "
            << rondel::mac_text(c.mac);
    }
}

// Feeds three PIDs, of which 0x100 is decoded, 0x200 is not registered and 0x300 is registered
// with an encapsulation that isn't decoded. Of the 8 datagrams on 0x100, number 3 is for another
// address and number 5 is damaged, so 6 remain.
TEST(Decapsulator, DeliversRegisteredPidsInOrderAndCountsEachLoss) {
    std::vector<Bytes> on_100, on_200;
    std::vector<Bytes> s100, s200;
    for (int i = 0; i < 8; ++i) {
        on_100.push_back(udp_to(i == 3 ? Ipv4{10, 9, 9, 9} : card_ip, i, 200 + 50 * i));
        s100.push_back(section_for(on_100.back()));
        on_200.push_back(udp_to(card_ip, 100 + i));
        s200.push_back(section_for(on_200.back()));
    }
    s100[5][40] ^= 0x01; // CRC damage
    const Bytes a = packetise(0x100, s100);
    const Bytes b = packetise(0x200, s200);
    Bytes mixed; // interleaved, then a PID nobody registered
    // Takes packets in turn, and the longer stream goes on alone when the other ends. The order
    // within a PID is kept, so there is no continuity error unless the PIDs share state.
    for (std::size_t i = 0; i * packet_size < std::max(a.size(), b.size()); ++i) {
        if (i * packet_size < a.size()) {
            Bytes p = packet_at(a, i);
            mixed.insert(mixed.end(), p.begin(), p.end());
        }
        if (i * packet_size < b.size()) {
            Bytes p = packet_at(b, i);
            mixed.insert(mixed.end(), p.begin(), p.end());
        }
    }
    const Bytes c = packetise(0x300, s200);
    mixed.insert(mixed.end(), c.begin(), c.end());

    Received r;
    r.decap.add_pid(0x100, 3);
    r.decap.add_pid(0x300, 2); // registered, but not an encapsulation this card decodes
    r.decap.feed(mixed.data(), mixed.size());
    r.decap.finish();
    std::vector<Bytes> expected;
    // The datagrams on 0x200 are addressed to the card as well, so one of them turning up here
    // would mean that an unregistered PID got through.
    for (int i : {0, 1, 2, 4, 6, 7}) expected.push_back(on_100[i]);
    EXPECT_EQ(r.datagrams, expected);

    const auto status = r.decap.status();
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0].pid, 0x100);
    EXPECT_TRUE(status[0].decoded);
    EXPECT_EQ(status[0].counters.ts_packets, a.size() / packet_size);
    // Counts the damaged and the filtered section too: 8 = 6 delivered + 1 CRC error + 1 filtered.
    EXPECT_EQ(status[0].counters.sections, 8u);
    EXPECT_EQ(status[0].counters.crc_errors, 1u);
    EXPECT_EQ(status[0].counters.filtered, 1u);
    EXPECT_EQ(status[0].counters.datagrams, 6u);
    EXPECT_EQ(status[0].counters.continuity_errors, 0u);
    // The byte counter covers delivered datagrams, without section headers, CRCs or the two that
    // were lost.
    std::uint64_t bytes = 0;
    for (const Bytes &d : expected) bytes += d.size();
    EXPECT_EQ(status[0].counters.bytes, bytes);
    EXPECT_EQ(status[0].counters.length_errors + status[0].counters.scrambled + status[0].counters.not_decoded +
                  status[0].counters.multi_section,
              0u);
    EXPECT_EQ(status[1].pid, 0x300);
    // Here the unit is packets, not sections: nothing is assembled on this PID, so its section
    // count stays 0.
    EXPECT_EQ(status[1].counters.not_decoded, c.size() / packet_size) << "every packet, counted once";
    EXPECT_FALSE(status[1].decoded);
    EXPECT_EQ(status[1].counters.ts_packets, c.size() / packet_size);
    EXPECT_EQ(status[1].counters.sections, 0u);
}

TEST(Decapsulator, ReleasedPidStopsAtOnceAndMacModeSelectsBySection) {
    std::vector<Bytes> datagrams, sections;
    for (int i = 0; i < 6; ++i) {
        // No destination is the card's address, so a datagram can pass only by the MAC of its
        // section, which is the card's for odd i.
        datagrams.push_back(udp_to({10, 1, 1, static_cast<std::uint8_t>(i)}, i));
        sections.push_back(section_for(datagrams.back(), i % 2 ? card_mac : Mac{0, 1, 2, 3, 4, 5}));
    }
    const Bytes stream = packetise(0x100, sections, false); // one section per packet
    Received r;
    r.decap.set_filter({1, card_ip, card_mac});
    r.decap.add_pid(0x100, 3);
    r.decap.feed(stream.data(), 4 * packet_size);
    // Ends the first part while the PID is still registered, so that a packet held back by the
    // reader isn't lost to remove_pid.
    r.decap.finish();
    r.decap.remove_pid(0x100);
    // Packets 4 and 5. Number 5 carries the card's MAC and would be delivered if the PID were
    // still registered.
    r.decap.feed(stream.data() + 4 * packet_size, stream.size() - 4 * packet_size);
    r.decap.finish();
    EXPECT_EQ(r.datagrams, (std::vector<Bytes>{datagrams[1], datagrams[3]}));
    EXPECT_TRUE(r.decap.status().empty());
}

// Damage anywhere in a valid stream: never a crash or a read past the bytes
// (ASan watches), never a datagram that was not sent.
TEST(Decapsulator, SurvivesRandomDamage) {
    std::vector<Bytes> datagrams, sections;
    for (int i = 0; i < 20; ++i) {
        datagrams.push_back(udp_to(card_ip, i, 10 + 97 * i));
        sections.push_back(section_for(datagrams.back(), card_mac, i % 3 == 0));
    }
    const Bytes clean = packetise(0x100, sections);
    // The fixed seed makes the 300 rounds the same in each run, so a round number in a failure
    // message is enough to repeat it.
    std::mt19937 rng(14);
    for (int round = 0; round < 300; ++round) {
        Bytes s = clean;
        const int hits = 1 + static_cast<int>(rng() % 20);
        for (int h = 0; h < hits; ++h) s[rng() % s.size()] = static_cast<std::uint8_t>(rng());
        // A third of the rounds also cut the stream at a random length, which may be 0 and usually
        // falls inside a packet.
        if (round % 3 == 0) s.resize(rng() % s.size());
        Received r;
        r.decap.add_pid(0x100, 3);
        r.decap.feed(s.data(), s.size());
        r.decap.finish();
        // Checks just that what arrives was sent. How many datagrams survive, and in which order,
        // is left open, since that depends on where the damage falls.
        for (const Bytes &d : r.datagrams) {
            bool sent = false;
            for (const Bytes &x : datagrams) sent = sent || x == d;
            // A flipped bit may survive inside a field the CRC does not cover (the header before
            // the section); the datagram itself must be one of those sent.
            EXPECT_TRUE(sent) << "round " << round;
        }
    }
}

// Streams from an independent generator (tests/fixtures/make_mpe_vectors.py,
// written from the standards, not from this encoder): each must give exactly
// the generator's datagrams, in order, byte for byte, and its counters,
// whatever the chunks the stream arrives in.
TEST(GoldenVectors, DecoderAgreesWithTheIndependentGenerator) {
    const std::string dir = std::string(RONDEL_FIXTURES) + "/mpe/";
    std::ifstream list(dir + "vectors.json");
    ASSERT_TRUE(list) << dir;
    const nlohmann::json vectors = nlohmann::json::parse(list);
    // Keeps the test from passing on an empty or shortened list.
    ASSERT_GE(vectors.size(), 14u);
    for (const auto &v : vectors) {
        SCOPED_TRACE(v["name"].get<std::string>() + ": " + v["description"].get<std::string>());
        const Bytes stream = read_file(dir + v["stream"].get<std::string>());
        ASSERT_FALSE(stream.empty());
        std::vector<Bytes> expected;
        for (const auto &d : v["datagrams"]) expected.push_back(from_hex(d.get<std::string>()));
        FilterSettings filter;
        filter.mode = v["filter"]["mode"].get<std::uint8_t>();
        const auto ip = rondel::parse_ipv4(v["filter"]["ip"].get<std::string>());
        const auto mac = rondel::parse_mac(v["filter"]["mac"].get<std::string>());
        ASSERT_TRUE(ip && mac);
        filter.ip = *ip;
        filter.mac = *mac;
        // One byte at a time, one packet at a time, chunks that cut through packets, and the whole
        // stream at once. A new Received for each size starts the counters from zero.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{188}, std::size_t{1000}, stream.size()}) {
            SCOPED_TRACE("chunks of " + std::to_string(chunk));
            Received r;
            r.decap.set_filter(filter);
            for (const auto &p : v["pids"]) r.decap.add_pid(p["pid"], p["encapsulation"]);
            for (std::size_t at = 0; at < stream.size(); at += chunk)
                r.decap.feed(stream.data() + at, std::min(chunk, stream.size() - at));
            r.decap.finish();
            // Stops here on a different count, because the loop below indexes both lists.
            ASSERT_EQ(r.datagrams.size(), expected.size());
            for (std::size_t i = 0; i < expected.size(); ++i)
                EXPECT_EQ(r.datagrams[i], expected[i]) << "datagram " << i;
            const auto status = r.decap.status();
            ASSERT_EQ(status.size(), v["pids"].size());
            // Entries are compared by position, so status must list the PIDs in the order the
            // vector gives them.
            for (std::size_t i = 0; i < status.size(); ++i) {
                const auto &want = v["pids"][i];
                EXPECT_EQ(status[i].pid, want["pid"].get<std::uint16_t>());
                // Comparing whole objects checks the names as well as the values: a counter that
                // is added, removed or renamed on one side alone fails here.
                nlohmann::json got = nlohmann::json::object();
                for (const auto &[name, value] : counter_fields(status[i].counters)) got[name] = value;
                EXPECT_EQ(got, want["counters"]) << "PID " << status[i].pid;
            }
            // The reader must stay aligned from the first byte to the last, whatever the chunk
            // size.
            EXPECT_EQ(r.decap.reader().skipped_bytes(), 0u);
        }
    }
}
