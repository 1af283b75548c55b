// What the card-state record's entries are made from: forgetting and
// releasing what the card was told, the tuning the card was sent, the name
// of who set an item.
#include <algorithm>

#include "card_state.h"

namespace rondel::state {

void Record::clear_items() {
    release_all_pids();
    ip_address.reset();
    filter.reset();
    tuning.reset();
    program.reset();
    owner.reset();
}

void Record::restart(std::time_t now) {
    clear_items();
    data_pids_unknown = PidsUnknown{now};
    // A reading or lock history of before would read as this card's now.
    reading.reset();
    lock_history.reset();
}

void Record::release_all_pids() {
    data_pids.clear();
    data_pids_unknown.reset();
}

std::optional<DataPid> Record::release_pid(std::uint16_t pid) {
    const auto it = std::find_if(data_pids.begin(), data_pids.end(), [&](const DataPid &d) { return d.pid == pid; });
    if (it == data_pids.end()) return std::nullopt;
    DataPid released = *it;
    data_pids.erase(it);
    return released;
}

Tuning tuning_sent(const LNB_STRUCTURE &lnb, const TR_STRUCTURE &transponder) {
    Tuning t;
    t.frequency_khz = transponder.DownlinkFrequency;
    t.symbol_rate_ksps = transponder.SymbolRate;
    t.polarization = transponder.SignalType == SIGNAL_HORIZONTAL ? 'H' : 'V';
    u32 oscillator = 0;
    LNB_HILOW band = LNB_LOW;
    Varo_GetBandChoice(lnb, transponder, &oscillator, &band);
    t.local_oscillator_khz = oscillator;
    t.band = band == LNB_HIGH ? "high" : "low";
    return t;
}

std::string set_by(const std::string &program, pid_t pid) { return program + "[" + std::to_string(pid) + "]"; }

} // namespace rondel::state
