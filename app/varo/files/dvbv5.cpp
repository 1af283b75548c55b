#include "files/dvbv5.h"

#include <dlfcn.h>

#include <string>

#include "core/common.h"

namespace cli {

namespace {

template <class Function>
void resolve(void *library, const char *name, Function &function) {
    void *symbol = dlsym(library, name);
    if (!symbol) fail(exit_failure, std::string(VARO_DVBV5_SONAME) + " has no " + name);
    function = reinterpret_cast<Function>(symbol);
}

Dvbv5 load() {
    // Kept for the life of the process: the functions are called until exit.
    void *library = dlopen(VARO_DVBV5_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char *reason = dlerror();
        fail(exit_failure, std::string("cannot load ") + VARO_DVBV5_SONAME + ": " + (reason ? reason : "unknown error") +
                     " (the channel formats and the LNB catalogue need libdvbv5)");
    }
    Dvbv5 functions{};
    resolve(library, "dvb_read_file_format", functions.read_file_format);
    resolve(library, "dvb_write_file_format", functions.write_file_format);
    resolve(library, "dvb_store_entry_prop", functions.store_entry_prop);
    resolve(library, "dvb_retrieve_entry_prop", functions.retrieve_entry_prop);
    resolve(library, "dvb_sat_get_lnb", functions.sat_get_lnb);
    resolve(library, "dvb_sat_search_lnb", functions.sat_search_lnb);
    return functions;
}

} // namespace

const Dvbv5 &dvbv5() {
    static const Dvbv5 functions = load();
    return functions;
}

} // namespace cli
