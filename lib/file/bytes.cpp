#include "file/bytes.h"
#include "sys/enum_bits.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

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

void byte_writer::u16(std::uint16_t value) {
    put(static_cast<std::uint8_t>(value));
    put(static_cast<std::uint8_t>(value >> 8));
}

void byte_writer::u32(std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) put(static_cast<std::uint8_t>(value >> shift));
}

void byte_writer::bytes(const void *data, std::size_t length) {
    const auto *p = static_cast<const unsigned char *>(data);
    for (std::size_t i = 0; i < length; ++i) put(p[i]);
}

void byte_writer::zeros(std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) put(0);
}

bool byte_writer::flush() {
    if (used_ != 0 && ok_ && std::fwrite(buffer_, 1, used_, stream_) != used_) ok_ = false;
    used_ = 0;
    return ok_;
}

// ---- reader ---------------------------------------------------------------

bool byte_reader::take(std::size_t length) {
    size_ = 0;
    at_ = 0;
    if (length > sizeof item_ || remaining_ < length) return false;
    if (std::fread(item_, 1, length, stream_) != length) return false;
    remaining_ -= length;
    size_ = length;
    return true;
}

// The decoders never go past the item taken; a caller that asks for more than
// it took gets zeros rather than stale bytes.
const unsigned char *byte_reader::next(std::size_t length) {
    static const unsigned char none[8] = {};
    if (length > size_ - at_) {
        at_ = size_;
        return none;
    }
    const unsigned char *p = item_ + at_;
    at_ += length;
    return p;
}

std::uint8_t byte_reader::u8() { return next(1)[0]; }

std::uint16_t byte_reader::u16() {
    const unsigned char *p = next(2);
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t byte_reader::u32() {
    const unsigned char *p = next(4);
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void byte_reader::bytes(void *out, std::size_t length) {
    std::size_t have = std::min(length, size_ - at_);
    std::memcpy(out, item_ + at_, have);
    std::memset(static_cast<unsigned char *>(out) + have, 0, length - have);
    at_ += have;
}

void byte_reader::skip(std::size_t length) { at_ += std::min(length, size_ - at_); }

// ---- records --------------------------------------------------------------

namespace {

constexpr std::size_t audio_pid_slots = sizeof(TVPROGRAM_STRUCTURE::AudioPID) / sizeof(u16);

void decode_lnb(byte_reader &in, LNB_STRUCTURE &lnb) {
    in.bytes(lnb.SatelliteName, sizeof lnb.SatelliteName);
    in.skip(2);
    lnb.LocalOscillator = in.u32();
    set_enum_bits(lnb.SwitchOnOff, in.u32());
    set_enum_bits(lnb.LNBPower, in.u32());
    lnb.ToneBurst = in.u8();
    lnb.DiseqcPort = in.u8();
    in.skip(2);
}

void decode_transponder(byte_reader &in, TR_STRUCTURE &tr) {
    tr.TransponderNumber = in.u32();
    tr.DownlinkFrequency = in.u32();
    tr.SymbolRate = in.u32();
    set_enum_bits(tr.SignalType, in.u32());
    tr.TransportID = in.u16();
    in.skip(2);
}

void decode_program(byte_reader &in, TVPROGRAM_STRUCTURE &tv) {
    tv.ProgramNumber = in.u32();
    tv.VideoPID = in.u16();
    tv.AudioPIDCount = in.u16();
    for (std::size_t i = 0; i < audio_pid_slots; ++i) {
        u16 pid = in.u16();
        tv.AudioPID[i] = i < tv.AudioPIDCount ? pid : 0;
    }
    tv.PcrPID = in.u16();
    tv.TTxtPID = in.u16();
    tv.pgnumber = in.u16();
    tv.PmtPID = in.u16();
    tv.Scrambled = in.u16();
    tv.TVorRadio = in.u16();
    in.bytes(tv.ProgramName, sizeof tv.ProgramName);
    tv.ManualAdd = in.u8();
}

} // namespace

void put_lnb(byte_writer &out, const LNB_STRUCTURE &lnb) {
    out.bytes(lnb.SatelliteName, sizeof lnb.SatelliteName);
    out.zeros(2);
    out.u32(lnb.LocalOscillator);
    out.u32(enum_bits(lnb.SwitchOnOff));
    out.u32(enum_bits(lnb.LNBPower));
    out.u8(lnb.ToneBurst);
    out.u8(lnb.DiseqcPort);
    out.zeros(2);
}

void put_transponder(byte_writer &out, const TR_STRUCTURE &tr) {
    out.u32(tr.TransponderNumber);
    out.u32(tr.DownlinkFrequency);
    out.u32(tr.SymbolRate);
    out.u32(enum_bits(tr.SignalType));
    out.u16(tr.TransportID);
    out.zeros(2);
}

void put_program(byte_writer &out, const TVPROGRAM_STRUCTURE &tv) {
    out.u32(tv.ProgramNumber);
    out.u16(tv.VideoPID);
    out.u16(tv.AudioPIDCount);
    for (std::size_t i = 0; i < audio_pid_slots; ++i) out.u16(i < tv.AudioPIDCount ? tv.AudioPID[i] : 0);
    out.u16(tv.PcrPID);
    out.u16(tv.TTxtPID);
    out.u16(tv.pgnumber);
    out.u16(tv.PmtPID);
    out.u16(tv.Scrambled);
    out.u16(tv.TVorRadio);
    out.bytes(tv.ProgramName, sizeof tv.ProgramName);
    out.u8(tv.ManualAdd);
}

void put_data(byte_writer &out, const DATAPROGRAM_STRUCTURE &data) {
    out.u32(data.DataNumber);
    out.u16(data.pgnumber);
    out.u16(data.PmtPID);
    out.u16(data.DataPID);
    out.u16(data.Encapsulation);
    out.u32(data.SetFlag);
    out.u8(data.ManualAdd);
    out.zeros(3);
}

void put_favorite(byte_writer &out, const FAVORITE_STRUCTURE &favorite) {
    put_lnb(out, favorite.LnbInfo);
    put_transponder(out, favorite.TrInfo);
    put_program(out, favorite.TvInfo);
}

bool get_lnb(byte_reader &in, LNB_STRUCTURE &lnb) {
    if (!in.take(lnb_record_size)) return false;
    decode_lnb(in, lnb);
    return true;
}

bool get_transponder(byte_reader &in, TR_STRUCTURE &transponder) {
    if (!in.take(transponder_record_size)) return false;
    decode_transponder(in, transponder);
    return true;
}

bool get_program(byte_reader &in, TVPROGRAM_STRUCTURE &program) {
    if (!in.take(program_record_size)) return false;
    decode_program(in, program);
    return true;
}

bool get_data(byte_reader &in, DATAPROGRAM_STRUCTURE &data) {
    if (!in.take(data_record_size)) return false;
    data.DataNumber = in.u32();
    data.pgnumber = in.u16();
    data.PmtPID = in.u16();
    data.DataPID = in.u16();
    data.Encapsulation = in.u16();
    data.SetFlag = in.u32();
    data.ManualAdd = in.u8();
    in.skip(3);
    return true;
}

bool get_favorite(byte_reader &in, FAVORITE_STRUCTURE &favorite) {
    if (!in.take(favorite_record_size)) return false;
    decode_lnb(in, favorite.LnbInfo);
    decode_transponder(in, favorite.TrInfo);
    decode_program(in, favorite.TvInfo);
    return true;
}

bool get_count(byte_reader &in, std::uint32_t &count) {
    if (!in.take(4)) return false;
    count = in.u32();
    return true;
}
