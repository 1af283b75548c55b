// The card's payload records decoded from and written back to the driver's bytes.
#include "rondel/card_payloads.h"

#include <algorithm>

#include <rondel/byte_order.h>

namespace rondel {

TunerSetting TunerSetting::decode(const std::uint8_t *b) {
    TunerSetting s;
    s.local_oscillator = get_le32(b + at_local_oscillator);
    s.downlink_frequency = get_le32(b + at_downlink_frequency);
    s.symbol_rate = get_le32(b + at_symbol_rate);
    s.polarization = b[at_polarization];
    s.band = b[at_band];
    s.power = b[at_power];
    s.tone = b[at_tone];
    s.diseqc_port = b[at_diseqc_port];
    std::copy_n(b + at_padding, s.padding.size(), s.padding.begin());
    return s;
}

std::array<std::uint8_t, TunerSetting::size> TunerSetting::bytes() const {
    std::array<std::uint8_t, size> b{};
    put_le32(&b[at_local_oscillator], local_oscillator);
    put_le32(&b[at_downlink_frequency], downlink_frequency);
    put_le32(&b[at_symbol_rate], symbol_rate);
    b[at_polarization] = polarization;
    b[at_band] = band;
    b[at_power] = power;
    b[at_tone] = tone;
    b[at_diseqc_port] = diseqc_port;
    std::copy(padding.begin(), padding.end(), &b[at_padding]);
    return b;
}

NetworkPid NetworkPid::decode(const std::uint8_t *b) {
    return {get_le16(b + at_pid), get_le16(b + at_encapsulation), get_le16(b + at_transport_id),
            get_le16(b + at_program_number), get_le16(b + at_pmt_pid)};
}

std::array<std::uint8_t, NetworkPid::size> NetworkPid::bytes() const {
    std::array<std::uint8_t, size> b{};
    put_le16(&b[at_pid], pid);
    put_le16(&b[at_encapsulation], encapsulation);
    put_le16(&b[at_transport_id], transport_id);
    put_le16(&b[at_program_number], program_number);
    put_le16(&b[at_pmt_pid], pmt_pid);
    return b;
}

ProgramSelection ProgramSelection::decode(const std::uint8_t *b) {
    return {get_le16(b + at_video_pid),    get_le16(b + at_audio_pid),      get_le16(b + at_pcr_pid),
            get_le16(b + at_transport_id), get_le16(b + at_program_number), get_le16(b + at_pmt_pid)};
}

std::array<std::uint8_t, ProgramSelection::size> ProgramSelection::bytes() const {
    std::array<std::uint8_t, size> b{};
    put_le16(&b[at_video_pid], video_pid);
    put_le16(&b[at_audio_pid], audio_pid);
    put_le16(&b[at_pcr_pid], pcr_pid);
    put_le16(&b[at_transport_id], transport_id);
    put_le16(&b[at_program_number], program_number);
    put_le16(&b[at_pmt_pid], pmt_pid);
    return b;
}

} // namespace rondel
