// Fuzz target: the card's receive path over a transport stream from outside
// (a scenario's stream file). Byte 0 picks the filter mode and how the stream
// is cut into chunks, bytes 1-2 a second PID to register (encapsulation 3),
// the rest is the stream; PID 0x100 is always registered. The same bytes
// also go to the datagram section decoder as one section.
// Properties: nothing is read outside the input (the sanitizers watch), every
// datagram handed on is a whole IPv4 or IPv6 datagram that the filter passes,
// and the counters add up.
#include "data/decap.h"

#include <cstddef>
#include <cstdint>

#include "data/mpe.h"
#include "fuzz_support.h"

using namespace sim::data;

namespace {

const Ipv4 card_ip{10, 77, 0, 2};
const Mac card_mac{0x00, 0x0A, 0x5E, 0x21, 0x43, 0x65};

void check_datagram(const FilterSettings &filter, const std::uint8_t *d, std::size_t n) {
    FUZZ_CHECK(n >= 20 && n <= 40 + 65535); // a datagram may span several sections
    const unsigned version = d[0] >> 4;
    FUZZ_CHECK(version == 4 || version == 6);
    if (version == 4) {
        FUZZ_CHECK((std::size_t{d[2]} << 8 | d[3]) == n);
        if (filter.mode == 0) {
            const bool mine = d[16] == 10 && d[17] == 77 && d[18] == 0 && d[19] == 2;
            const bool group = (d[16] & 0xF0) == 0xE0 || (d[16] == 255 && d[17] == 255 && d[18] == 255 && d[19] == 255);
            FUZZ_CHECK(mine || group);
        }
    } else {
        FUZZ_CHECK(n >= 40 && 40 + (std::size_t{d[4]} << 8 | d[5]) == n);
        if (filter.mode == 0) FUZZ_CHECK(d[24] == 0xFF);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 3) return 0;
    const FilterSettings filter{static_cast<std::uint8_t>(data[0] & 1), card_ip, card_mac};
    const std::size_t chunk = 1 + (data[0] >> 1) * 7u;
    const std::uint16_t extra_pid = static_cast<std::uint16_t>((data[1] << 8 | data[2]) & 0x1FFF);
    const std::uint8_t *stream = data + 3;
    const std::size_t length = size - 3;

    std::uint64_t handed_on = 0;
    Decapsulator decap([&](const std::uint8_t *d, std::size_t n) {
        ++handed_on;
        check_datagram(filter, d, n);
    });
    decap.set_filter(filter);
    decap.add_pid(0x100, encapsulation_mpe);
    decap.add_pid(extra_pid, (data[1] & 0x20) ? encapsulation_mpe : 2);
    for (std::size_t at = 0; at < length; at += chunk) {
        const std::size_t n = length - at < chunk ? length - at : chunk;
        decap.feed(stream + at, n);
    }
    decap.finish();

    std::uint64_t delivered = 0, packets = 0;
    for (const PidStatus &s : decap.status()) {
        const PidCounters &c = s.counters;
        FUZZ_CHECK(c.crc_errors + c.datagrams + c.filtered <= c.sections);
        FUZZ_CHECK(c.multi_section <= c.datagrams + c.filtered);
        delivered += c.datagrams;
        packets += c.ts_packets;
    }
    FUZZ_CHECK(delivered == handed_on);
    FUZZ_CHECK(packets <= decap.reader().packets());
    FUZZ_CHECK(decap.reader().packets() * packet_size + decap.reader().skipped_bytes() == length);

    Datagram d;
    if (decode_datagram_section(stream, length, d) == SectionResult::datagram) {
        FUZZ_CHECK(d.data >= stream && d.data + d.length <= stream + length);
        check_datagram({2, card_ip, card_mac}, d.data, d.length);
    }
    return 0;
}
