// The tuner setting built from the LNB and transponder records (band and
// intermediate frequency), the card's error count decoded, and the tuner requests.
#include "driver/tuning.h"

#include <cstdint>
#include <cstring>

#include <rondel/byte_order.h>

#include "driver/brix.h"
#include "driver/channel.h"
#include "sys/enum_bits.h"

namespace {

constexpr u32 low_oscillator = 9750000;
constexpr u32 high_oscillator = 10600000;
// Intermediate-frequency range the tuner takes (kHz, both ends included) and its middle.
constexpr u32 if_lowest = 950001;
constexpr u32 if_highest = 2149999;
constexpr u32 if_middle = 1550000;

bool tuner_takes(u32 intermediate) { return intermediate >= if_lowest && intermediate <= if_highest; }

long long distance_from_middle(u32 intermediate) {
    long long d = static_cast<long long>(intermediate) - if_middle;
    return d < 0 ? -d : d;
}

constexpr u8 not_ready = 255;

} // namespace

BandChoice band_choice(u32 downlink_frequency) {
    constexpr BandChoice low{low_oscillator, 0};
    constexpr BandChoice high{high_oscillator, 1};
    u32 d_low = downlink_frequency - low_oscillator; // wraps below the oscillator on purpose
    u32 d_high = downlink_frequency - high_oscillator;
    if (!tuner_takes(d_low)) return high;
    if (!tuner_takes(d_high)) return low;
    return distance_from_middle(d_low) > distance_from_middle(d_high) ? high : low;
}

TUNER_SETTING tuner_setting_for(const LNB_STRUCTURE &lnb, const TR_STRUCTURE &transponder) {
    TUNER_SETTING s{};
    if (lnb.LocalOscillator != 0) {
        s.LocalOscillator = lnb.LocalOscillator;
        s.HighBand = enum_bits(lnb.SwitchOnOff) == LNB_HIGH ? 1 : 0;
    } else {
        BandChoice band = band_choice(transponder.DownlinkFrequency);
        s.LocalOscillator = band.LocalOscillator;
        s.HighBand = band.HighBand;
    }
    s.DownlinkFrequency = transponder.DownlinkFrequency;
    s.SymbolRate = transponder.SymbolRate;
    // The card's senses run opposite to the API's enumerations (ON/HIGH are 0 there).
    s.Polarization = enum_bits(transponder.SignalType) == SIGNAL_VERTICAL ? 1 : 2;
    s.LnbPowerOn = enum_bits(lnb.LNBPower) == LNB_POWER_ON ? 1 : 0;
    s.ToneBurst = lnb.ToneBurst;
    s.DiseqcPort = lnb.DiseqcPort;
    return s;
}

ErrorRate error_rate(u32 count) {
    if (count == 0) return {0, 0};
    // count / 2^18 is exact in single precision, and so is every product
    // below against the integer floor it stands for (the mantissa is 1..9).
    float rate = static_cast<float>(count) / 262144.0f;
    u32 p = 10;
    u8 k = 1;
    while (p <= 9999999 && static_cast<float>(p) * rate < 1.0f) {
        ++k;
        p *= 10;
    }
    return {static_cast<u8>(static_cast<float>(p) * rate), k};
}

void decode_error_rate(TUNER_RESULT &result) {
    if (result.Error1 == not_ready || result.Error2 == not_ready) return;
    // The low three bits of the count carry no measurement.
    ErrorRate rate = error_rate(((u32{result.Error1} << 8) | result.Error2) >> 3);
    result.Error1 = rate.mantissa;
    result.Error2 = rate.exponent;
}

int Brix_SetTuner(int handle, TUNER_SETTING *setting) { return brix_request(handle, cmd::SetTuner, setting); }

int Brix_SetDelivery(int handle, DELIVERY_STRUCTURE *delivery) {
    return brix_request(handle, cmd::SetDelivery, delivery);
}

SIGNAL_FIGURES decode_signal_figures(const u8 *p) {
    SIGNAL_FIGURES f{};
    f.Present = rondel::get_le32(p + figures::at_present) & figures::known;
    if (f.Present & VARO_FIGURE_STRENGTH)
        f.Strength = static_cast<std::int32_t>(rondel::get_le32(p + figures::at_strength));
    if (f.Present & VARO_FIGURE_CNR) f.Cnr = static_cast<std::int32_t>(rondel::get_le32(p + figures::at_cnr));
    if (f.Present & VARO_FIGURE_PRE_BITS) {
        f.PreErrorBits = rondel::get_le64(p + figures::at_pre_errors);
        f.PreTotalBits = rondel::get_le64(p + figures::at_pre_total);
    }
    if (f.Present & VARO_FIGURE_POST_BITS) {
        f.PostErrorBits = rondel::get_le64(p + figures::at_post_errors);
        f.PostTotalBits = rondel::get_le64(p + figures::at_post_total);
    }
    if (f.Present & VARO_FIGURE_UNCORRECTED) f.UncorrectedBlocks = rondel::get_le64(p + figures::at_uncorrected);
    return f;
}

int Brix_GetSignalFigures(int handle, P_SIGNAL_FIGURES figures) {
    u8 reply[figures::size] = {};
    if (!brix_request(handle, cmd::GetSignalFigures, reply)) return 0;
    if (figures) *figures = decode_signal_figures(reply);
    return 1;
}

int Brix_GetTuner(int handle, P_TUNER_RESULT result) {
    if (!brix_request(handle, cmd::GetTuner, result)) return 0;
    if (result) decode_error_rate(*result);
    return 1;
}

int Brix_GetModifiedTuner(int handle, u8 *buffer) { return brix_request(handle, cmd::GetModifiedTuner, buffer); }
