// The byte writer and reader of the channel and favorites files, and each
// API record's file layout, fixed here whatever the compiler's layout in memory.
#include "file/bytes.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <rondel/byte_order.h>

#include "sys/enum_bits.h"

// The file layout follows the records' layout on the 32-bit target; holding the
// in-memory layout to it as well keeps the two from drifting apart unnoticed.
static_assert(sizeof(LNB_HILOW) == 4 && sizeof(LNB_POWER) == 4 && sizeof(SIGNAL_TYPE) == 4);
static_assert(sizeof(LNB_STRUCTURE) == lnb_record_size);
static_assert(offsetof(LNB_STRUCTURE, LocalOscillator) == 32 && offsetof(LNB_STRUCTURE, ToneBurst) == 44);
static_assert(sizeof(TR_STRUCTURE) == transponder_record_size);
static_assert(offsetof(TR_STRUCTURE, TransportID) == 16);
static_assert(sizeof(TVPROGRAM_STRUCTURE) == program_record_size);
static_assert(offsetof(TVPROGRAM_STRUCTURE, PcrPID) == 20 && offsetof(TVPROGRAM_STRUCTURE, ProgramName) == 32);
static_assert(offsetof(TVPROGRAM_STRUCTURE, ManualAdd) == 63);
static_assert(sizeof(DATAPROGRAM_STRUCTURE) == data_record_size);
static_assert(offsetof(DATAPROGRAM_STRUCTURE, SetFlag) == 12 && offsetof(DATAPROGRAM_STRUCTURE, ManualAdd) == 16);
static_assert(sizeof(FAVORITE_STRUCTURE) == favorite_record_size);
static_assert(offsetof(FAVORITE_STRUCTURE, TrInfo) == 48 && offsetof(FAVORITE_STRUCTURE, TvInfo) == 68);

// ---- stream helpers -------------------------------------------------------

bool read_signature(std::FILE *stream) {
    unsigned char head[sizeof file_signature];
    return std::fread(head, 1, sizeof head, stream) == sizeof head &&
           std::memcmp(head, file_signature, sizeof head) == 0;
}

long stream_size(std::FILE *stream) {
    if (std::fseek(stream, 0, SEEK_END) != 0) return -1;
    return std::ftell(stream);
}

// ---- writer ---------------------------------------------------------------

void byte_writer::u16(std::uint16_t value) { rondel::put_le16(room(2), value); }

void byte_writer::u32(std::uint32_t value) { rondel::put_le32(room(4), value); }

void byte_writer::bytes(const void *data, std::size_t length) {
    const auto *p = static_cast<const unsigned char *>(data);
    while (length > 0) {
        std::size_t piece = std::min(length, block_size);
        std::memcpy(room(piece), p, piece);
        p += piece;
        length -= piece;
    }
}

void byte_writer::zeros(std::size_t length) {
    while (length > 0) {
        std::size_t piece = std::min(length, block_size);
        std::memset(room(piece), 0, piece);
        length -= piece;
    }
}

bool byte_writer::flush() {
    if (used_ != 0 && ok_ && std::fwrite(buffer_, 1, used_, stream_) != used_) ok_ = false;
    used_ = 0;
    return ok_;
}

// ---- reader ---------------------------------------------------------------

const unsigned char *byte_reader::take(std::size_t length) {
    if (length > block_size || remaining_ < length) return nullptr;
    if (have_ - at_ < length) {
        // Keep the part of an item already read, then fill the block, but
        // with no more than the remaining count holds.
        std::memmove(block_, block_ + at_, have_ - at_);
        have_ -= at_;
        at_ = 0;
        std::uint64_t wanted = std::min<std::uint64_t>(block_size - have_, remaining_ - have_);
        have_ += std::fread(block_ + have_, 1, static_cast<std::size_t>(wanted), stream_);
        if (have_ < length) return nullptr;
    }
    const unsigned char *item = block_ + at_;
    at_ += length;
    remaining_ -= length;
    return item;
}

// ---- records --------------------------------------------------------------

namespace {

constexpr std::size_t audio_pid_slots = sizeof(TVPROGRAM_STRUCTURE::AudioPID) / sizeof(u16);

void encode_lnb(unsigned char *p, const LNB_STRUCTURE &lnb) {
    std::memcpy(p, lnb.SatelliteName, sizeof lnb.SatelliteName);
    rondel::put_le16(p + 30, 0);
    rondel::put_le32(p + 32, lnb.LocalOscillator);
    rondel::put_le32(p + 36, enum_bits(lnb.SwitchOnOff));
    rondel::put_le32(p + 40, enum_bits(lnb.LNBPower));
    p[44] = lnb.ToneBurst;
    p[45] = lnb.DiseqcPort;
    rondel::put_le16(p + 46, 0);
}

void encode_transponder(unsigned char *p, const TR_STRUCTURE &tr, std::uint32_t number) {
    rondel::put_le32(p, number);
    rondel::put_le32(p + 4, tr.DownlinkFrequency);
    rondel::put_le32(p + 8, tr.SymbolRate);
    rondel::put_le32(p + 12, enum_bits(tr.SignalType));
    rondel::put_le16(p + 16, tr.TransportID);
    rondel::put_le16(p + 18, 0);
}

void encode_program(unsigned char *p, const TVPROGRAM_STRUCTURE &tv, std::uint32_t number) {
    rondel::put_le32(p, number);
    rondel::put_le16(p + 4, tv.VideoPID);
    rondel::put_le16(p + 6, tv.AudioPIDCount);
    for (std::size_t i = 0; i < audio_pid_slots; ++i)
        rondel::put_le16(p + 8 + 2 * i, i < tv.AudioPIDCount ? tv.AudioPID[i] : 0);
    rondel::put_le16(p + 20, tv.PcrPID);
    rondel::put_le16(p + 22, tv.TTxtPID);
    rondel::put_le16(p + 24, tv.pgnumber);
    rondel::put_le16(p + 26, tv.PmtPID);
    rondel::put_le16(p + 28, tv.Scrambled);
    rondel::put_le16(p + 30, tv.TVorRadio);
    std::memcpy(p + 32, tv.ProgramName, sizeof tv.ProgramName);
    p[63] = tv.ManualAdd;
}

void encode_data(unsigned char *p, const DATAPROGRAM_STRUCTURE &data, std::uint32_t number) {
    rondel::put_le32(p, number);
    rondel::put_le16(p + 4, data.pgnumber);
    rondel::put_le16(p + 6, data.PmtPID);
    rondel::put_le16(p + 8, data.DataPID);
    rondel::put_le16(p + 10, data.Encapsulation);
    rondel::put_le32(p + 12, data.SetFlag);
    p[16] = data.ManualAdd;
    p[17] = p[18] = p[19] = 0;
}

void decode_lnb(const unsigned char *p, LNB_STRUCTURE &lnb) {
    std::memcpy(lnb.SatelliteName, p, sizeof lnb.SatelliteName);
    lnb.LocalOscillator = rondel::get_le32(p + 32);
    set_enum_bits(lnb.SwitchOnOff, rondel::get_le32(p + 36));
    set_enum_bits(lnb.LNBPower, rondel::get_le32(p + 40));
    lnb.ToneBurst = p[44];
    lnb.DiseqcPort = p[45];
}

void decode_transponder(const unsigned char *p, TR_STRUCTURE &tr) {
    tr.TransponderNumber = rondel::get_le32(p);
    tr.DownlinkFrequency = rondel::get_le32(p + 4);
    tr.SymbolRate = rondel::get_le32(p + 8);
    set_enum_bits(tr.SignalType, rondel::get_le32(p + 12));
    tr.TransportID = rondel::get_le16(p + 16);
}

void decode_program(const unsigned char *p, TVPROGRAM_STRUCTURE &tv) {
    tv.ProgramNumber = rondel::get_le32(p);
    tv.VideoPID = rondel::get_le16(p + 4);
    tv.AudioPIDCount = rondel::get_le16(p + 6);
    for (std::size_t i = 0; i < audio_pid_slots; ++i)
        tv.AudioPID[i] = i < tv.AudioPIDCount ? rondel::get_le16(p + 8 + 2 * i) : 0;
    tv.PcrPID = rondel::get_le16(p + 20);
    tv.TTxtPID = rondel::get_le16(p + 22);
    tv.pgnumber = rondel::get_le16(p + 24);
    tv.PmtPID = rondel::get_le16(p + 26);
    tv.Scrambled = rondel::get_le16(p + 28);
    tv.TVorRadio = rondel::get_le16(p + 30);
    std::memcpy(tv.ProgramName, p + 32, sizeof tv.ProgramName);
    tv.ManualAdd = p[63];
}

void decode_data(const unsigned char *p, DATAPROGRAM_STRUCTURE &data) {
    data.DataNumber = rondel::get_le32(p);
    data.pgnumber = rondel::get_le16(p + 4);
    data.PmtPID = rondel::get_le16(p + 6);
    data.DataPID = rondel::get_le16(p + 8);
    data.Encapsulation = rondel::get_le16(p + 10);
    data.SetFlag = rondel::get_le32(p + 12);
    data.ManualAdd = p[16];
}

constexpr std::size_t favorite_transponder_at = 48;
constexpr std::size_t favorite_program_at = 68;
static_assert(favorite_program_at + program_record_size == favorite_record_size);

} // namespace

void put_lnb(byte_writer &out, const LNB_STRUCTURE &lnb) { encode_lnb(out.room(lnb_record_size), lnb); }

void put_transponder(byte_writer &out, const TR_STRUCTURE &tr) { put_transponder(out, tr, tr.TransponderNumber); }
void put_transponder(byte_writer &out, const TR_STRUCTURE &tr, std::uint32_t number) {
    encode_transponder(out.room(transponder_record_size), tr, number);
}

void put_program(byte_writer &out, const TVPROGRAM_STRUCTURE &tv) { put_program(out, tv, tv.ProgramNumber); }
void put_program(byte_writer &out, const TVPROGRAM_STRUCTURE &tv, std::uint32_t number) {
    encode_program(out.room(program_record_size), tv, number);
}

void put_data(byte_writer &out, const DATAPROGRAM_STRUCTURE &data) { put_data(out, data, data.DataNumber); }
void put_data(byte_writer &out, const DATAPROGRAM_STRUCTURE &data, std::uint32_t number) {
    encode_data(out.room(data_record_size), data, number);
}

void put_favorite(byte_writer &out, const FAVORITE_STRUCTURE &favorite) {
    unsigned char *p = out.room(favorite_record_size);
    encode_lnb(p, favorite.LnbInfo);
    encode_transponder(p + favorite_transponder_at, favorite.TrInfo, favorite.TrInfo.TransponderNumber);
    encode_program(p + favorite_program_at, favorite.TvInfo, favorite.TvInfo.ProgramNumber);
}

bool get_lnb(byte_reader &in, LNB_STRUCTURE &lnb) {
    const unsigned char *p = in.take(lnb_record_size);
    if (p == nullptr) return false;
    decode_lnb(p, lnb);
    return true;
}

bool get_transponder(byte_reader &in, TR_STRUCTURE &transponder) {
    const unsigned char *p = in.take(transponder_record_size);
    if (p == nullptr) return false;
    decode_transponder(p, transponder);
    return true;
}

bool get_program(byte_reader &in, TVPROGRAM_STRUCTURE &program) {
    const unsigned char *p = in.take(program_record_size);
    if (p == nullptr) return false;
    decode_program(p, program);
    return true;
}

bool get_data(byte_reader &in, DATAPROGRAM_STRUCTURE &data) {
    const unsigned char *p = in.take(data_record_size);
    if (p == nullptr) return false;
    decode_data(p, data);
    return true;
}

bool get_favorite(byte_reader &in, FAVORITE_STRUCTURE &favorite) {
    const unsigned char *p = in.take(favorite_record_size);
    if (p == nullptr) return false;
    decode_lnb(p, favorite.LnbInfo);
    decode_transponder(p + favorite_transponder_at, favorite.TrInfo);
    decode_program(p + favorite_program_at, favorite.TvInfo);
    return true;
}

bool get_count(byte_reader &in, std::uint32_t &count) {
    const unsigned char *p = in.take(4);
    if (p == nullptr) return false;
    count = rondel::get_le32(p);
    return true;
}
