// Writes a small Ethernet capture of UDP datagrams for the demo stream:
// in turn to the card's address, to a multicast group and to another host,
// each with the line "datagram N to ADDRESS" as its payload, padded with
// dots to sizes from a few bytes to about 1400 so that sections span packets.
// Usage: ovexsim-make-capture OUT.pcap CARD_ADDRESS CARD_MAC COUNT
// Exit status: 0 written, 64 bad usage, 73 not written.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <pcap/pcap.h>

#include <rondel/addresses.h>
#include <rondel/replace_file.h>

#include "data/ip.h"

namespace {

using namespace sim::data;

// The Ethernet frame of datagram n: in turn to the card, to the group and to another host.
std::vector<std::uint8_t> frame_of(int n, const Ipv4 &card, const Mac &card_mac) {
    const Ipv4 group{239, 1, 2, 3};
    Ipv4 other = card;
    other[3] = static_cast<std::uint8_t>(card[3] + 7);
    const int kind = (n - 1) % 3;
    const Ipv4 to = kind == 0 ? card : kind == 1 ? group : other;
    const Mac mac = kind == 0 ? card_mac : kind == 1 ? multicast_mac(group) : Mac{0x02, 0, 0, 0, 0, 0x09};
    std::string text = "datagram " + std::to_string(n) + " to " + rondel::ipv4_text(to) + "\n";
    text.append(static_cast<std::size_t>(n * 397 % 1400), '.');
    const auto ip = udp_datagram({192, 0, 2, 1}, 40000, to, 5000, std::vector<std::uint8_t>(text.begin(), text.end()),
                                 static_cast<std::uint16_t>(n));
    std::vector<std::uint8_t> frame(mac.begin(), mac.end());
    const std::uint8_t source[6] = {0x02, 0, 0, 0, 0, 0x01};
    frame.insert(frame.end(), source, source + 6);
    frame.push_back(0x08);
    frame.push_back(0x00);
    frame.insert(frame.end(), ip.begin(), ip.end());
    return frame;
}

} // namespace

int main(int argc, char **argv) {
    const auto card = argc == 5 ? rondel::parse_ipv4(argv[2]) : std::nullopt;
    const auto card_mac = argc == 5 ? rondel::parse_mac(argv[3]) : std::nullopt;
    if (!card || !card_mac || std::atoi(argv[4]) <= 0) {
        std::fprintf(stderr, "usage: ovexsim-make-capture OUT.pcap CARD_ADDRESS CARD_MAC COUNT\n");
        return 64;
    }
    const std::string path = argv[1];
    // pcap writes by name: into the new file beside the target.
    rondel::ReplacementFile out(path, rondel::FileMode::fresh());
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t *dumper = dead && !out.failure() ? pcap_dump_open(dead, out.path().c_str()) : nullptr;
    if (!dumper) {
        std::fprintf(stderr, "ovexsim-make-capture: cannot create %s\n",
                     out.failure() ? path.c_str() : out.path().c_str());
        if (dead) pcap_close(dead);
        return 73;
    }
    const int count = std::atoi(argv[4]);
    for (int n = 1; n <= count; ++n) {
        const std::vector<std::uint8_t> frame = frame_of(n, *card, *card_mac);
        pcap_pkthdr header{};
        header.ts.tv_sec = 1700000000 + n;
        header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
        pcap_dump(reinterpret_cast<u_char *>(dumper), &header, frame.data());
    }
    const bool flushed = pcap_dump_flush(dumper) == 0;
    pcap_dump_close(dumper);
    pcap_close(dead);
    if (!flushed || out.commit(rondel::Durability::buffered)) {
        std::fprintf(stderr, "ovexsim-make-capture: cannot write %s\n", path.c_str());
        return 73;
    }
    return 0;
}
