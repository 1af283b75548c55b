// Cost of one driver request through the library's channel, against the bare
// socket + ioctl + close that every request must pay at least. Both go to this
// machine's kernel (no simulated card is linked in, so nothing stands between
// the library and libc's ioctl); the kernel has no "ovexd" and answers ENODEV,
// which costs the same path as an answer. Compare the medians of the two:
//   bench_channel --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
// The same request answered by the simulated card is bench_simulated_card.
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <benchmark/benchmark.h>

#include <varo/lib.h>

#include "driver/requests.h"

namespace {

// The public operation: handle, access guard, request block, socket, ioctl, close.
void BM_DriverVersion_Library(benchmark::State &state) {
    VERSION_NUM v{};
    for (auto _ : state) {
        if (Varo_GetDriverVersion(&v) != 1) state.SkipWithError("expected the request to fail (no ovexd)");
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_DriverVersion_Library);

// The floor: the same three system calls made directly.
void BM_BareSocketIoctlClose(benchmark::State &state) {
    VERSION_NUM v{};
    DRIVER_REQUEST request{0x7319, 2, &v};
    for (auto _ : state) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        std::memcpy(ifr.ifr_name, "ovexd", 6);
        ifr.ifr_data = reinterpret_cast<char *>(&request);
        int result = ioctl(fd, SIOCDEVPRIVATE, &ifr);
        close(fd);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_BareSocketIoctlClose);

} // namespace

BENCHMARK_MAIN();
