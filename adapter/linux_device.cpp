// The DVB ioctls, one call each; the bridge decides what they mean.
#include "linux_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace rondel::adapter {

// Carries each device operation to the kernel as a system call and hands a failure back as a
// negative errno. The frontend calls share frontend_ioctl, so open_frontend has to succeed before
// them. Section filters stand apart: each is its own open of the demux node, and its descriptor
// number is the handle that read_section, poll_descriptor and close_filter look up in filters_.
// That map owns the descriptors until close_filter or close_frontend drops them.
LinuxDevice::LinuxDevice(std::string root, unsigned adapter, unsigned frontend) {
    const std::string dir = root + "/adapter" + std::to_string(adapter) + "/";
    frontend_path_ = dir + "frontend" + std::to_string(frontend);
    demux_path_ = dir + "demux" + std::to_string(frontend);
}

int LinuxDevice::open_frontend() {
    // A repeated open keeps the descriptor already held and answers success.
    if (frontend_.valid()) return 0;
    unique_fd fd(::open(frontend_path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return -errno;
    frontend_ = std::move(fd);
    return 0;
}

void LinuxDevice::close_frontend() {
    // The section filters end with the frontend: a handle given out earlier now answers -EBADF
    // from read_section, unless a later filter gets the same number.
    filters_.clear();
    frontend_.reset();
}

template <class T>
int LinuxDevice::frontend_ioctl(unsigned long request, T argument) {
    if (!frontend_.valid()) return -ENODEV;
    for (;;) {
        // The argument is a plain value for voltage, tone and burst, and a pointer for the rest. A
        // call cut short by a signal is made again.
        if (::ioctl(frontend_.get(), request, argument) == 0) return 0;
        if (errno != EINTR) return -errno;
    }
}

int LinuxDevice::set_voltage(fe_sec_voltage_t voltage) {
    return frontend_ioctl(FE_SET_VOLTAGE, static_cast<unsigned long>(voltage));
}

int LinuxDevice::set_tone(fe_sec_tone_mode_t tone) {
    return frontend_ioctl(FE_SET_TONE, static_cast<unsigned long>(tone));
}

int LinuxDevice::send_diseqc(const dvb_diseqc_master_cmd &command) {
    // The ioctl takes a pointer to non-const, so it gets a copy and the caller's command stays
    // untouched.
    dvb_diseqc_master_cmd copy = command;
    return frontend_ioctl(FE_DISEQC_SEND_MASTER_CMD, &copy);
}

int LinuxDevice::send_burst(fe_sec_mini_cmd_t burst) {
    return frontend_ioctl(FE_DISEQC_SEND_BURST, static_cast<unsigned long>(burst));
}

int LinuxDevice::set_properties(std::vector<dtv_property> &properties) {
    dtv_properties list{static_cast<__u32>(properties.size()), properties.data()};
    return frontend_ioctl(FE_SET_PROPERTY, &list);
}

int LinuxDevice::get_properties(std::vector<dtv_property> &properties) {
    // The list only borrows the vector's storage, so the kernel's answers land directly in the
    // caller's elements.
    dtv_properties list{static_cast<__u32>(properties.size()), properties.data()};
    return frontend_ioctl(FE_GET_PROPERTY, &list);
}

int LinuxDevice::read_status(fe_status_t &status) { return frontend_ioctl(FE_READ_STATUS, &status); }

int LinuxDevice::read_signal_strength(std::uint16_t &strength) {
    return frontend_ioctl(FE_READ_SIGNAL_STRENGTH, &strength);
}

int LinuxDevice::read_snr(std::uint16_t &snr) { return frontend_ioctl(FE_READ_SNR, &snr); }

int LinuxDevice::read_ber(std::uint32_t &ber) { return frontend_ioctl(FE_READ_BER, &ber); }

int LinuxDevice::read_uncorrected_blocks(std::uint32_t &blocks) {
    return frontend_ioctl(FE_READ_UNCORRECTED_BLOCKS, &blocks);
}

int LinuxDevice::open_section_filter(std::uint16_t pid, std::uint8_t table_id) {
    unique_fd fd(::open(demux_path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return -errno;
    dmx_sct_filter_params params{};
    params.pid = pid;
    // Byte 0 is matched against the table id in all eight bits; the other mask bytes stay zero and
    // let any value through.
    params.filter.filter[0] = table_id;
    params.filter.mask[0] = 0xFF;
    // No DMX_CHECK_CRC: the decoder checks and counts bad sections itself.
    params.flags = DMX_IMMEDIATE_START;
    // The negative errno is worked out before fd's destructor closes the descriptor, so that close
    // cannot change the answer.
    if (::ioctl(fd.get(), DMX_SET_FILTER, &params) != 0) return -errno;
    const int handle = fd.get();
    filters_[handle] = std::move(fd);
    return handle;
}

long LinuxDevice::read_section(int handle, std::uint8_t *buffer, std::size_t size) {
    if (filters_.count(handle) == 0) return -EBADF;
    for (;;) {
        const ssize_t n = ::read(handle, buffer, size);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? -EAGAIN : -errno;
    }
}

int LinuxDevice::poll_descriptor(int handle) const { return filters_.count(handle) ? handle : -1; }

void LinuxDevice::close_filter(int handle) { filters_.erase(handle); }

} // namespace rondel::adapter
