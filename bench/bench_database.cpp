// The channel database at full size: 100 transponders with up to 99 programs
// and 99 data channels each, built through the list layer, walked by number
// the way the channel file walks it, and freed.
#include <malloc.h>

#include <benchmark/benchmark.h>

#include "database/channels.h"
#include "database/transponders.h"

namespace {

constexpr u32 transponders = 100;

void build(u32 entries) {
    for (u32 k = 0; k < transponders; ++k) {
        TR_STRUCTURE t{0, 10000000 + k * 10000, 27500, SIGNAL_HORIZONTAL, 1};
        TR_AddQueue(&t);
        for (u32 i = 0; i < entries; ++i) {
            TVPROGRAM_STRUCTURE p{};
            p.AudioPIDCount = 2;
            CH_AddQueue(t.TransponderNumber, &p);
            DATAPROGRAM_STRUCTURE d{};
            DT_AddQueue(t.TransponderNumber, &d);
        }
    }
}

u32 walk() {
    u32 sum = 0;
    for (u32 k = 1; k <= TR_GetNumberofTransponder(); ++k) {
        TR_STRUCTURE t{};
        TR_GetInfo(k, &t);
        for (u32 i = 1; i <= TR_GetNumberofProgramChannel(k); ++i) {
            TVPROGRAM_STRUCTURE p{};
            p.ProgramNumber = k * 100 + i;
            sum += CH_GetInfo(&p);
        }
        for (u32 i = 1; i <= TR_GetNumberofDataChannel(k); ++i) {
            DATAPROGRAM_STRUCTURE d{};
            d.DataNumber = k * 100 + i;
            sum += DT_GetInfo(&d);
        }
    }
    return sum;
}

// Whole cycle; heap_bytes is what the full database holds on the heap.
void BM_BuildWalkFree(benchmark::State &state) {
    const u32 entries = static_cast<u32>(state.range(0));
    std::size_t heap = 0;
    for (auto _ : state) {
        std::size_t before = mallinfo2().uordblks;
        build(entries);
        heap = mallinfo2().uordblks - before;
        benchmark::DoNotOptimize(walk());
        TR_FreeQueue();
    }
    state.counters["heap_bytes"] = static_cast<double>(heap);
}
BENCHMARK(BM_BuildWalkFree)->Arg(99)->Unit(benchmark::kMillisecond);

// The walk alone, per entry read, against the list length.
void BM_WalkByNumber(benchmark::State &state) {
    const u32 entries = static_cast<u32>(state.range(0));
    build(entries);
    for (auto _ : state) benchmark::DoNotOptimize(walk());
    state.SetItemsProcessed(state.iterations() * transponders * entries * 2);
    TR_FreeQueue();
}
BENCHMARK(BM_WalkByNumber)->Arg(10)->Arg(25)->Arg(50)->Arg(99)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
