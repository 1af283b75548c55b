// Favorites file: the input is a whole file. Read must never overrun or leak;
// the list it leaves must survive Write and Read back unchanged: writing it,
// reading that file and writing again gives the same bytes, and the entry
// count and the walk from the first entry agree with the file's count.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include <varo/lib.h>

namespace {

MemoryFile *input, *first, *second;

void write_list(MemoryFile &file) {
    FUZZ_CHECK(Varo_FavoriteFileCreate(file.path()) == 0);
    FUZZ_CHECK(Varo_FavoriteWriteFile() == 0);
    FUZZ_CHECK(Varo_FavoriteFileClose() == 0);
}

u32 count_in(const std::vector<std::uint8_t> &file) {
    FUZZ_CHECK(file.size() >= 10);
    return u32{file[6]} | u32{file[7]} << 8 | u32{file[8]} << 16 | u32{file[9]} << 24;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    silence_standard_output();
    input = new MemoryFile("favorites-input");
    first = new MemoryFile("favorites-first");
    second = new MemoryFile("favorites-second");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    input->set(data, size);
    if (Varo_FavoriteFileOpen(input->path()) != 0) return 0;
    const bool whole = Varo_FavoriteReadFile() == 0;
    FUZZ_CHECK(Varo_FavoriteFileClose() == 0);
    const u32 entries = Varo_GetNumOfFavorite();
    // A file read whole brings exactly the entries its count promises.
    if (whole) FUZZ_CHECK(entries == count_in(std::vector<std::uint8_t>(data, data + size)));
    FAVORITE_STRUCTURE entry{};
    FUZZ_CHECK((Varo_GetFirstProgramInFavorite(&entry) == 0) == (entries > 0));
    for (u32 position = 1; position <= entries; ++position)
        FUZZ_CHECK(Varo_GetFavoriteInfo(position, &entry) == 0);

    write_list(*first);
    const std::vector<std::uint8_t> written = first->bytes();
    FUZZ_CHECK(written.size() == 10 + 132 * std::size_t{entries});
    FUZZ_CHECK(count_in(written) == entries);
    FUZZ_CHECK(Varo_FavoriteFileOpen(first->path()) == 0);
    FUZZ_CHECK(Varo_FavoriteReadFile() == 0);
    FUZZ_CHECK(Varo_FavoriteFileClose() == 0);
    FUZZ_CHECK(Varo_GetNumOfFavorite() == entries);
    write_list(*second);
    FUZZ_CHECK(second->bytes() == written);

    // Empty the list for the next input through the reader itself: an empty file.
    static const std::uint8_t empty[10] = {'V', 'A', 'R', 'O', '7', '1', 0, 0, 0, 0};
    input->set(empty, sizeof empty);
    FUZZ_CHECK(Varo_FavoriteFileOpen(input->path()) == 0);
    FUZZ_CHECK(Varo_FavoriteReadFile() == 0);
    FUZZ_CHECK(Varo_FavoriteFileClose() == 0);
    return 0;
}
