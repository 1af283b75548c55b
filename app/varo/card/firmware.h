// The card's firmware and board: varo firmware version, firmware upgrade, reset.
#pragma once

#include <string>

#include <varo/lib.h>

namespace cli {

int run_firmware_version(const std::string &path);
int run_firmware_upgrade(const std::string &path);
int run_reset();

/// The progress bar of an upgrade: "\rwriting firmware [###....] 10% 1/10 bytes".
std::string progress_bar(u32 done, u32 total);

} // namespace cli
