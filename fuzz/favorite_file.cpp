// Favorites file: the input is a whole file that has passed Open's signature
// check. Read must never overrun or leak; the list it leaves must survive
// Write and Read back unchanged: writing it, reading that file and writing
// again gives the same bytes, and the entry count and the walk by position
// agree with the file's count. The files are streams over memory, handed to
// the library as its open favorites file.
#include "file/favorite_file.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include <varo/lib.h>

#include "fuzz_support.h"

namespace {

constexpr std::size_t capacity = 1 << 20; // well beyond what an input of libFuzzer's sizes can make
MemoryStream *input, *first, *second;

void write_list(MemoryStream &file) {
    FavoriteFile = file.open_for_writing();
    FUZZ_CHECK(Varo_FavoriteWriteFile() == 0);
    file.note_size(FavoriteFile);
    FUZZ_CHECK(Varo_FavoriteFileClose() == 0);
}

u32 count_in(const std::vector<std::uint8_t> &file) {
    FUZZ_CHECK(file.size() >= 10);
    return u32{file[6]} | u32{file[7]} << 8 | u32{file[8]} << 16 | u32{file[9]} << 24;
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
    FavoriteFile = input->open_for_reading(data, size);
    const bool whole = Varo_FavoriteReadFile() == 0;
    FUZZ_CHECK(Varo_FavoriteFileClose() == 0);
    const u32 entries = Varo_GetNumOfFavorite();
    // A file read whole brings exactly the entries its count promises.
    if (whole) FUZZ_CHECK(entries == count_in(std::vector<std::uint8_t>(data, data + size)));
    FAVORITE_STRUCTURE entry{};
    FUZZ_CHECK((Varo_GetFirstProgramInFavorite(&entry) == 0) == (entries > 0));
    for (u32 position = 1; position <= entries; ++position) FUZZ_CHECK(Varo_GetFavoriteInfo(position, &entry) == 0);

    write_list(*first);
    const std::vector<std::uint8_t> written = first->bytes();
    FUZZ_CHECK(written.size() == 10 + 132 * std::size_t{entries});
    FUZZ_CHECK(count_in(written) == entries);
    FavoriteFile = first->open_for_reading();
    FUZZ_CHECK(Varo_FavoriteReadFile() == 0);
    FUZZ_CHECK(Varo_FavoriteFileClose() == 0);
    FUZZ_CHECK(Varo_GetNumOfFavorite() == entries);
    write_list(*second);
    FUZZ_CHECK(second->bytes() == written);

    // Empty the list for the next input through the reader itself: an empty file.
    static const std::uint8_t empty[10] = {'V', 'A', 'R', 'O', '7', '1', 0, 0, 0, 0};
    FavoriteFile = input->open_for_reading(empty, sizeof empty);
    FUZZ_CHECK(Varo_FavoriteReadFile() == 0);
    FUZZ_CHECK(Varo_FavoriteFileClose() == 0);
    return 0;
}
