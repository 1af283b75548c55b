// The daemon's device in the tests: the fake adapter, present while the file
// $RONDEL_ADAPTER_FAKE_DIR/adapterN/frontendM exists, busy while .../busy
// does, locked on any tuning; every call is appended to $RONDEL_ADAPTER_FAKE_DIR/calls.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "daemon.h"
#include "fake_device.h"

namespace rondel::adapter {

std::unique_ptr<Device> make_device(unsigned adapter, unsigned frontend) {
    const char *dir_env = std::getenv("RONDEL_ADAPTER_FAKE_DIR");
    const std::string dir = dir_env ? dir_env : ".";
    const std::string base = dir + "/adapter" + std::to_string(adapter) + "/";
    const std::string node = base + "frontend" + std::to_string(frontend);
    auto exists = [](const std::string &path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0;
    };
    auto device = std::make_unique<FakeDevice>();
    device->presence = [node, exists] { return exists(node); };
    if (exists(base + "busy")) device->open_error = -EBUSY;
    device->status = fe_status_t(0x1F);
    device->strength = FakeDevice::stat(FE_SCALE_DECIBEL, -40000);
    device->pre_errors = FakeDevice::stat(FE_SCALE_COUNTER, 12);
    device->pre_total = FakeDevice::stat(FE_SCALE_COUNTER, 10000000);
    const std::string log = dir + "/calls";
    device->on_call = [log](const std::string &line) { std::ofstream(log, std::ios::app) << line << '\n'; };
    return device;
}

} // namespace rondel::adapter
