// One driver request answered in-process by the simulated card through its
// ioctl interposer: what a unit test's request costs. A figure of the
// simulator, not of the library (bench_channel measures the library's request
// against the bare one).
#include <benchmark/benchmark.h>

#include <varo/lib.h>

#include "model/card.h"

namespace {

void BM_DriverVersion_SimulatedCard(benchmark::State &state) {
    sim::card().reset();
    sim::set_interposer(true);
    VERSION_NUM v{};
    for (auto _ : state) {
        if (Varo_GetDriverVersion(&v) != 0) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_DriverVersion_SimulatedCard);

} // namespace

BENCHMARK_MAIN();
