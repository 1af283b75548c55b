// The rondel binary under the preload library: how long from start to the
// first monitor reading (against the 150 ms the lock test's three 50 ms
// samples impose), and what an hour of monitoring costs in CPU time and
// memory (virtual clock: 720 cycles of 5 s take no real time). The daemon's
// peak memory is its own VmHWM, read from /proc while the simulated card holds
// it stopped after its last reading: the rusage of a spawned child counts the
// peak of the benchmark that spawned it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern char **environ;

namespace {

const char *const ini = "Frequency = 11725\nSymbolRate = 27500\nLocalOscillator = 10750\nAlignment = H\nLNBHigh = 0\n"
                        "LNBPower = 1\nToneBurst = 0\nDiseqcPort = 0\nDataPID = 1ff0, 3\nDataPID = 0100, 3\n"
                        "MACFilter = 0\nIPAddress = 192.168.1.2\n";

struct Directory {
    std::string path;
    Directory() {
        char pattern[] = "/tmp/rondel-bench-XXXXXX";
        path = mkdtemp(pattern) ? pattern : "/tmp";
        std::ofstream(path + "/Rondel.ini") << ini;
    }
    ~Directory() {
        std::remove((path + "/Rondel.ini").c_str());
        std::remove((path + "/scenario.json").c_str());
        std::remove((path + "/rondel.prom").c_str());
        rmdir(path.c_str());
    }
};

// VmHWM of a live process in kB, or -1.
double peak_kB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            std::istringstream fields(line.substr(6));
            double kB = -1;
            fields >> kB;
            return kB;
        }
    }
    return -1;
}

// Runs rondel to its end with the scenario; its resource use into usage. When
// the scenario stops it (SIGSTOP), its peak memory goes into *peak and a
// SIGINT then ends it.
int run(const Directory &dir, const std::string &scenario, rusage &usage, double *peak = nullptr,
        const std::vector<std::string> &args = {}) {
    std::ofstream(dir.path + "/scenario.json") << scenario;
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("LD_PRELOAD=", 0) != 0 && entry.rfind("OVEXSIM_", 0) != 0) env.push_back(entry);
    }
    env.push_back(std::string("LD_PRELOAD=") + OVEXSIM_LIB);
    env.push_back("OVEXSIM_SCENARIO=" + dir.path + "/scenario.json");
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string argv0 = dir.path + "/rondel";
    std::vector<std::string> words = args;
    std::vector<char *> argv = {argv0.data()};
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, RONDEL_EXE, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (peak != nullptr) {
        if (waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status)) {
            *peak = peak_kB(pid);
            kill(pid, SIGINT);
            kill(pid, SIGCONT);
        }
    }
    wait4(pid, &status, 0, &usage);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// SIGINT right after the first monitor reading (the 5th status request).
void BM_StartToFirstMonitorReading(benchmark::State &state) {
    Directory dir;
    const std::string scenario = R"({"signals": [{"command": "GetTuner", "occurrence": 5, "signal": "SIGINT"}]})";
    double total = 0;
    for (auto _ : state) {
        rusage usage{};
        const auto start = std::chrono::steady_clock::now();
        const int status = run(dir, scenario, usage);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (status != 1) state.SkipWithError("rondel did not end with status 1");
        state.SetIterationTime(took.count());
        total += took.count();
    }
    // Mean time over the floor of three 50 ms lock samples.
    state.counters["x_floor"] = total / double(state.iterations()) / 0.150;
}
BENCHMARK(BM_StartToFirstMonitorReading)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The given number of monitor cycles of 5 s on the virtual clock, then a stop
// to read the daemon's peak memory and SIGINT; 720 cycles are an hour. One
// cycle gives the baseline: memory that grows with the cycles would show as a
// difference in daemon_VmHWM_kB.
void BM_Monitoring(benchmark::State &state) {
    Directory dir;
    const std::string scenario = R"({"virtual_clock": true, "signals": [{"command": "GetTuner", "occurrence": )" +
                                 std::to_string(4 + state.range(0)) + R"(, "signal": "SIGSTOP"}]})";
    double cpu = 0, peak = 0;
    for (auto _ : state) {
        rusage usage{};
        double daemon_peak = -1;
        const int status = run(dir, scenario, usage, &daemon_peak);
        if (status != 1) state.SkipWithError("rondel did not end with status 1");
        if (daemon_peak < 0) state.SkipWithError("no VmHWM read from the stopped daemon");
        cpu += double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        peak = std::max(peak, daemon_peak);
    }
    cpu /= double(state.iterations());
    state.counters["cpu_ms"] = cpu * 1000;
    state.counters["cpu_fraction_of_run"] = cpu / (5.0 * double(state.range(0))); // of the virtual time
    state.counters["daemon_VmHWM_kB"] = peak;
}
BENCHMARK(BM_Monitoring)->ArgName("cycles")->Arg(1)->Arg(720)->Arg(7200)->Unit(benchmark::kMillisecond)->Iterations(5);

double cpu_seconds(const rusage &u) {
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// What --metrics costs: an hour of monitoring (720 cycles on the virtual
// clock) with the metrics file written after every reading, against the same
// hour without it, run by run in the same iteration. The goal: at most 1.1
// times the CPU per cycle, and the daemon's peak memory under 4 MiB.
void BM_MonitoringWithMetrics(benchmark::State &state) {
    Directory dir;
    constexpr int cycles = 720;
    const std::string scenario = R"({"virtual_clock": true, "signals": [{"command": "GetTuner", "occurrence": )" +
                                 std::to_string(4 + cycles) + R"(, "signal": "SIGSTOP"}]})";
    double without = 0, with = 0, peak = 0;
    for (auto _ : state) {
        rusage plain{}, metrics{};
        double plain_peak = -1, metrics_peak = -1;
        if (run(dir, scenario, plain, &plain_peak) != 1 ||
            run(dir, scenario, metrics, &metrics_peak, {"--metrics", dir.path + "/rondel.prom"}) != 1)
            state.SkipWithError("rondel did not end with status 1");
        if (metrics_peak < 0) state.SkipWithError("no VmHWM read from the stopped daemon");
        without += cpu_seconds(plain);
        with += cpu_seconds(metrics);
        peak = std::max(peak, metrics_peak);
    }
    const double n = double(state.iterations()) * cycles;
    state.counters["cpu_us_per_cycle"] = with / n * 1e6;
    state.counters["cpu_us_per_cycle_without"] = without / n * 1e6;
    state.counters["x_without"] = with / without;
    state.counters["daemon_VmHWM_kB"] = peak;
}
BENCHMARK(BM_MonitoringWithMetrics)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
