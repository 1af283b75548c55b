// The channel file's operations: open, create, write and read the LNB record
// and the whole channel database, and close.
#include "file/channel_file.h"

#include <cstdint>
#include <cstdio>
#include <utility>

#include "database/channels.h"
#include "database/transponders.h"
#include "driver/system.h"
#include "file/bytes.h"
#include "sys/message.h"

std::FILE *ChannelFile = nullptr;

namespace {

constexpr long open_mode_offset = 6;
constexpr long header_size = VARO_FILE_HEADER_SIZE; // signature and open-mode field

// Sets the open-mode field back to 0. A file opened by Open reads it back and
// writes only when it is set. A file opened by Create cannot be read: once it
// holds the field (a Write has run), the field is cleared all the same, so the
// file ends like one closed after Open. A file shorter than the header has no
// field and stays as it is. False when a write (or handing over the pending
// ones) fails.
bool clear_open_mode(std::FILE *file) {
    long size = stream_size(file);
    if (size < 0) return false;
    if (size < header_size) return true;
    if (std::fseek(file, open_mode_offset, SEEK_SET) != 0) return false;
    unsigned char field[4];
    if (std::fread(field, 1, sizeof field, file) == sizeof field) {
        if ((field[0] | field[1] | field[2] | field[3]) == 0) return true;
    } else {
        std::clearerr(file);
    }
    if (std::fseek(file, open_mode_offset, SEEK_SET) != 0) return false;
    byte_writer out(file);
    out.u32(0);
    return out.flush();
}

// The length of a program or data-channel list.
template <class Node>
u32 length_of(const Node *entry) {
    u32 n = 0;
    for (; entry != nullptr; entry = entry->Next) ++n;
    return n;
}

// One transponder block: the record, its programs, its data channels, taken
// straight from the nodes in list order under the numbers they have in the
// database (transponder number * 100 + position).
void write_transponder(byte_writer &out, const TR_NODE &transponder, u32 number) {
    put_transponder(out, transponder.Info, number);
    out.u32(length_of(transponder.TvQueue));
    u32 number_in_list = number * 100;
    for (const TV_NODE *e = transponder.TvQueue; e != nullptr; e = e->Next) put_program(out, e->Info, ++number_in_list);
    out.u32(length_of(transponder.DataQueue));
    number_in_list = number * 100;
    for (const DATA_NODE *e = transponder.DataQueue; e != nullptr; e = e->Next)
        put_data(out, e->Info, ++number_in_list);
}

// One transponder block, added under the number the transponder list gives it.
int read_transponder(byte_reader &in) {
    TR_STRUCTURE transponder{};
    if (!get_transponder(in, transponder)) return 0;
    if (!TR_AddQueue(&transponder)) return 0;
    const u32 number = transponder.TransponderNumber;

    std::uint32_t programs;
    if (!get_count(in, programs)) return 0;
    for (std::uint32_t j = 0; j < programs; ++j) {
        TVPROGRAM_STRUCTURE program{};
        if (!get_program(in, program)) return 0;
        if (!CH_AddQueue(number, &program)) return 0;
    }

    std::uint32_t data_channels;
    if (!get_count(in, data_channels)) return 0;
    for (std::uint32_t j = 0; j < data_channels; ++j) {
        DATAPROGRAM_STRUCTURE data{};
        if (!get_data(in, data)) return 0;
        if (!DT_AddQueue(number, &data)) return 0;
    }
    return 1;
}

} // namespace

int ChannelFileOpen(const char *path) {
    if (ChannelFile != nullptr) ChannelFileClose();
    stream_ptr file(path != nullptr ? std::fopen(path, "rb+") : nullptr);
    if (!file) {
        varo_message(VARO_MESSAGE_ERROR, "Channel file open error 1!!");
        return 0;
    }
    if (!read_signature(file.get())) {
        file.reset();
        varo_message(VARO_MESSAGE_ERROR, "Channel file open error 2 !!");
        return 0;
    }
    // The open-mode field is passed over; a file that ends before it still opens.
    unsigned char open_mode[4];
    if (std::fread(open_mode, 1, sizeof open_mode, file.get()) != sizeof open_mode) std::clearerr(file.get());
    ChannelFile = file.release();
    return 2;
}

int ChannelFileCreate(const char *path) {
    if (ChannelFile != nullptr) ChannelFileClose();
    if (path == nullptr) return 0;
    ChannelFile = std::fopen(path, "wb");
    return ChannelFile != nullptr ? 1 : 0;
}

int ChannelFileWrite() {
    if (ChannelFile == nullptr) return 0;
    if (std::fseek(ChannelFile, 0, SEEK_SET) != 0) return 0;
    byte_writer out(ChannelFile);
    out.bytes(file_signature, sizeof file_signature);
    out.u32(static_cast<u32>(OpenFlag));
    put_lnb(out, lnbdata);

    u32 transponders = TR_GetNumberofTransponder();
    out.u32(transponders);
    // One walk along the list: the transponders stand in the order of their
    // numbers 1..N.
    u32 number = 0;
    for (const TR_NODE *t = tr_queue; t != nullptr && number < transponders; t = t->Next)
        write_transponder(out, *t, ++number);
    if (number != transponders) return 0;
    // Handed on to the system before the result is given, so that the result
    // says whether the bytes left the process (a full disk shows here).
    return out.flush() && std::fflush(ChannelFile) == 0 ? 1 : 0;
}

int ChannelFileRead() {
    if (ChannelFile == nullptr) return 0;
    if (!TR_FreeQueue()) return 0;
    long size = stream_size(ChannelFile);
    if (size < header_size) return 0;
    if (std::fseek(ChannelFile, header_size, SEEK_SET) != 0) return 0;
    byte_reader in(ChannelFile, static_cast<std::uint64_t>(size - header_size));

    if (!get_lnb(in, lnbdata)) return 0;
    std::uint32_t transponders;
    if (!get_count(in, transponders)) return 0;
    for (std::uint32_t i = 0; i < transponders; ++i) {
        if (!read_transponder(in)) return 0;
    }
    return 1;
}

int ChannelFileClose() {
    if (ChannelFile == nullptr) return 0;
    std::FILE *file = std::exchange(ChannelFile, nullptr);
    bool cleared = clear_open_mode(file);
    bool closed = std::fclose(file) == 0;
    return cleared && closed ? 1 : 0;
}
