// The rows of the daemon's status report, byte for byte as they always were.
#include "report.h"

#include <cstdio>

#include <rondel/addresses.h>

#include "config.h"

namespace {

// Only the value 1 reads "Ok". This is stricter than daemon_locked, which accepts any bit common
// to all four bytes: four bytes of 3 count as locked there, yet each prints "Bad" here.
const char *ok_or_bad(u8 lock) { return lock == 1 ? "Ok" : "Bad"; }

} // namespace

void print_versions(const VERSION_NUM &firmware, const VERSION_NUM &driver) {
    // The low part is padded to two digits, so high 2 with low 5 prints 2.05 and can't be mistaken
    // for 2.50.
    std::printf("Lumeotek Firmware Version : %d.%02d\n", firmware.HighVersion, firmware.LowVersion);
    std::printf("Lumeotek Driver Version :   %d.%02d\n", driver.HighVersion, driver.LowVersion);
}

void print_settings(const Settings &settings) {
    // Dividing as double keeps the three decimals: a setting of 12515 prints 12.515Ghz.
    std::printf("Requested Frequency :       %.3fGhz\n", static_cast<double>(settings.frequency) / 1000);
    std::printf("Requested Symbol Rate :     %.3fMSym/s\n", static_cast<double>(settings.symbolrate) / 1000);
    std::printf("Local Oscillator :          %.3fGhz\n", static_cast<double>(settings.localoscillator) / 1000);
    // Only 1 reads "Horizontal"; any other value falls to "Vertical".
    std::printf("Alignment :                 %s\n", settings.alignment == 1 ? "Horizontal" : "Vertical");
    std::printf("LNB Mode :                  %s\n", settings.lnbmode == 0 ? "High" : "Low");
    // As with the LNB mode above, 0 selects the first word: 0 means the power is on.
    std::printf("LNB Power :                 %s\n", settings.lnbpower == 0 ? "On" : "Off");
    // Character 64 comes just before 'A' in ASCII, so 1 prints SATA and 2 prints SATB; 0 needs its
    // own text.
    if (settings.toneburst == 0) std::printf("Tone Burst :                Off\n");
    else std::printf("Tone Burst :                SAT%c\n", 64 + settings.toneburst);
    if (settings.diseqcport == 0) std::printf("Diseqc Port :               Off\n");
    else std::printf("Diseqc Port :               %d\n", settings.diseqcport);
}

void print_tuner(const TUNER_RESULT &tuner) {
    std::printf("Tuner Lock :                %s\n", ok_or_bad(tuner.TunerLock));
    std::printf("QPSK Lock :                 %s\n", ok_or_bad(tuner.QpskLock));
    std::printf("Viterbi Lock :              %s\n", ok_or_bad(tuner.ViterbiLock));
    std::printf("Frame Lock :                %s\n", ok_or_bad(tuner.FrameLock));
    // The rate is stored as its numerator alone: 3 prints 3/4.
    std::printf("FEC Rate :                  %d/%d\n", tuner.FECRate, tuner.FECRate + 1);
    std::printf("AGC Value :                 %d\n", tuner.AGCValue);
    std::printf("Error 1 :                   %d\n", tuner.Error1);
    std::printf("Error 2 :                   %d\n", tuner.Error2);
}

void print_network(const MAC_ADDRESS &mac, const Settings &settings) {
    // The string mac_text returns lives until the end of this whole statement, so its c_str()
    // stays valid while printf reads it.
    std::printf("MAC Address :               %s\n",
                rondel::mac_text({mac.Macaddress1, mac.Macaddress2, mac.Macaddress3, mac.Macaddress4, mac.Macaddress5,
                                  mac.Macaddress6})
                    .c_str());
    // These are the configured values that set_network sent, not an address read back from the
    // card.
    std::printf("IP Address :                %d.%d.%d.%d\n", settings.ipaddr[0], settings.ipaddr[1], settings.ipaddr[2],
                settings.ipaddr[3]);
    std::printf("Filtering :                 %s\n", settings.macfilter != 0 ? "MAC Address" : "IP Address");
}

// register_pids prints this row before it asks for the registration, so a PID that fails still
// shows as the last row.
void print_data_pid(int pid, int mode) {
    std::printf("Data PID :                  %04X %s\n", static_cast<unsigned>(pid), encapsulation_name(mode));
}
