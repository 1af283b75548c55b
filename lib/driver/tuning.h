// How a tuner setting is built from the caller's records, and how the card's
// raw error count becomes a bit error rate.
#pragma once

#include "driver/requests.h"

/// The oscillator (kHz) and band byte for a universal LNB (LocalOscillator 0).
struct BandChoice {
    u32 LocalOscillator; // 9750000 or 10600000
    u8 HighBand;         // 1 for 10600000
};

/// Picks the band whose intermediate frequency fits the tuner best; the
/// differences are formed in u32, so a frequency below an oscillator wraps
/// and counts as outside the tuner's range.
BandChoice band_choice(u32 downlink_frequency);

/// The 20-byte setting for lnb and transponder; padding bytes are zero.
TUNER_SETTING tuner_setting_for(const LNB_STRUCTURE &lnb, const TR_STRUCTURE &transponder);

/// Bit error rate mantissa * 10^-exponent for an error count of 1..8191
/// (count / 2^18); 0 gives 0 and 0.
struct ErrorRate {
    u8 mantissa;
    u8 exponent;
};
ErrorRate error_rate(u32 count);

/// Turns Error1/Error2 (raw count, high byte first) into mantissa and
/// exponent in place; 255 in either byte leaves both as they are.
void decode_error_rate(TUNER_RESULT &result);

/// The signal figures' 64 reply bytes (figures:: offsets) read field by field;
/// a figure whose presence bit is clear, and an unknown bit, are dropped.
SIGNAL_FIGURES decode_signal_figures(const u8 *reply);
