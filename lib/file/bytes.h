// Little-endian byte writer and reader over a stdio stream, and the API records
// in their file layout. Both files go through here so that their bytes are the
// same on every host, whatever the compiler does with the records in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <varo/lib.h>

/// The first 6 bytes of the channel file and of the favorites file.
inline constexpr unsigned char file_signature[6] = {'V', 'A', 'R', 'O', '7', '1'};

/// Sizes of the records as stored in the files (padding included).
inline constexpr std::size_t lnb_record_size = 48;
inline constexpr std::size_t transponder_record_size = 20;
inline constexpr std::size_t program_record_size = 64;
inline constexpr std::size_t data_record_size = 20;
inline constexpr std::size_t favorite_record_size = 132;

/// Owns a stream for the length of a function; closing is all it does.
struct stream_closer {
    void operator()(std::FILE *stream) const { std::fclose(stream); }
};
using stream_ptr = std::unique_ptr<std::FILE, stream_closer>;

/// Reads 6 bytes at the current position: true when they are the signature.
bool read_signature(std::FILE *stream);
/// The size of the stream's file; moves the position to the end (and so hands
/// pending writes to the system). -1 when either step fails.
long stream_size(std::FILE *stream);

/// Stages little-endian items and hands them to the stream in blocks. Any
/// failed write sticks: ok() stays false from then on and nothing more is sent.
/// The destructor hands over what is still staged, so an early return keeps
/// what was written up to then.
class byte_writer {
  public:
    explicit byte_writer(std::FILE *stream) : stream_(stream) {}
    ~byte_writer() { flush(); }
    byte_writer(const byte_writer &) = delete;
    byte_writer &operator=(const byte_writer &) = delete;

    void u8(std::uint8_t value) { put(value); }
    void u16(std::uint16_t value);
    void u32(std::uint32_t value);
    void bytes(const void *data, std::size_t length);
    void zeros(std::size_t length);

    /// Hands every staged byte to the stream. True when no write has failed.
    bool flush();
    bool ok() const { return ok_; }

  private:
    void put(std::uint8_t value) {
        if (used_ == sizeof buffer_) flush();
        buffer_[used_++] = value;
    }

    std::FILE *stream_;
    unsigned char buffer_[1024];
    std::size_t used_ = 0;
    bool ok_ = true;
};

/// Reads a file item by item against a remaining byte count. take(n) loads the
/// next item only when the count still holds n bytes and the stream delivers
/// them all; the decoders then walk through that item.
class byte_reader {
  public:
    byte_reader(std::FILE *stream, std::uint64_t remaining) : stream_(stream), remaining_(remaining) {}
    byte_reader(const byte_reader &) = delete;
    byte_reader &operator=(const byte_reader &) = delete;

    /// Loads the next n bytes (at most favorite_record_size). False when the
    /// remaining count is below n or the stream delivers fewer bytes.
    bool take(std::size_t length);

    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    void bytes(void *out, std::size_t length);
    void skip(std::size_t length);

    std::uint64_t remaining() const { return remaining_; }

  private:
    const unsigned char *next(std::size_t length);

    std::FILE *stream_;
    std::uint64_t remaining_;
    unsigned char item_[favorite_record_size];
    std::size_t size_ = 0;
    std::size_t at_ = 0;
};

// The records in their file layout. put_* writes one whole record; get_* takes
// one whole record from the reader and returns false (leaving the record
// untouched) when the file cannot deliver it. Padding is written as zeros and
// skipped on reading; AudioPID entries beyond AudioPIDCount likewise.
void put_lnb(byte_writer &out, const LNB_STRUCTURE &lnb);
void put_transponder(byte_writer &out, const TR_STRUCTURE &transponder);
void put_program(byte_writer &out, const TVPROGRAM_STRUCTURE &program);
void put_data(byte_writer &out, const DATAPROGRAM_STRUCTURE &data);
void put_favorite(byte_writer &out, const FAVORITE_STRUCTURE &favorite);

bool get_lnb(byte_reader &in, LNB_STRUCTURE &lnb);
bool get_transponder(byte_reader &in, TR_STRUCTURE &transponder);
bool get_program(byte_reader &in, TVPROGRAM_STRUCTURE &program);
bool get_data(byte_reader &in, DATAPROGRAM_STRUCTURE &data);
bool get_favorite(byte_reader &in, FAVORITE_STRUCTURE &favorite);
/// A u32 count.
bool get_count(byte_reader &in, std::uint32_t &count);
