// Cost of one driver request through the channel, against the bare
// socket + ioctl + close that every request must pay at least.
#include <benchmark/benchmark.h>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include <linux/sockios.h>

#include "card.h"
#include <varo/lib.h>
#include "sub/requests.h"

namespace {

// The simulated card logs every request; keep the log from growing without end.
void trim_log() {
    if (sim::card().log.size() >= 4096) sim::card().log.clear();
}

// Public operation, answered in-process by the simulated card.
void BM_DriverVersion_SimulatedCard(benchmark::State &state) {
    sim::card().reset();
    sim::set_interposer(true);
    VERSION_NUM v{};
    for (auto _ : state) {
        if (Varo_GetDriverVersion(&v) != 0) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(v);
        trim_log();
    }
}
BENCHMARK(BM_DriverVersion_SimulatedCard);

// Public operation on this machine's kernel, which has no "ovexd": ENODEV.
void BM_DriverVersion_Kernel(benchmark::State &state) {
    sim::set_interposer(false);
    VERSION_NUM v{};
    for (auto _ : state) {
        if (Varo_GetDriverVersion(&v) != 1) state.SkipWithError("expected the request to fail");
        benchmark::DoNotOptimize(v);
    }
    sim::set_interposer(true);
}
BENCHMARK(BM_DriverVersion_Kernel);

// The floor: the same three system calls made directly, past any interposer.
void BM_BareSocketIoctlClose(benchmark::State &state) {
    VERSION_NUM v{};
    DRIVER_REQUEST request{0x7319, 2, &v};
    for (auto _ : state) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        std::memcpy(ifr.ifr_name, "ovexd", 6);
        ifr.ifr_data = reinterpret_cast<char *>(&request);
        long result = syscall(SYS_ioctl, fd, SIOCDEVPRIVATE, &ifr);
        close(fd);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_BareSocketIoctlClose);

} // namespace

BENCHMARK_MAIN();
