// The seam between the bridge and a DVB adapter: the frontend and demux
// operations the bridge needs, each answering 0 (or a count) or -errno as the
// kernel would. The real one (LinuxDevice) makes the ioctls of
// <linux/dvb/frontend.h> and <linux/dvb/dmx.h> on /dev/dvb/adapterN; the
// tests' fake records every call and plays back what the frontend says.
#pragma once

#include <linux/dvb/dmx.h>
#include <linux/dvb/frontend.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rondel::adapter {

class Device {
  public:
    virtual ~Device() = default;

    /// Opens the frontend (read-write) and keeps it; 0 or -errno (-EBUSY when
    /// another program holds it, -ENODEV/-ENOENT when the adapter is gone).
    virtual int open_frontend() = 0;
    virtual void close_frontend() = 0;

    virtual int set_voltage(fe_sec_voltage_t voltage) = 0;
    virtual int set_tone(fe_sec_tone_mode_t tone) = 0;
    virtual int send_diseqc(const dvb_diseqc_master_cmd &command) = 0;
    virtual int send_burst(fe_sec_mini_cmd_t burst) = 0;
    /// FE_SET_PROPERTY with these properties, in order.
    virtual int set_properties(std::vector<dtv_property> &properties) = 0;
    /// FE_GET_PROPERTY: fills the properties' values in place.
    virtual int get_properties(std::vector<dtv_property> &properties) = 0;
    virtual int read_status(fe_status_t &status) = 0;
    // The statistics of the DVB API version 3, for drivers without DVBv5 ones.
    virtual int read_signal_strength(std::uint16_t &strength) = 0;
    virtual int read_snr(std::uint16_t &snr) = 0;
    virtual int read_ber(std::uint32_t &ber) = 0;
    virtual int read_uncorrected_blocks(std::uint32_t &blocks) = 0;

    /// A section filter on pid for table_id, started at once: a handle >= 0,
    /// or -errno.
    virtual int open_section_filter(std::uint16_t pid, std::uint8_t table_id) = 0;
    /// One section from the filter into buffer: its length, -EAGAIN when none
    /// is waiting, or -errno.
    virtual long read_section(int handle, std::uint8_t *buffer, std::size_t size) = 0;
    /// A descriptor that polls readable when the filter has a section; -1 when
    /// the device has none to offer (the caller then reads on its own beat).
    virtual int poll_descriptor(int handle) const = 0;
    virtual void close_filter(int handle) = 0;
};

} // namespace rondel::adapter
