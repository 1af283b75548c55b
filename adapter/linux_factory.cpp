// The daemon's device: the kernel's adapter under /dev/dvb.
#include "daemon.h"
#include "linux_device.h"

namespace rondel::adapter {

std::unique_ptr<Device> make_device(unsigned adapter, unsigned frontend) {
    return std::make_unique<LinuxDevice>("/dev/dvb", adapter, frontend);
}

} // namespace rondel::adapter
