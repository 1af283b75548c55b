// Image CRC throughput: icrc (table built on every call) against a plain
// table-driven CRC-16/XMODEM whose table is built once, over a 1 MiB image.
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "driver/crc.h"

namespace {

constexpr std::size_t image_size = 1u << 20;

const std::vector<std::uint8_t> &image() {
    static const std::vector<std::uint8_t> bytes = [] {
        // The fixed seed gives both benchmarks the same bytes on every run.
        std::mt19937 rng(42);
        std::vector<std::uint8_t> b(image_size);
        for (auto &x : b) x = static_cast<std::uint8_t>(rng());
        return b;
    }();
    return bytes;
}

// Computed at compile time, so no table building falls inside the timed loop.
constexpr std::array<std::uint16_t, 256> once_table = [] {
    std::array<std::uint16_t, 256> t{};
    for (unsigned j = 0; j < 256; ++j) {
        unsigned reg = j << 8;
        // Bits shifted past bit 15 stay in the wider reg until the cast below drops them: j = 1
        // starts at 0x0100, reaches 0x8000 after seven shifts, and the eighth gives 0x11021,
        // stored as 0x1021.
        for (int bit = 0; bit < 8; ++bit) reg = (reg & 0x8000u) ? (reg << 1) ^ 0x1021u : reg << 1;
        t[j] = static_cast<std::uint16_t>(reg);
    }
    return t;
}();

std::uint16_t plain_crc(const std::uint8_t *data, std::size_t length) {
    std::uint16_t crc = 0;
    // crc is cut back to 16 bits each round, so crc >> 8 fits a byte and the index stays below
    // 256.
    for (std::size_t i = 0; i < length; ++i)
        crc = static_cast<std::uint16_t>((crc << 8) ^ once_table[(crc >> 8) ^ data[i]]);
    return crc;
}

void BM_icrc(benchmark::State &state) {
    // Fetched before the loop, since the first call to image() generates the data.
    const auto &b = image();
    for (auto _ : state) benchmark::DoNotOptimize(icrc(b.data(), static_cast<u32>(b.size()), 0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * image_size);
}

void BM_plain_table_once(benchmark::State &state) {
    const auto &b = image();
    // Checked once, untimed: a speed comparison means nothing unless both give the same CRC.
    if (plain_crc(b.data(), b.size()) != icrc(b.data(), static_cast<u32>(b.size()), 0))
        state.SkipWithError("the two CRCs disagree");
    for (auto _ : state) benchmark::DoNotOptimize(plain_crc(b.data(), b.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * image_size);
}

} // namespace

BENCHMARK(BM_icrc);
BENCHMARK(BM_plain_table_once);
BENCHMARK_MAIN();
