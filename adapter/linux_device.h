// The DVB adapter as the kernel offers it: /dev/dvb/adapterN/frontendM and
// demuxM, reached only by open, ioctl, read, poll and close.
#pragma once

#include <map>
#include <string>

#include <rondel/unique_fd.h>

#include "device.h"

namespace rondel::adapter {

class LinuxDevice : public Device {
  public:
    /// root: the directory holding adapterN (normally /dev/dvb).
    LinuxDevice(std::string root, unsigned adapter, unsigned frontend);

    int open_frontend() override;
    void close_frontend() override;
    int set_voltage(fe_sec_voltage_t voltage) override;
    int set_tone(fe_sec_tone_mode_t tone) override;
    int send_diseqc(const dvb_diseqc_master_cmd &command) override;
    int send_burst(fe_sec_mini_cmd_t burst) override;
    int set_properties(std::vector<dtv_property> &properties) override;
    int get_properties(std::vector<dtv_property> &properties) override;
    int read_status(fe_status_t &status) override;
    int read_signal_strength(std::uint16_t &strength) override;
    int read_snr(std::uint16_t &snr) override;
    int read_ber(std::uint32_t &ber) override;
    int read_uncorrected_blocks(std::uint32_t &blocks) override;
    int open_section_filter(std::uint16_t pid, std::uint8_t table_id) override;
    long read_section(int handle, std::uint8_t *buffer, std::size_t size) override;
    int poll_descriptor(int handle) const override;
    void close_filter(int handle) override;

    const std::string &frontend_path() const { return frontend_path_; }

  private:
    /// One ioctl on the frontend: 0 or -errno (-ENODEV when it is not open).
    template <class T>
    int frontend_ioctl(unsigned long request, T argument);

    std::string frontend_path_;
    std::string demux_path_;
    unique_fd frontend_;
    std::map<int, unique_fd> filters_; // by their descriptor number
};

} // namespace rondel::adapter
