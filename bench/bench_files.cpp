// Channel file and favorites file: Write and Read against plain buffered I/O of
// the same number of bytes in record-sized pieces. Each Write case times
// Create + Write + Close (the bytes reach the system at Close); each Read case
// times Open + Read + Close. Compare a Files case with the Plain case of the
// same argument for the ratio; the arguments step the list length.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "api/tuning.h"
#include "file/channel_file.h"
#include "file/favorite_file.h"
#include "misc/channels.h"
#include "misc/favorites.h"
#include "misc/transponders.h"

namespace {

constexpr unsigned per_transponder = 99; // programs, and data channels, under each transponder

std::string scratch(const char *name) {
    return (std::filesystem::temp_directory_path() / (std::string("rondel-bench-") + name + "-" +
                                                       std::to_string(getpid())))
        .string();
}

std::size_t channel_file_bytes(unsigned transponders) {
    return 62 + transponders * (28 + 64 * per_transponder + 20 * per_transponder);
}

std::size_t favorite_file_bytes(unsigned favorites) { return 10 + 132 * std::size_t{favorites}; }

void build_database(unsigned transponders) {
    TR_FreeQueue();
    std::memcpy(lnbdata.SatelliteName, "Astra 19.2E", 12);
    lnbdata.LocalOscillator = 9750000;
    for (unsigned t = 0; t < transponders; ++t) {
        TR_STRUCTURE tr{0, 10700000 + t * 1000, 27500, t % 2 ? SIGNAL_HORIZONTAL : SIGNAL_VERTICAL,
                        static_cast<u16>(t)};
        TR_AddQueue(&tr);
    }
    for (unsigned t = 1; t <= transponders; ++t) {
        for (unsigned j = 0; j < per_transponder; ++j) {
            TVPROGRAM_STRUCTURE p{};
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

void build_favorites(unsigned count) {
    FA_FreeQueue();
    for (unsigned i = 0; i < count; ++i) {
        FAVORITE_STRUCTURE f{};
        std::memcpy(f.LnbInfo.SatelliteName, "Astra 19.2E", 12);
        f.TrInfo.DownlinkFrequency = 11362000;
        f.TvInfo.ProgramNumber = 101 + i;
        f.TvInfo.AudioPIDCount = 1;
        f.TvInfo.AudioPID[0] = 257;
        FA_AddQueue(&f);
    }
}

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

void BM_PlainWriteFavoriteBytes(benchmark::State &state) {
    plain_write(state, favorite_file_bytes(static_cast<unsigned>(state.range(0))), 132);
}

void BM_PlainReadFavoriteBytes(benchmark::State &state) {
    plain_read(state, favorite_file_bytes(static_cast<unsigned>(state.range(0))), 132);
}

} // namespace

BENCHMARK(BM_ChannelWrite)->Arg(25)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWriteChannelBytes)->Arg(25)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelRead)->Arg(25)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainReadChannelBytes)->Arg(25)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FavoriteWrite)->Arg(25000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWriteFavoriteBytes)->Arg(25000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FavoriteRead)->Arg(25000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainReadFavoriteBytes)->Arg(25000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
