// Channel file: the input is a whole file that has passed Open's signature
// check. Read must never overrun or leak, whatever the file holds; the
// database it leaves must be consistent (numbers 1..N in frequency order,
// programs and data channels numbered under each); and that database must
// survive Write and Read back unchanged: writing it, reading that file and
// writing again gives the same bytes. The files are streams over memory,
// handed to the library as its open channel file.
#include "file/channel_file.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include <varo/lib.h>

#include "fuzz_support.h"

namespace {

constexpr std::size_t capacity = 1 << 20; // well beyond what an input of libFuzzer's sizes can make
MemoryStream *input, *first, *second;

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
void write_database(MemoryStream &file) {
    ChannelFile = file.open_for_writing();
    FUZZ_CHECK(Varo_ChannelFileWrite() == 0);
    file.note_size(ChannelFile);
    FUZZ_CHECK(Varo_ChannelFileClose() == 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    silence_library_messages();
    input = new MemoryStream(capacity);
    first = new MemoryStream(capacity);
    second = new MemoryStream(capacity);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // Open passes only files that start with the signature.
    if (size < 6 || size > capacity || std::memcmp(data, "VARO71", 6) != 0) return 0;
    ChannelFile = input->open_for_reading(data, size);
    Varo_ChannelFileRead(); // a refused or cut-short file leaves what was added before the fault
    FUZZ_CHECK(Varo_ChannelFileClose() == 0);
    check_database();

    write_database(*first);
    ChannelFile = first->open_for_reading();
    FUZZ_CHECK(Varo_ChannelFileRead() == 0);
    FUZZ_CHECK(Varo_ChannelFileClose() == 0);
    check_database();
    write_database(*second);
    FUZZ_CHECK(first->bytes() == second->bytes());

    FUZZ_CHECK(Varo_FreeTransponderStructure() == 0);
    return 0;
}
