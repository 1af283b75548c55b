// Channel file and favorites file: Write and Read against plain buffered I/O of
// the same number of bytes in record-sized pieces. Each Write case times
// Create + Write + Close; each Read case times Open + Read + Close. The
// arguments step the list length (10 to 1 000 transponders, 10^3 to 10^6
// favorites). After the runs a table gives, per size, the ratio of the medians
// of CPU time (file operation / plain I/O of the same bytes) and the cost per
// byte of both: run with repetitions so that there are medians, e.g.
//   bench_files --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "api/tuning.h"
#include "database/channels.h"
#include "database/favorites.h"
#include "database/transponders.h"
#include "file/channel_file.h"
#include "file/favorite_file.h"

namespace {

// Shared by build_database and channel_file_bytes, so the list that is written and the size it is
// measured against change together.
constexpr unsigned per_transponder = 99; // programs, and data channels, under each transponder

// The process id in the name keeps two runs at the same time off each other's files. Within one
// process the same name gives the same path, so plain_write and plain_read share "plain"; each
// opens it with "wb" first and removes it at the end.
std::string scratch(const char *name) {
    return (std::filesystem::temp_directory_path() /
            (std::string("rondel-bench-") + name + "-" + std::to_string(getpid())))
        .string();
}

// Computed, not read from the file, so the plain cases can use the size without building a list.
// 62 bytes are fixed and each transponder adds 28 + 64 * 99 + 20 * 99 = 8344, so 10 transponders
// give 83502 bytes and 1000 give 8344062. A change of the file layout has to be repeated here, or
// the ratios compare different amounts of data.
std::size_t channel_file_bytes(unsigned transponders) {
    return 62 + transponders * (28 + 64 * per_transponder + 20 * per_transponder);
}

// 10 fixed bytes and 132 for each favorite: 1000 favorites give 132010 bytes. The count is widened
// before the multiplication, so the product is computed in std::size_t.
std::size_t favorite_file_bytes(unsigned favorites) { return 10 + 132 * std::size_t{favorites}; }

// Replaces the library's global transponder list with one of a known shape. It runs before the
// timed loop, so its cost is not in the figures.
void build_database(unsigned transponders) {
    TR_FreeQueue();
    // 12 bytes are the 11 characters of the name and its terminating zero.
    std::memcpy(lnbdata.SatelliteName, "Astra 19.2E", 12);
    lnbdata.LocalOscillator = 9750000;
    for (unsigned t = 0; t < transponders; ++t) {
        TR_STRUCTURE tr{0, 10700000 + t * 1000, 27500, t % 2 ? SIGNAL_HORIZONTAL : SIGNAL_VERTICAL,
                        static_cast<u16>(t)};
        TR_AddQueue(&tr);
    }
    // Programs and data channels are attached by transponder number, counted from 1 while the loop
    // above counts from 0. This relies on the queue numbering its entries from 1 in the order they
    // were added.
    for (unsigned t = 1; t <= transponders; ++t) {
        for (unsigned j = 0; j < per_transponder; ++j) {
            TVPROGRAM_STRUCTURE p{};
            // With j from 0 to 98 the four PID ranges start 100 apart (100 to 198, 200 to 298, 300
            // to 398, 400 to 498), so no PID repeats within a transponder.
            p.VideoPID = static_cast<u16>(100 + j);
            p.AudioPIDCount = 2;
            p.AudioPID[0] = static_cast<u16>(200 + j);
            p.AudioPID[1] = static_cast<u16>(300 + j);
            std::memcpy(p.ProgramName, "Program", 8);
            CH_AddQueue(t, &p);
            DATAPROGRAM_STRUCTURE d{};
            d.DataPID = static_cast<u16>(400 + j);
            d.Encapsulation = 3;
            DT_AddQueue(t, &d);
        }
    }
}

// Appended through the link behind the last entry, so that building a million
// entries costs a million appends and not a walk to the end for each.
void build_favorites(unsigned count) {
    // The list has to be empty first: the first append goes through fa_queue itself, which must
    // then be the link behind the last entry.
    FA_FreeQueue();
    FA_NODE **end = &fa_queue;
    for (unsigned i = 0; i < count; ++i) {
        FAVORITE_STRUCTURE f{};
        std::memcpy(f.LnbInfo.SatelliteName, "Astra 19.2E", 12);
        f.TrInfo.DownlinkFrequency = 11362000;
        f.TvInfo.ProgramNumber = 101 + i;
        f.TvInfo.AudioPIDCount = 1;
        f.TvInfo.AudioPID[0] = 257;
        // A failed append ends the build and leaves the entries added so far. It must also return
        // before the next line, which follows the link that the append has just filled.
        if (!append_fa(end, f)) return;
        end = &(*end)->Next;
    }
}

// The yardstick for the Write cases: open, write in pieces and close are all timed, as Create,
// Write and Close are there. Pieces are always whole, so 83502 bytes in pieces of 64 take 1305
// fwrite calls.
void plain_write(benchmark::State &state, std::size_t bytes, std::size_t piece) {
    const std::string path = scratch("plain");
    std::vector<unsigned char> record(piece, 0x5A);
    for (auto _ : state) {
        std::FILE *f = std::fopen(path.c_str(), "wb");
        for (std::size_t done = 0; done < bytes; done += piece) std::fwrite(record.data(), 1, piece, f);
        std::fclose(f);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    std::remove(path.c_str());
}

// The yardstick for the Read cases. The input file is prepared once, outside the timed loop, with
// exactly the given number of bytes.
void plain_read(benchmark::State &state, std::size_t bytes, std::size_t piece) {
    const std::string path = scratch("plain");
    {
        std::vector<unsigned char> all(bytes, 0x5A);
        std::FILE *f = std::fopen(path.c_str(), "wb");
        std::fwrite(all.data(), 1, bytes, f);
        std::fclose(f);
    }
    std::vector<unsigned char> record(piece);
    for (auto _ : state) {
        std::FILE *f = std::fopen(path.c_str(), "rb");
        // The loop ends at the first short read. For 83502 bytes in pieces of 64 that is the
        // 1305th call, which returns the last 46 bytes; got counts only the 1304 full pieces. It
        // exists to give DoNotOptimize a result that depends on the reads.
        std::size_t got = 0;
        while (std::fread(record.data(), 1, piece, f) == piece) got += piece;
        benchmark::DoNotOptimize(got);
        std::fclose(f);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    std::remove(path.c_str());
}

// ---- channel file: argument = number of transponders, 99 + 99 under each ----

void BM_ChannelWrite(benchmark::State &state) {
    const unsigned transponders = static_cast<unsigned>(state.range(0));
    build_database(transponders);
    const std::string path = scratch("channels");
    for (auto _ : state) {
        // Create, Write and Close pass no handle between them, so they work on one file held by
        // the library and must stay in this order, with Close before the next Create.
        ChannelFileCreate(path.c_str());
        if (!ChannelFileWrite()) state.SkipWithError("Write failed");
        ChannelFileClose();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * channel_file_bytes(transponders)));
    TR_FreeQueue();
    std::remove(path.c_str());
}

void BM_ChannelRead(benchmark::State &state) {
    const unsigned transponders = static_cast<unsigned>(state.range(0));
    build_database(transponders);
    const std::string path = scratch("channels");
    // One untimed write makes the file that every iteration then reads.
    ChannelFileCreate(path.c_str());
    ChannelFileWrite();
    ChannelFileClose();
    for (auto _ : state) {
        ChannelFileOpen(path.c_str());
        if (!ChannelFileRead()) state.SkipWithError("Read failed");
        ChannelFileClose();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * channel_file_bytes(transponders)));
    TR_FreeQueue();
    std::remove(path.c_str());
}

// 64 is the size of a program record in channel_file_bytes, the bulk of the file; the smaller
// records are not imitated.
void BM_PlainWriteChannelBytes(benchmark::State &state) {
    plain_write(state, channel_file_bytes(static_cast<unsigned>(state.range(0))), 64);
}

void BM_PlainReadChannelBytes(benchmark::State &state) {
    plain_read(state, channel_file_bytes(static_cast<unsigned>(state.range(0))), 64);
}

// ---- favorites file: argument = number of favorites --------------------------

void BM_FavoriteWrite(benchmark::State &state) {
    const unsigned count = static_cast<unsigned>(state.range(0));
    build_favorites(count);
    const std::string path = scratch("favorites");
    for (auto _ : state) {
        FavoriteFileCreate(path.c_str());
        if (!WriteFavoriteChannel()) state.SkipWithError("Write failed");
        FavoriteFileClose();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * favorite_file_bytes(count)));
    FA_FreeQueue();
    std::remove(path.c_str());
}

// Follows the same course as BM_ChannelRead: build the list, write the file once untimed, then
// time Open, Read and Close.
void BM_FavoriteRead(benchmark::State &state) {
    const unsigned count = static_cast<unsigned>(state.range(0));
    build_favorites(count);
    const std::string path = scratch("favorites");
    FavoriteFileCreate(path.c_str());
    WriteFavoriteChannel();
    FavoriteFileClose();
    for (auto _ : state) {
        FavoriteFileOpen(path.c_str());
        if (!ReadFavoriteChannel()) state.SkipWithError("Read failed");
        FavoriteFileClose();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * favorite_file_bytes(count)));
    FA_FreeQueue();
    std::remove(path.c_str());
}

// 132 is the size of one favorite in favorite_file_bytes, so the plain loop makes about one call
// per favorite.
void BM_PlainWriteFavoriteBytes(benchmark::State &state) {
    plain_write(state, favorite_file_bytes(static_cast<unsigned>(state.range(0))), 132);
}

void BM_PlainReadFavoriteBytes(benchmark::State &state) {
    plain_read(state, favorite_file_bytes(static_cast<unsigned>(state.range(0))), 132);
}

// ---- the table of ratios and cost per byte ---------------------------------

std::size_t file_bytes(const std::string &family, unsigned size) {
    // Any family other than "channel" counts as favorites; print_table passes only the two names.
    return family == "channel" ? channel_file_bytes(size) : favorite_file_bytes(size);
}

// Collects the medians of CPU time per case while the console reporter prints
// as usual, then prints one row per file kind and size.
class TableReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // Median aggregates exist only when a case is repeated; single runs and the other
            // aggregates are passed over.
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
            const std::string &name = run.run_name.function_name;
            // Relies on each case having exactly one numeric argument, since std::stoul throws on
            // text without a leading number.
            const unsigned size = static_cast<unsigned>(std::stoul(run.run_name.args));
            // The adjusted time is per iteration and in the unit of the case, so it is brought to
            // nanoseconds here: 2.5 ms is stored as 2500000.
            medians_[{name, size}] = run.GetAdjustedCPUTime() * ns_per_unit(run.time_unit);
        }
    }

    void print_table() const {
        if (medians_.empty()) {
            std::printf("\nNo medians: run with --benchmark_repetitions=N (N >= 2) for the table.\n");
            return;
        }
        std::printf("\nMedians of CPU time; ratio = file operation / plain buffered I/O of the same bytes\n");
        std::printf("%-8s %9s %12s | %7s %9s %9s | %7s %9s %9s\n", "file", "size", "bytes", "W ratio", "W ns/B",
                    "plain", "R ratio", "R ns/B", "plain");
        for (const char *family : {"channel", "favorite"}) {
            const std::string kind = family == std::string("channel") ? "Channel" : "Favorite";
            // Used as a sorted set, so rows come out by ascending size. The kind occurs in the
            // names of both the file cases and the plain ones, so a size gets its row even if a
            // filter left only one of them.
            std::map<unsigned, int> sizes;
            for (const auto &[key, ns] : medians_)
                if (key.first.find(kind) != std::string::npos) sizes[key.second] = 1;
            for (const auto &[size, _] : sizes) {
                const double bytes = static_cast<double>(file_bytes(family, size));
                // The names are put together from parts and must match the benchmark functions'
                // names; after a rename the lookup misses and the column prints as nan. For 100
                // channel transponders (834462 bytes), medians of 10 ms and 5 ms give a ratio of
                // 2.00 and 11.984 against 5.992 ns per byte.
                const double w = get("BM_" + kind + "Write", size), pw = get("BM_PlainWrite" + kind + "Bytes", size);
                const double r = get("BM_" + kind + "Read", size), pr = get("BM_PlainRead" + kind + "Bytes", size);
                std::printf("%-8s %9u %12.0f | %7.2f %9.3f %9.3f | %7.2f %9.3f %9.3f\n", family, size, bytes, w / pw,
                            w / bytes, pw / bytes, r / pr, r / bytes, pr / bytes);
            }
        }
    }

  private:
    static double ns_per_unit(benchmark::TimeUnit unit) {
        switch (unit) {
        case benchmark::kNanosecond: return 1;
        case benchmark::kMicrosecond: return 1e3;
        case benchmark::kMillisecond: return 1e6;
        case benchmark::kSecond: return 1e9;
        }
        return 1;
    }
    double get(const std::string &name, unsigned size) const {
        auto it = medians_.find({name, size});
        // NaN carries through the divisions, so a missing case shows as nan and not as a plausible
        // figure.
        return it == medians_.end() ? std::numeric_limits<double>::quiet_NaN() : it->second;
    }

    // Keyed by function name and argument; the value is the median CPU time of one iteration in
    // nanoseconds.
    std::map<std::pair<std::string, unsigned>, double> medians_;
};

} // namespace

// A file case and its plain counterpart need the same arguments and are paired by them in the
// table. A size added to one alone gives nan in the ratio.
BENCHMARK(BM_ChannelWrite)->Arg(10)->Arg(30)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWriteChannelBytes)->Arg(10)->Arg(30)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelRead)->Arg(10)->Arg(30)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainReadChannelBytes)->Arg(10)->Arg(30)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FavoriteWrite)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWriteFavoriteBytes)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FavoriteRead)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainReadFavoriteBytes)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Written out in place of BENCHMARK_MAIN because the run needs this reporter, and the table can be
// printed only once all medians are in.
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize takes out the flags it knows, so anything left over is a mistyped option and
    // stops the program before a long run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_table();
    benchmark::Shutdown();
    return 0;
}
