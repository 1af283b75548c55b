// Channel file: the input is a whole file. Read must never overrun or leak,
// whatever the file holds; the database it leaves must be consistent (numbers
// 1..N in frequency order, programs and data channels numbered under each);
// and that database must survive Write and Read back unchanged: writing it,
// reading that file and writing again gives the same bytes.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include <varo/lib.h>

namespace {

MemoryFile *input, *first, *second;

// Walks the database by number, as an application would.
void check_database() {
    const u32 transponders = Varo_GetNumOfTransponder();
    u32 previous_frequency = 0;
    for (u32 i = 1; i <= transponders; ++i) {
        TR_STRUCTURE tr{};
        FUZZ_CHECK(Varo_GetInfoTransponder(i, &tr) == 0);
        FUZZ_CHECK(tr.TransponderNumber == i);
        FUZZ_CHECK(tr.DownlinkFrequency >= previous_frequency);
        previous_frequency = tr.DownlinkFrequency;
        const u32 programs = Varo_GetNumOfProgram(i), data = Varo_GetNumOfData(i);
        FUZZ_CHECK(programs <= 99 && data <= 99);
        for (u32 j = 1; j <= programs; ++j) {
            TVPROGRAM_STRUCTURE program{};
            program.ProgramNumber = i * 100 + j;
            FUZZ_CHECK(Varo_GetInfoProgram(&program) == 0);
            FUZZ_CHECK(program.ProgramNumber == i * 100 + j);
            FUZZ_CHECK(program.AudioPIDCount <= 6);
        }
        for (u32 j = 1; j <= data; ++j) {
            DATAPROGRAM_STRUCTURE entry{};
            entry.DataNumber = i * 100 + j;
            FUZZ_CHECK(Varo_GetInfoData(&entry) == 0);
            FUZZ_CHECK(entry.DataNumber == i * 100 + j);
        }
    }
    TR_STRUCTURE beyond{};
    FUZZ_CHECK(Varo_GetInfoTransponder(transponders + 1, &beyond) != 0);
}

// Writes the database into file through the public operations.
void write_database(MemoryFile &file) {
    FUZZ_CHECK(Varo_ChannelFileCreate(file.path()) == 0);
    FUZZ_CHECK(Varo_ChannelFileWrite() == 0);
    FUZZ_CHECK(Varo_ChannelFileClose() == 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    silence_standard_output();
    input = new MemoryFile("channel-input");
    first = new MemoryFile("channel-first");
    second = new MemoryFile("channel-second");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    input->set(data, size);
    if (Varo_ChannelFileOpen(input->path()) != 0) return 0; // not a channel file: nothing was read
    Varo_ChannelFileRead(); // a refused or cut-short file leaves what was added before the fault
    FUZZ_CHECK(Varo_ChannelFileClose() == 0);
    check_database();

    write_database(*first);
    FUZZ_CHECK(Varo_ChannelFileOpen(first->path()) == 0);
    FUZZ_CHECK(Varo_ChannelFileRead() == 0);
    FUZZ_CHECK(Varo_ChannelFileClose() == 0);
    check_database();
    write_database(*second);
    FUZZ_CHECK(first->bytes() == second->bytes());

    FUZZ_CHECK(Varo_FreeTransponderStructure() == 0);
    return 0;
}
