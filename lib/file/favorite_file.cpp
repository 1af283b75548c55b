// The favorites file's operations: open, create, write and read the favorites
// list, and close.
#include "file/favorite_file.h"

#include <cstdint>
#include <cstdio>
#include <utility>

#include "database/favorites.h"
#include "file/bytes.h"

std::FILE *FavoriteFile = nullptr;

namespace {

constexpr long header_size = VARO_FILE_SIGNATURE_LENGTH; // the count follows

} // namespace

int FavoriteFileOpen(const char *path) {
    if (FavoriteFile != nullptr) FavoriteFileClose();
    stream_ptr file(path != nullptr ? std::fopen(path, "rb+") : nullptr);
    if (!file || !read_signature(file.get())) return 0;
    FavoriteFile = file.release();
    return 2;
}

int FavoriteFileCreate(const char *path) {
    if (FavoriteFile != nullptr) FavoriteFileClose();
    if (path == nullptr) return 0;
    FavoriteFile = std::fopen(path, "wb");
    return FavoriteFile != nullptr ? 1 : 0;
}

int WriteFavoriteChannel() {
    if (FavoriteFile == nullptr) return 0;
    if (std::fseek(FavoriteFile, 0, SEEK_SET) != 0) return 0;
    byte_writer out(FavoriteFile);
    out.bytes(file_signature, sizeof file_signature);
    u32 count = FA_GetNumberofProgram();
    out.u32(count);
    // One walk along the list: asking for each entry by its position would
    // walk it from the start every time, which grows with the square of its length.
    const FA_NODE *entry = fa_queue;
    for (u32 i = 0; i < count; ++i, entry = entry->Next) {
        if (entry == nullptr) return 0;
        put_favorite(out, entry->Info);
    }
    // Handed on to the system before the result is given, so that the result
    // says whether the bytes left the process (a full disk shows here).
    return out.flush() && std::fflush(FavoriteFile) == 0 ? 1 : 0;
}

int ReadFavoriteChannel() {
    if (FavoriteFile == nullptr) return 0;
    if (!FA_FreeQueue()) return 0;
    long size = stream_size(FavoriteFile);
    if (size < header_size) return 0;
    if (std::fseek(FavoriteFile, header_size, SEEK_SET) != 0) return 0;
    byte_reader in(FavoriteFile, static_cast<std::uint64_t>(size - header_size));

    std::uint32_t count;
    if (!get_count(in, count)) return 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        FAVORITE_STRUCTURE favorite{};
        if (!get_favorite(in, favorite)) return 0;
        if (!FA_AddQueue(&favorite)) return 0;
    }
    return 1;
}

int FavoriteFileClose() {
    if (FavoriteFile == nullptr) return 0;
    std::FILE *file = std::exchange(FavoriteFile, nullptr);
    return std::fclose(file) == 0 ? 1 : 0;
}
