// Firmware upgrade from an image file, the file's version, and board reset.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include <rondel/unique_fd.h>

#include "driver/brix.h"
#include "driver/channel.h"
#include "driver/crc.h"
#include "sys/message.h"
#include "sys/sleep.h"

namespace {

constexpr long header_size = 20; // 16 bytes not interpreted, then the version digits
constexpr u32 piece_size = cmd::WriteFirmData.length;
constexpr unsigned first_wait_ms = 3;
constexpr unsigned poll_wait_ms = 1;
// The driver never has to give up on a write, so the host does: a write that
// has not finished after this much polling is treated as failed.
constexpr unsigned write_status_limit_ms = 60'000;

// The file's size in bytes, or -1 when it cannot be had (too large for a long
// on the 32-bit target, for one).
long file_size(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return -1;
    return static_cast<long>(st.st_size);
}

// Reads exactly length bytes; false on an error or an early end of file.
bool read_whole(int fd, u8 *into, std::size_t length) {
    while (length > 0) {
        ssize_t got = ::read(fd, into, length);
        if (got <= 0) return false;
        into += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

// Polls the write status until the driver reports the write finished.
// Returns 1 when it did (status holds the final byte), 0 after printing why not.
int wait_for_write(int handle, u8 &status) {
    Sleep(first_wait_ms);
    unsigned waited_ms = first_wait_ms;
    for (;;) {
        int result = Brix_GetWriteStatus(handle, &status);
        if (result == 1) return 1;
        if (result == 0 || waited_ms >= write_status_limit_ms) {
            varo_message(VARO_MESSAGE_ERROR, "get write status error");
            return 0;
        }
        Sleep(poll_wait_ms);
        waited_ms += poll_wait_ms;
    }
}

// The application's progress callback: library-wide because the public
// upgrade takes nothing but the path.
VARO_FIRMWARE_PROGRESS progress_callback = nullptr;
void *progress_context = nullptr;

} // namespace

void brix_set_firmware_progress(VARO_FIRMWARE_PROGRESS callback, void *context) {
    progress_callback = callback;
    progress_context = context;
}

int Brix_StartUpgrade(int handle) { return brix_request(handle, cmd::StartUpgrade); }

int Brix_GetBank(int handle, u8 *buffer) { return brix_request(handle, cmd::GetBank, buffer); }

int Brix_GetWriteStatus(int handle, u8 *status) {
    int result = brix_send(handle, cmd::GetWriteStatus, status, cmd::GetWriteStatus.length);
    return result < 0 ? 0 : result;
}

int Brix_WriteFirmware(int handle, FIRMWARE_IMAGE *image) {
    // The record's own size: 12 on the 32-bit target, 16 where the pointer is 8.
    if (!brix_request(handle, cmd::WriteFirmware, image)) {
        varo_message(VARO_MESSAGE_ERROR, "ioctl OVEX_IOCSWRITEFIRMWARE error\n");
        return 0;
    }
    for (u32 offset = 0; offset < image->Length;) {
        u32 piece = std::min(piece_size, image->Length - offset);
        // The driver only reads the piece; the channel's payload is untyped.
        void *data = const_cast<u8 *>(image->Data + offset);
        if (brix_send(handle, cmd::WriteFirmData, data, piece) < 0) {
            varo_message(VARO_MESSAGE_ERROR, "ioctl OVEX_IOCSWRITEFIRMDATA error\n");
            return 0;
        }
        offset += piece;
        if (progress_callback != nullptr) progress_callback(offset, image->Length, progress_context);
    }
    if (!brix_request(handle, cmd::WriteFirmEnd)) {
        varo_message(VARO_MESSAGE_ERROR, "ioctl OVEX_IOCSWRITEFIRMEND error\n");
        return 0;
    }
    return 1;
}

int Brix_LoadFirmware(const char *path) {
    if (path == nullptr) return 0;
    rondel::unique_fd file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        varo_message(VARO_MESSAGE_ERROR, "lumeotek : Can't open firmware file %s\n", path);
        return 0;
    }
    RequestHandle handle;
    if (!handle.valid()) return 0;
    if (!Brix_StartUpgrade(handle.get())) return 0;
    u8 bank_report[cmd::GetBank.length] = {};
    if (!Brix_GetBank(handle.get(), bank_report)) return 0;

    long size = file_size(file.get());
    if (size < 0) return 0;
    if (size <= header_size) {
        varo_message(VARO_MESSAGE_ERROR, "Firmware file is too small = %ld", size);
        return 0;
    }
    u8 header[header_size];
    if (!read_whole(file.get(), header, sizeof header)) return 0;

    const auto body_length = static_cast<std::size_t>(size - header_size);
    const std::size_t half = body_length / 2;
    if (static_cast<u32>(half) != half) return 0; // the image record holds a 32-bit length
    std::unique_ptr<u8[]> body(new (std::nothrow) u8[body_length]);
    if (!body || !read_whole(file.get(), body.get(), body_length)) return 0;

    FIRMWARE_IMAGE image{};
    const bool second = bank_report[0] == 1;
    image.Length = static_cast<u32>(half);
    image.Bank = second ? 2 : 1;
    image.Data = body.get() + (second ? half : 0);
    file.reset();

    if (!calc_crc(image.Data, image.Length)) return 0;
    if (!Brix_WriteFirmware(handle.get(), &image)) return 0;
    u8 status = 0xFF;
    if (!wait_for_write(handle.get(), status)) return 0;
    return status == 0 ? 1 : 0;
}

FIRMWARE_FAULT brix_check_firmware_file(const char *path, int *bank) {
    if (bank != nullptr) *bank = 0;
    if (path == nullptr) return FIRMWARE_UNREADABLE;
    rondel::unique_fd file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return FIRMWARE_UNREADABLE;
    const long size = file_size(file.get());
    if (size < 0) return FIRMWARE_UNREADABLE;
    // A half must at least hold its section count.
    if (size <= header_size || (size - header_size) / 2 < 4) return FIRMWARE_TOO_SMALL;
    const auto body_length = static_cast<std::size_t>(size - header_size);
    const std::size_t half = body_length / 2;
    if (static_cast<u32>(half) != half) return FIRMWARE_TOO_SMALL; // no card takes an image this long
    std::unique_ptr<u8[]> body(new (std::nothrow) u8[body_length]);
    u8 header[header_size];
    if (!body || !read_whole(file.get(), header, sizeof header) || !read_whole(file.get(), body.get(), body_length))
        return FIRMWARE_UNREADABLE;
    for (int which = 1; which <= 2; ++which) {
        const FIRMWARE_FAULT fault = image_fault(body.get() + (which == 2 ? half : 0), static_cast<u32>(half));
        if (fault != FIRMWARE_SOUND) {
            if (bank != nullptr) *bank = which;
            return fault;
        }
    }
    return FIRMWARE_SOUND;
}

int Brix_GetFileVersion(const char *path, P_VERSION_NUM version) {
    if (path == nullptr || version == nullptr) return 0;
    rondel::unique_fd file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        varo_message(VARO_MESSAGE_ERROR, "lumeotek : Can't open firmware file %s\n", path);
        return 0;
    }
    if (file_size(file.get()) <= header_size) return 0;
    u8 header[header_size];
    if (!read_whole(file.get(), header, sizeof header)) return 0;
    file.reset();

    // Each pair of characters as the C library's decimal conversion reads it.
    auto two_digits = [&](int at) {
        const char text[3] = {static_cast<char>(header[at]), static_cast<char>(header[at + 1]), '\0'};
        return static_cast<u8>(std::atoi(text));
    };
    version->HighVersion = two_digits(16);
    version->LowVersion = two_digits(18);
    return 1;
}

int Brix_ResetBoard() {
    int handle = varo_open(ovexnode, 0);
    if (handle < 0) return 0;
    if (!wait_access()) {
        varo_close(handle);
        return 0;
    }
    DRIVER_REQUEST request{};
    int result = varo_ioctl(handle, cmd::ResetBoard.code, &request);
    varo_close(handle);
    clean_access();
    return result >= 0 ? 1 : 0;
}
