// Leaks over time: 10^6 requests through the public API, every other one
// refused by the card (interface gone), cycling through a version query, a
// status read and a data PID registered and released. Descriptors and heap
// must stay flat: the counters give both at the start, halfway (heap) and at
// the end, with the process's resident size, and the run is marked as an
// error when the descriptors or the heap in use grew.
#include <dirent.h>
#include <malloc.h>

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include <varo/lib.h>

#include "model/card.h"

namespace {

int open_descriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

long resident_kB() {
    long pages = 0, resident = 0;
    std::FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    std::fclose(f);
    return resident * 4;
}

long heap_in_use() { return static_cast<long>(mallinfo2().uordblks); }

// One request of the cycle; present decides whether the card answers.
int request(long i) {
    SETDATA_STRUCTURE pid{};
    pid.DataPID = 0x1FF0;
    pid.Encapsulation = 3;
    switch (i / 2 % 4) {
    case 0: {
        VERSION_NUM version{};
        return Varo_GetDriverVersion(&version);
    }
    case 1: {
        TUNER_RESULT tuner{};
        return Varo_GetTunerInformation(&tuner);
    }
    case 2: return Varo_SetNetworkPID(pid);
    default: return Varo_ReleaseNetworkPID(pid);
    }
}

void BM_SoakHalfRefused(benchmark::State &state) {
    const long requests = state.range(0);
    sim::card().reset();
    sim::set_interposer(true);
    // A first stretch settles what the library and the card keep for good.
    for (long i = 0; i < 1000; ++i) {
        sim::card().present = i % 2 == 0;
        request(i);
    }
    sim::card().reset();

    int fds_before = 0, fds_after = 0;
    long heap_before = 0, heap_half = 0, heap_after = 0, rss_before = 0, rss_after = 0, refused = 0;
    for (auto _ : state) {
        // Measured inside the timed loop, where the benchmark's own bookkeeping is done allocating.
        fds_before = open_descriptors();
        heap_before = heap_in_use();
        rss_before = resident_kB();
        for (long i = 0; i < requests; ++i) {
            if (i == requests / 2) heap_half = heap_in_use();
            sim::card().present = i % 2 == 0;
            refused += request(i) != 0;
            // The card's own request log is the test harness's, not the library's.
            if (i % 4096 == 4095) sim::card().reset();
        }
        sim::card().reset();
        fds_after = open_descriptors();
        heap_after = heap_in_use();
        rss_after = resident_kB();
    }

    state.counters["requests"] = double(requests);
    state.counters["refused"] = double(refused);
    state.counters["fds_before"] = fds_before;
    state.counters["fds_after"] = fds_after;
    state.counters["heap_before_B"] = double(heap_before);
    state.counters["heap_half_B"] = double(heap_half);
    state.counters["heap_after_B"] = double(heap_after);
    state.counters["rss_before_kB"] = double(rss_before);
    state.counters["rss_after_kB"] = double(rss_after);
    state.SetItemsProcessed(state.iterations() * requests);
    if (refused != requests / 2) state.SkipWithError("not every other request was refused");
    if (fds_after != fds_before) state.SkipWithError("descriptors grew");
    // Flat: the second half of the requests may not add to the heap in use
    // (a few bytes of one-time bookkeeping aside, far below one per request).
    if (heap_after - heap_half > 1024) state.SkipWithError("heap in use grew");
}
BENCHMARK(BM_SoakHalfRefused)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
