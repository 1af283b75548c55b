// Little-endian byte writer and reader over a stdio stream, and the API records
// in their file layout. Both files go through here so that their bytes are the
// same on every host, whatever the compiler does with the records in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <varo/lib.h>

/// The first bytes of the channel file and of the favorites file (without the
/// string's terminating zero).
inline constexpr unsigned char file_signature[VARO_FILE_SIGNATURE_LENGTH] = {
    VARO_FILE_SIGNATURE[0], VARO_FILE_SIGNATURE[1], VARO_FILE_SIGNATURE[2],
    VARO_FILE_SIGNATURE[3], VARO_FILE_SIGNATURE[4], VARO_FILE_SIGNATURE[5]};
static_assert(sizeof VARO_FILE_SIGNATURE == VARO_FILE_SIGNATURE_LENGTH + 1);

/// Sizes of the records as stored in the files (padding included).
inline constexpr std::size_t lnb_record_size = VARO_LNB_RECORD_SIZE;
inline constexpr std::size_t transponder_record_size = VARO_TRANSPONDER_RECORD_SIZE;
inline constexpr std::size_t program_record_size = VARO_PROGRAM_RECORD_SIZE;
inline constexpr std::size_t data_record_size = VARO_DATA_RECORD_SIZE;
inline constexpr std::size_t favorite_record_size = VARO_FAVORITE_RECORD_SIZE;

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

/// Stages little-endian items and hands them to the stream in large blocks.
/// Records are encoded straight into the block (room), each in one step at
/// fixed offsets. Any failed write sticks: ok() stays false from then on and
/// nothing more is sent. The destructor hands over what is still staged, so an
/// early return keeps what was written up to then.
class byte_writer {
  public:
    static constexpr std::size_t block_size = 1 << 16;

    explicit byte_writer(std::FILE *stream) : stream_(stream) {}
    ~byte_writer() { flush(); }
    byte_writer(const byte_writer &) = delete;
    byte_writer &operator=(const byte_writer &) = delete;

    void u8(std::uint8_t value) { *room(1) = value; }
    void u16(std::uint16_t value);
    void u32(std::uint32_t value);
    void bytes(const void *data, std::size_t length);
    void zeros(std::size_t length);

    /// The next length bytes of the output (length at most block_size), to be
    /// filled in whole by the caller.
    unsigned char *room(std::size_t length) {
        if (length > block_size - used_) flush();
        unsigned char *at = buffer_ + used_;
        used_ += length;
        return at;
    }

    /// Hands every staged byte to the stream. True when no write has failed.
    bool flush();
    bool ok() const { return ok_; }

  private:
    std::FILE *stream_;
    std::size_t used_ = 0;
    bool ok_ = true;
    unsigned char buffer_[block_size];
};

/// Reads a file item by item against a remaining byte count, reading ahead in
/// large blocks but never past the remaining count. take(n) hands out the next
/// item only when the count still holds n bytes and the stream delivers them all.
class byte_reader {
  public:
    static constexpr std::size_t block_size = 1 << 16;

    byte_reader(std::FILE *stream, std::uint64_t remaining) : stream_(stream), remaining_(remaining) {}
    byte_reader(const byte_reader &) = delete;
    byte_reader &operator=(const byte_reader &) = delete;

    /// The next length bytes (length at most block_size), valid until the next
    /// take; null when the remaining count is below length or the stream
    /// delivers fewer bytes.
    const unsigned char *take(std::size_t length);

    /// Bytes not yet taken.
    std::uint64_t remaining() const { return remaining_; }

  private:
    std::FILE *stream_;
    std::uint64_t remaining_;
    std::size_t at_ = 0;   // next byte of the block to hand out
    std::size_t have_ = 0; // bytes of the block read so far
    unsigned char block_[block_size];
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
// The same, with the number stored given apart from the record (the channel
// file writes what a list node holds under the number it has in the database).
void put_transponder(byte_writer &out, const TR_STRUCTURE &transponder, std::uint32_t number);
void put_program(byte_writer &out, const TVPROGRAM_STRUCTURE &program, std::uint32_t number);
void put_data(byte_writer &out, const DATAPROGRAM_STRUCTURE &data, std::uint32_t number);

bool get_lnb(byte_reader &in, LNB_STRUCTURE &lnb);
bool get_transponder(byte_reader &in, TR_STRUCTURE &transponder);
bool get_program(byte_reader &in, TVPROGRAM_STRUCTURE &program);
bool get_data(byte_reader &in, DATAPROGRAM_STRUCTURE &data);
bool get_favorite(byte_reader &in, FAVORITE_STRUCTURE &favorite);
/// A u32 count.
bool get_count(byte_reader &in, std::uint32_t &count);
