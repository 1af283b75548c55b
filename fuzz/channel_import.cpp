// Channel-format import: the input is a dvbv5 or zap channel file, read by
// libdvbv5 and added by `varo channels import` to a channel file that starts
// empty. The first byte picks the format (bit 0: zap) and the polarization
// given for entries that carry none (bits 1-2: none, H, V); the rest is the
// file. Properties: the import ends with success or with a failure that says
// why, never otherwise; a failure leaves no channel file; a success leaves
// one that loads back whole, whose transponders lie in the card's range and
// whose PIDs are 13-bit values. libdvbv5 reads in this process here, not in
// the child varo gives it (a fork per input would cost most of the time): a
// fault in it ends the run, and a reader that wrote past its message buffer
// ends the import with "libdvbv5 could not read it". For these formats the
// guard in front of the library must leave neither: each is a finding.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/common.h"
#include "files/channels.h"
#include "files/database.h"
#include "files/dvbv5.h"
#include "fuzz_support.h"

namespace {

MemoryFile *input;
std::string channel_file;

bool exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool pid_sound(unsigned pid) { return pid <= 0x1FFF; }

void check_loaded_file() {
    FUZZ_CHECK(cli::load_channels(channel_file, false));
    for (const cli::Transponder &t : cli::database()) {
        FUZZ_CHECK(t.record.DownlinkFrequency >= 10'000'000 && t.record.DownlinkFrequency <= 13'000'000);
        FUZZ_CHECK(t.record.SymbolRate >= 1000 && t.record.SymbolRate <= 30000);
        FUZZ_CHECK(t.programs.size() <= 99 && t.data.size() <= 99);
        for (const TVPROGRAM_STRUCTURE &p : t.programs) {
            FUZZ_CHECK(pid_sound(p.VideoPID) && pid_sound(p.PcrPID) && p.AudioPIDCount <= 6);
            for (unsigned a = 0; a < p.AudioPIDCount; ++a) FUZZ_CHECK(pid_sound(p.AudioPID[a]));
        }
        for (const DATAPROGRAM_STRUCTURE &d : t.data) FUZZ_CHECK(pid_sound(d.DataPID));
    }
}

} // namespace

// libdvbv5 1.22 loses the PID arrays of an entry it drops half read: its own
// leak, which the child varo reads in never showed.
extern "C" const char *__lsan_default_suppressions() { return "leak:libdvbv5.so\n"; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    silence_library_messages();
    cli::contain_dvbv5_reader = false;
    std::cout.setstate(std::ios::badbit); // the import's report is not under test
    // The channel file is written durably on every input: in memory where
    // there is a tmpfs, its flushes cost nothing.
    char in_memory[] = "/dev/shm/fuzz-channel-import-XXXXXX", on_disk[] = "/tmp/fuzz-channel-import-XXXXXX";
    const char *dir = mkdtemp(in_memory);
    if (dir == nullptr) dir = mkdtemp(on_disk);
    FUZZ_CHECK(dir != nullptr);
    channel_file = std::string(dir) + "/channels.bin";
    input = new MemoryFile("channel-import-input");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const char *format = (data[0] & 1) != 0 ? "zap" : "dvbv5";
    const char *polarizations[] = {"", "H", "V", ""};
    const std::string polarization = polarizations[(data[0] >> 1) & 3];
    input->set(data + 1, size - 1);
    ::unlink(channel_file.c_str());

    bool imported = false;
    try {
        imported = cli::run_channels_import(input->path(), channel_file, format, polarization) == cli::exit_ok;
    } catch (const cli::Failure &failure) {
        FUZZ_CHECK(!failure.message.empty() && failure.message.find('\n') == std::string::npos);
        FUZZ_CHECK(failure.status == cli::exit_failure || failure.status == cli::exit_data);
        // The file's own words may say anything: the finding is the message varo
        // gives for a failed reader, which opens with the file's name.
        FUZZ_CHECK(failure.message.rfind(std::string(input->path()) + ": libdvbv5 could not read it (", 0) ==
                   std::string::npos);
    }
    if (imported) check_loaded_file();
    else FUZZ_CHECK(!exists(channel_file));
    return 0;
}
