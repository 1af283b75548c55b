// Decapsulation throughput of the emulated card's receive path (transport
// stream in, filtered datagrams out, one core) against the floor: the fastest
// this machine copies the same bytes (memcpy). Both report bytes per second
// of transport stream; their ratio is the figure to keep.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "data/decap.h"
#include "data/ip.h"
#include "data/mpe.h"
#include "mux/packetiser.h"

namespace {

using namespace sim::data;

const Ipv4 card_ip{10, 77, 0, 2};
const Mac card_mac{0x00, 0x0A, 0x5E, 0x21, 0x43, 0x65};

// About 8 MB of stream on one PID: 1400-byte UDP payloads to the card (and
// one in eight to another host, filtered out), packed as a multiplexer does.
const std::vector<std::uint8_t> &stream() {
    static const std::vector<std::uint8_t> s = [] {
        std::vector<std::vector<std::uint8_t>> sections;
        for (int n = 0; n < 5600; ++n) {
            const Ipv4 to = n % 8 == 7 ? Ipv4{10, 77, 0, 9} : card_ip;
            const auto d = udp_datagram({10, 77, 0, 1}, 4000, to, 5000,
                                        std::vector<std::uint8_t>(1400, std::uint8_t(n)), std::uint16_t(n));
            sections.push_back(encode_datagram_section(d.data(), d.size(), card_mac, false, ethertype_ipv4));
        }
        return packetise(0x100, sections);
    }();
    return s;
}

constexpr std::size_t chunk = 64 * 1024; // what the emulator reads from the file at a time

void Decapsulate(benchmark::State &state) {
    const auto &s = stream();
    std::uint64_t delivered = 0, bytes = 0;
    Decapsulator decap([&](const std::uint8_t *, std::size_t n) {
        ++delivered;
        bytes += n;
    });
    decap.set_filter({0, card_ip, card_mac});
    decap.add_pid(0x100, encapsulation_mpe);
    for (auto _ : state) {
        for (std::size_t at = 0; at < s.size(); at += chunk) decap.feed(s.data() + at, std::min(chunk, s.size() - at));
        decap.finish();
        decap.interrupt();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * s.size()));
    state.counters["datagrams"] = benchmark::Counter(double(delivered), benchmark::Counter::kIsRate);
    state.counters["Mbit/s"] =
        benchmark::Counter(double(state.iterations() * s.size()) * 8 / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(Decapsulate)->Unit(benchmark::kMillisecond);

void MemcpyFloor(benchmark::State &state) {
    const auto &s = stream();
    std::vector<std::uint8_t> out(chunk);
    for (auto _ : state) {
        for (std::size_t at = 0; at < s.size(); at += chunk) {
            std::memcpy(out.data(), s.data() + at, std::min(chunk, s.size() - at));
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * s.size()));
    state.counters["Mbit/s"] =
        benchmark::Counter(double(state.iterations() * s.size()) * 8 / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(MemcpyFloor)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
