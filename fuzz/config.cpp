// Rondel.ini: the input is the file's text, read by load_config. Properties: a
// file either gives exactly one fault whose message names the file (and its
// line, when it has one), or settings that are all within their ranges; the
// reader leaves no descriptor open either way. The file lives in memory:
// Rondel.ini in a scratch directory is a link to the memory file.
#include "config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"

namespace {

MemoryFile *input;
std::string directory;

void remove_directory() {
    unlink((directory + "/Rondel.ini").c_str());
    rmdir(directory.c_str());
}

bool settings_in_range(const Settings &s) {
    bool ok = s.frequency >= 10000 && s.frequency <= 13000 && s.symbolrate >= 1000 && s.symbolrate <= 30000 &&
              s.localoscillator >= 10750 && s.localoscillator <= 11500 && (s.alignment == 0 || s.alignment == 1) &&
              (s.lnbmode == 0 || s.lnbmode == 1) && (s.lnbpower == 0 || s.lnbpower == 1) && s.toneburst >= 0 &&
              s.toneburst <= 2 && s.diseqcport >= 0 && s.diseqcport <= 16 && s.pid_count >= 1 &&
              s.pid_count <= max_data_pids && (s.macfilter == 0 || s.macfilter == 1);
    for (int i = 0; ok && i < s.pid_count; ++i) ok = s.datamode[i] >= 1 && s.datamode[i] <= 5;
    for (int i = 0; ok && i < 4; ++i) ok = s.ipaddr[i] >= 0 && s.ipaddr[i] <= 255;
    return ok;
}

int next_free_descriptor() {
    const int fd = dup(0);
    close(fd);
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    input = new MemoryFile("rondel-ini");
    char pattern[] = "/tmp/rondel-fuzz-config-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern) != nullptr);
    directory = pattern;
    FUZZ_CHECK(symlink(input->path(), (directory + "/Rondel.ini").c_str()) == 0);
    std::atexit(remove_directory);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    input->set(data, size);
    Settings start;
    std::strcpy(start.program_path, directory.c_str());
    const int free_before = next_free_descriptor();
    const ConfigResult result = load_config(start);
    if (result.ok()) {
        FUZZ_CHECK(settings_in_range(result.settings));
    } else {
        const std::string file = directory + "/Rondel.ini";
        FUZZ_CHECK(result.error->file == file);
        FUZZ_CHECK(result.error->message.find(file) != std::string::npos);
        FUZZ_CHECK(result.error->line >= 0);
        if (result.error->line > 0)
            FUZZ_CHECK(result.error->message.find(" line " + std::to_string(result.error->line)) != std::string::npos);
    }
    FUZZ_CHECK(next_free_descriptor() == free_before);
    return 0;
}
