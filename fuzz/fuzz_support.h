// Shared by the fuzz targets: inputs kept in memory behind a path the library
// can open, the simulated card in-process on a virtual clock bound to the
// fuzzing thread, and the check that aborts on a broken property.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <rondel/unique_fd.h>
#include <varo/lib.h>

#include "model/card.h"

/// Aborts with the property that failed: libFuzzer keeps the input as a crash.
#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition);                      \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

/// A file that lives in memory (memfd) and is opened by path through
/// /proc/self/fd, so the readers under test run their own open, seek and read
/// calls without touching a disk.
class MemoryFile {
  public:
    explicit MemoryFile(const char *name) : owner_(memfd_create(name, MFD_CLOEXEC)), fd_(owner_.get()) {
        FUZZ_CHECK(fd_ >= 0);
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;

    /// Replaces the content with size bytes of data.
    void set(const std::uint8_t *data, std::size_t size) {
        FUZZ_CHECK(ftruncate(fd_, 0) == 0);
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            FUZZ_CHECK(n > 0);
            done += static_cast<std::size_t>(n);
        }
    }
    /// The whole content.
    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> out;
        std::uint8_t buffer[4096];
        for (off_t at = 0;;) {
            ssize_t n = pread(fd_, buffer, sizeof buffer, at);
            FUZZ_CHECK(n >= 0);
            if (n == 0) return out;
            out.insert(out.end(), buffer, buffer + n);
            at += n;
        }
    }
    const char *path() const { return path_.c_str(); }

  private:
    rondel::unique_fd owner_; // declared first: fd_ is read from it
    int fd_;
    std::string path_;
};

/// A stdio stream over a buffer of the target's own (fmemopen): the readers
/// and writers that take a stream run without a single system call. open
/// gives a stream over the first size bytes ("r+") or an emptied buffer
/// ("w+"); size() is how far a writer got.
class MemoryStream {
  public:
    explicit MemoryStream(std::size_t capacity) : buffer_(capacity) {}

    std::FILE *open_for_reading(const std::uint8_t *data, std::size_t size) {
        FUZZ_CHECK(size > 0 && size <= buffer_.size());
        std::copy(data, data + size, buffer_.begin());
        std::FILE *stream = fmemopen(buffer_.data(), size, "r+");
        FUZZ_CHECK(stream != nullptr);
        return stream;
    }
    std::FILE *open_for_reading() { return open_for_reading(buffer_.data(), size_); }
    std::FILE *open_for_writing() {
        std::FILE *stream = fmemopen(buffer_.data(), buffer_.size(), "w+");
        FUZZ_CHECK(stream != nullptr);
        return stream;
    }
    /// Notes how far the writer got (its furthest byte), before the stream is closed.
    void note_size(std::FILE *stream) {
        FUZZ_CHECK(std::fseek(stream, 0, SEEK_END) == 0);
        const long end = std::ftell(stream);
        FUZZ_CHECK(end >= 0);
        size_ = static_cast<std::size_t>(end);
    }
    std::vector<std::uint8_t> bytes() const { return {buffer_.begin(), buffer_.begin() + long(size_)}; }

  private:
    std::vector<std::uint8_t> buffer_;
    std::size_t size_ = 0;
};

/// The simulated card answers "ovexd" in this process; the library's waits
/// are virtual for the calling (fuzzing) thread only.
inline void use_simulated_card() {
    sim::card().reset();
    sim::clock() = sim::Clock{};
    sim::clock().thread = std::this_thread::get_id();
    sim::clock().virtual_time = true;
    sim::set_interposer(true);
}

/// The library's messages would go to standard output at every rejected
/// input: a handler that drops them keeps the run quiet (libFuzzer reports on
/// the error output).
inline void silence_library_messages() {
    Varo_SetMessageHandler([](VARO_MESSAGE_LEVEL, const char *, void *) {}, nullptr);
}
