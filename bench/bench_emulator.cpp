// Cost of one driver request through the emulator process (connect, frame,
// reply, close, on top of the library's socket + ioctl + close) against the
// in-process card and the bare socket + ioctl + close floor, all in one run;
// and the emulator's throughput with 1, 4 and 16 client processes at once.
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <benchmark/benchmark.h>

#include <rondel/unique_fd.h>
#include <varo/lib.h>

#include "driver/framing.h"
#include "driver/requests.h"
#include "emulator_process.h"
#include "model/card.h"
#include "wire/client.h"

namespace {

// One emulator for the whole run, on a socket of this process's own.
const std::string &emulator_socket() {
    static std::unique_ptr<EmulatorProcess> emulator;
    static std::string path;
    if (!emulator) {
        path = "/tmp/bench-ovexsim-" + std::to_string(getpid()) + ".sock";
        emulator = std::make_unique<EmulatorProcess>();
        if (!emulator->start(path)) {
            std::fprintf(stderr, "bench_emulator: the emulator did not start: %s\n", emulator->errors().c_str());
            std::exit(1);
        }
        std::atexit([] {
            emulator.reset();
            std::remove(path.c_str());
        });
    }
    return path;
}

// The floor: the three system calls every request pays, past any interposer.
void BM_Floor_BareSocketIoctlClose(benchmark::State &state) {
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
BENCHMARK(BM_Floor_BareSocketIoctlClose);

// Public operation answered by the card in this process.
void BM_DriverVersion_InProcessCard(benchmark::State &state) {
    sim::route() = sim::Route{};
    sim::card().reset();
    VERSION_NUM v{};
    for (auto _ : state) {
        if (Varo_GetDriverVersion(&v) != 0) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(v);
        if (sim::card().log.size() >= 4096) sim::card().log.clear();
    }
}
BENCHMARK(BM_DriverVersion_InProcessCard);

// The same public operation answered by the emulator process.
void BM_DriverVersion_Emulator(benchmark::State &state) {
    sim::route().socket = emulator_socket();
    VERSION_NUM v{};
    for (auto _ : state) {
        if (Varo_GetDriverVersion(&v) != 0) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(v);
    }
    sim::route() = sim::Route{};
}
BENCHMARK(BM_DriverVersion_Emulator);

// The floor of a request over the socket: one frame out and its reply back on
// a connection kept open, written by hand, to the same emulator.
void BM_Floor_BareUnixRoundTrip(benchmark::State &state) {
    const std::string &path = emulator_socket();
    rondel::unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        state.SkipWithError("no connection to the emulator");
        return;
    }
    constexpr std::uint16_t driver_version = cmd::GetDriverVersion.code;
    const framing::Header head = framing::encode(framing::request_header(driver_version, 2, false));
    std::uint8_t payload[2] = {}, reply[framing::header_size + 2];
    for (auto _ : state) {
        if (!framing::send_frame(fd.get(), head, payload, framing::request_payload(driver_version, 2, false)) ||
            framing::receive_exactly(fd.get(), reply, framing::header_size) != framing::header_size) {
            state.SkipWithError("the round trip failed");
            break;
        }
        const auto answer = framing::decode_reply(reply);
        if (!answer || answer->result != 0 ||
            framing::receive_exactly(fd.get(), reply + framing::header_size, answer->payload) != answer->payload) {
            state.SkipWithError("a bad reply");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_Floor_BareUnixRoundTrip);

// The public operation through VARO_CARD=unix:PATH: the library's own socket
// transport, no preload and no interposer. Goal: at most 1.2 times the floor above.
void BM_DriverVersion_VaroCard(benchmark::State &state) {
    sim::route() = sim::Route{};
    setenv("VARO_CARD", ("unix:" + emulator_socket()).c_str(), 1);
    VERSION_NUM v{};
    for (auto _ : state) {
        if (Varo_GetDriverVersion(&v) != 0) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(v);
    }
    unsetenv("VARO_CARD");
}
BENCHMARK(BM_DriverVersion_VaroCard);

// Requests per second with n client processes sending at once; each
// iteration is every client's share of requests, start to last reply.
void BM_Throughput_Clients(benchmark::State &state) {
    const int clients = int(state.range(0));
    constexpr int per_client = 2000;
    const std::string socket = emulator_socket();
    for (auto _ : state) {
        std::vector<pid_t> pids;
        for (int i = 0; i < clients; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                sim::route().socket = socket;
                VERSION_NUM v{};
                int failed = 0;
                for (int r = 0; r < per_client; ++r) failed += Varo_GetDriverVersion(&v);
                _exit(failed ? 1 : 0);
            }
            pids.push_back(pid);
        }
        for (pid_t pid : pids) {
            int status = 0;
            waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("a client's request failed");
        }
    }
    state.counters["requests_per_second"] =
        benchmark::Counter(double(state.iterations()) * clients * per_client, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Throughput_Clients)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
