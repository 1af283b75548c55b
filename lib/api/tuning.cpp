// The public tuning operations: the lock test that samples the tuner until its
// readings are usable, band choice, tuner and LNB information.
#include "api/tuning.h"

#include "api/varo.h"
#include "database/transponders.h"
#include "driver/brix.h"
#include "driver/tuning.h"
#include "sys/sleep.h"

int IsLockEnd = 0;
LNB_STRUCTURE Currentlnb{};
TR_STRUCTURE CurrentTransponder{};

namespace {

constexpr unsigned sample_interval_ms = 50;
constexpr int usable_samples_needed = 3;
// A card that never has a measurement ready must not hold the caller (and the
// daemon) forever: 100 not-ready samples, 5 s, end the test as not locked.
constexpr int not_ready_limit = 100;

constexpr int lock_locked = 1;
constexpr int lock_not_locked = 2;
constexpr int lock_error = 3;

bool measurement_ready(const TUNER_RESULT &s) { return !(s.Error1 == 255 && s.Error2 == 255); }

bool all_locked(const TUNER_RESULT &s) {
    return s.TunerLock != 0 && s.QpskLock != 0 && s.ViterbiLock != 0 && s.FrameLock != 0;
}

void clear_locks(TUNER_RESULT &s) { s.TunerLock = s.QpskLock = s.ViterbiLock = s.FrameLock = 0; }

// Samples every 50 ms until three usable readings; the last reading is returned.
TUNER_RESULT sample_status(int handle) {
    TUNER_RESULT sample{};
    int usable = 0;
    int not_ready = 0;
    for (;;) {
        Sleep(sample_interval_ms);
        if (!Brix_GetTuner(handle, &sample)) {
            clear_locks(sample);
            return sample;
        }
        if (!measurement_ready(sample)) {
            if (++not_ready >= not_ready_limit) {
                clear_locks(sample);
                return sample;
            }
            continue;
        }
        if (++usable >= usable_samples_needed) return sample;
    }
}

} // namespace

int Varo_TunerLockTest(LNB_STRUCTURE lnb, TR_STRUCTURE transponder) {
    int handle = varo_open(ovexnode, 0);
    if (handle < 0) return lock_error;
    IsLockEnd = 0;
    Currentlnb = lnb;
    CurrentTransponder = transponder;

    TUNER_SETTING setting = tuner_setting_for(lnb, transponder);
    if (!Brix_SetTuner(handle, &setting)) {
        IsLockEnd = 1;
        varo_close(handle);
        return lock_error;
    }
    TUNER_RESULT last = sample_status(handle);
    IsLockEnd = 1;
    varo_close(handle);
    return all_locked(last) ? lock_locked : lock_not_locked;
}

int Varo_GetBandChoice(LNB_STRUCTURE lnb, TR_STRUCTURE transponder, u32 *local_oscillator, LNB_HILOW *band) {
    const TUNER_SETTING setting = tuner_setting_for(lnb, transponder);
    if (local_oscillator != nullptr) *local_oscillator = setting.LocalOscillator;
    if (band != nullptr) *band = setting.HighBand != 0 ? LNB_HIGH : LNB_LOW;
    return 0;
}

int Varo_GetTunerInformation(P_TUNER_RESULT result) {
    return varo_call([&](int h) { return Brix_GetTuner(h, result); });
}

int Varo_SetDeliverySystem(DELIVERY_STRUCTURE delivery) {
    const bool sound = delivery.DeliverySystem <= DELIVERY_DVBS2 && delivery.Modulation <= MODULATION_32APSK &&
                       delivery.PlsMode <= PLS_GOLD && delivery.Reserved == 0 &&
                       (delivery.StreamId <= 255 || delivery.StreamId == VARO_NO_STREAM_ID) &&
                       delivery.PlsCode <= VARO_PLS_CODE_MAX;
    if (!sound) return 1;
    return varo_call([&](int h) { return Brix_SetDelivery(h, &delivery); });
}

int Varo_GetSignalFigures(P_SIGNAL_FIGURES figures) {
    if (!figures) return 1; // nowhere to copy to
    return varo_call([&](int h) { return Brix_GetSignalFigures(h, figures); });
}

int Varo_SetNewLNBInformation(LNB_STRUCTURE lnb) {
    lnbdata = lnb;
    return 0;
}

int Varo_GetSatelliteInformation(P_LNB_STRUCTURE lnb) {
    if (!lnb) return 1; // nowhere to copy to
    *lnb = lnbdata;
    return 0;
}
