// A whole-satellite scan (varo scan --initial) as one process in real time,
// against the floor it cannot beat: the waits the card imposes on it, summed
// from the emulator's request log (each lock-test reading follows a 50 ms
// wait, each poll of the search is followed by a 100 ms one). The ratio
// counter is wall time over that sum.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern char **environ;

namespace {

constexpr double reading_wait_s = 0.050, poll_wait_s = 0.100;

// Entries of Debian's Hotbird-13.0E in the channel format: the emulated
// satellite's six transponders, ten that carry nothing here and a DVB-S2 one
// the scan skips.
const char *const initial = "S 10719000 V 27500000 3/4\n"
                            "S 10723000 H 29900000 3/4\n"
                            "S 10757000 V 27500000 3/4\n"
                            "S 10775000 H 28000000 3/4\n"
                            "S 11034000 V 27500000 3/4\n"
                            "S 11054000 H 27500000 3/4\n"
                            "S 11541000 V 22000000 3/4\n"
                            "S 11565000 H 27500000 3/4\n"
                            "S 11785000 H 27500000 3/4\n"
                            "S 11804000 V 27500000 3/4\n"
                            "S2 11919000 V 27500000 2/3 35 8PSK\n"
                            "S 12111000 V 27500000 3/4\n"
                            "S 12149000 V 27500000 3/4\n"
                            "S 12302000 V 27500000 3/4\n"
                            "S 12322000 H 27500000 3/4\n"
                            "S 12692000 H 27500000 3/4\n"
                            "S 12713000 V 27500000 3/4\n";

struct Directory {
    std::string path;
    Directory() {
        char pattern[] = "/tmp/varo-bench-XXXXXX";
        path = mkdtemp(pattern) ? pattern : "/tmp";
    }
    ~Directory() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Runs varo with the preload library; returns its exit status.
int run_varo(const Directory &d, const std::vector<std::string> &args) {
    std::vector<std::string> env_text = {"LD_PRELOAD=" OVEXSIM_LIB, "OVEXSIM_SCENARIO=" + d.path + "/scenario.json",
                                         "OVEXSIM_LOG=" + d.path + "/ovexd.log",
                                         "RONDEL_STATE_DIR=" + d.path + "/state"};
    for (char **e = environ; *e; ++e)
        if (std::string(*e).rfind("LD_PRELOAD=", 0) != 0) env_text.push_back(*e);
    std::vector<char *> envp, argv;
    for (std::string &e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = {"varo"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    for (std::string &a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, VARO_EXE, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The card's own waits behind the requests of the log, in seconds.
double card_waits_s(const std::string &log) {
    std::ifstream in(log);
    double waits = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string code, name;
        fields >> code >> name;
        if (name == "GetTuner") waits += reading_wait_s;
        else if (name == "GetScanStatus") waits += poll_wait_s;
    }
    return waits;
}

void BM_SatelliteScan(benchmark::State &state) {
    Directory d;
    std::stringstream text;
    text << std::ifstream(RONDEL_SOURCE_DIR "/sim/scenarios/hotbird-13.0e.json").rdbuf();
    std::string scenario = text.str();
    // The card's waits take their real time.
    const std::string on = "\"virtual_clock\": true";
    const auto at = scenario.find(on);
    if (at == std::string::npos) {
        state.SkipWithError("the scenario has no virtual clock to turn off");
        return;
    }
    scenario.replace(at, on.size(), "\"virtual_clock\": false");
    std::ofstream(d.path + "/scenario.json") << scenario;
    std::ofstream(d.path + "/initial.conf") << initial;
    double wall = 0, waits = 0;
    for (auto _ : state) {
        std::filesystem::remove(d.path + "/channels.bin");
        const auto start = std::chrono::steady_clock::now();
        const int status =
            run_varo(d, {"scan", "--initial", d.path + "/initial.conf", "--channels", d.path + "/channels.bin"});
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (status != 0) {
            state.SkipWithError("varo scan --initial failed");
            break;
        }
        state.SetIterationTime(took);
        wall += took;
        waits += card_waits_s(d.path + "/ovexd.log");
    }
    state.counters["card_waits_s"] = benchmark::Counter(waits, benchmark::Counter::kAvgIterations);
    state.counters["wall_s"] = benchmark::Counter(wall, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = waits > 0 ? wall / waits : 0;
}
BENCHMARK(BM_SatelliteScan)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
