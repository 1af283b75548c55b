// varo align's redraw cost. Frame: one reading added to a minute of history,
// the rows rendered (80 × 24, block characters and colours) and the bytes
// that take the terminal from the frame before to it; the counter
// core_percent_at_10Hz is that time ten times a second, as a percentage of
// one core (the goal: at most 1). Process: the real varo align at ten
// readings a second on a pseudo-terminal under the preload library, 5 s
// after it started: its CPU time (user + system, from wait4) over the wall
// time, start and simulated card included.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "card/align_display.h"
#include "card/align_terminal.h"

extern char **environ;

namespace {

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Ten frames a second × the CPU time of one, as a percentage of one core.
double percent_at_10Hz(double cpu_seconds, benchmark::IterationCount frames) {
    return frames ? 10 * 100 * cpu_seconds / double(frames) : 0;
}

using namespace cli::align;

Reading reading(double seconds) {
    Reading r;
    r.seconds = seconds;
    // A slow sweep with a little noise: the level and the bar change every frame.
    const double agc = 120 + 80 * std::sin(seconds / 7) + std::fmod(seconds * 37, 5);
    r.card.AGCValue = std::uint8_t(agc);
    r.card.TunerLock = r.card.QpskLock = r.card.ViterbiLock = agc > 100;
    r.card.FrameLock = agc > 150;
    r.card.FECRate = 2;
    r.card.Error1 = 3;
    r.card.Error2 = 6;
    return r;
}

void BM_Frame(benchmark::State &state) {
    History history;
    double t = 0;
    for (; t < 120; t += 0.1) history.add(reading(t));
    const Context context{"11778.000 MHz V 27500 kSym/s", true};
    const Size size{24, 80};
    const Style style{true, true};
    std::vector<std::string> shown = render(history, context, size, style);
    std::size_t bytes = 0;
    const double cpu_start = thread_cpu_seconds();
    for (auto _ : state) {
        t += 0.1;
        history.add(reading(t));
        std::vector<std::string> rows = render(history, context, size, style);
        const std::string out = FrameWriter::difference(shown, size, rows, size);
        bytes += out.size();
        benchmark::DoNotOptimize(out.data());
        shown = std::move(rows);
    }
    state.counters["core_percent_at_10Hz"] = percent_at_10Hz(thread_cpu_seconds() - cpu_start, state.iterations());
    state.counters["bytes_per_frame"] = benchmark::Counter(double(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Frame);

// The whole frame written to /dev/null through the writer, as the display does.
void BM_FrameWritten(benchmark::State &state) {
    const int null = ::open("/dev/null", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    History history;
    double t = 0;
    for (; t < 120; t += 0.1) history.add(reading(t));
    const Context context{"11778.000 MHz V 27500 kSym/s", true};
    {
        FrameWriter writer(null);
        const double cpu_start = thread_cpu_seconds();
        for (auto _ : state) {
            t += 0.1;
            history.add(reading(t));
            writer.offer(render(history, context, {24, 80}, {true, true}), {24, 80});
        }
        state.counters["core_percent_at_10Hz"] = percent_at_10Hz(thread_cpu_seconds() - cpu_start, state.iterations());
    }
    ::close(null);
}
BENCHMARK(BM_FrameWritten);

#if defined(VARO_EXE) && defined(OVEXSIM_LIB)
void BM_Process(benchmark::State &state) {
    char dir[] = "/tmp/bench-align-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::string scenario = std::string(dir) + "/sweep.json";
    std::ofstream(scenario) << R"({"sweep": {"agc": [[0, 20], [2.5, 220], [5, 20]], "locks_at": [40, 70, 100, 130]}})";
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("LD_PRELOAD=", 0) != 0 && entry.rfind("OVEXSIM_", 0) != 0 && entry.rfind("RONDEL_", 0) != 0)
            env.push_back(entry);
    }
    env.push_back("LD_PRELOAD=" OVEXSIM_LIB);
    env.push_back("OVEXSIM_SCENARIO=" + scenario);
    env.push_back(std::string("RONDEL_STATE_DIR=") + dir);
    env.push_back("TERM=xterm");
    env.push_back("LC_ALL=C.UTF-8");
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char *argv[] = {"varo", "align", "--no-tune", "--interval", "0.1", "--count", "50", nullptr};

    double cpu_seconds = 0, wall_seconds = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 80;
        int master = -1;
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
        if (pid == 0) {
            execve(VARO_EXE, const_cast<char *const *>(argv), envp.data());
            _exit(127);
        }
        // Read all it draws (a terminal that keeps up), until it ends.
        char buffer[4096];
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) break;
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) break; // EIO once the program has ended
            bytes += std::size_t(n);
        }
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        close(master);
        cpu_seconds += double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("varo align failed");
    }
    state.counters["core_percent"] = 100 * cpu_seconds / wall_seconds;
    state.counters["bytes_per_reading"] = double(bytes) / double(state.iterations()) / 50;
    std::remove(scenario.c_str());
    rmdir(dir);
}
BENCHMARK(BM_Process)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

} // namespace

BENCHMARK_MAIN();
