// libdvbv5 mapped on first use, and its reads of outside files run in a child
// that hands the entries back over a memfd, so an overrun cannot reach varo.
#include "files/dvbv5.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include <rondel/unique_fd.h>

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
        fail(exit_failure, std::string("cannot load ") + VARO_DVBV5_SONAME + ": " +
                               (reason ? reason : "unknown error") +
                               " (the channel formats and the LNB catalogue need libdvbv5)");
    }
    Dvbv5 functions{};
    resolve(library, "dvb_read_file_format", functions.read_file_format);
    resolve(library, "dvb_write_file_format", functions.write_file_format);
    resolve(library, "dvb_store_entry_prop", functions.store_entry_prop);
    resolve(library, "dvb_retrieve_entry_prop", functions.retrieve_entry_prop);
    resolve(library, "dvb_sat_get_lnb", functions.sat_get_lnb);
    resolve(library, "dvb_sat_search_lnb", functions.sat_search_lnb);
    resolve(library, "dvb_attr_names", functions.attr_names);
    resolve(library, "dvb_v5_name", functions.v5_names);
    return functions;
}

// ---- the entries a child's reader hands back ----------------------------------------
// In the machine's own byte order: they go from a child to its parent.

class Encoder {
  public:
    template <class T>
    void put(const T &value) {
        static_assert(std::is_trivially_copyable_v<T>);
        const std::size_t at = bytes_.size();
        bytes_.resize(at + sizeof value);
        std::memcpy(bytes_.data() + at, &value, sizeof value);
    }
    void put_text(const char *text) {
        put<std::uint8_t>(text != nullptr);
        if (text == nullptr) return;
        const std::size_t n = std::strlen(text);
        put(static_cast<std::uint32_t>(n));
        bytes_.append(text, n);
    }
    template <class T>
    void put_array(const T *items, unsigned n) {
        put<std::uint32_t>(n);
        for (unsigned i = 0; i < n; ++i) put(items[i]);
    }
    const std::string &bytes() const { return bytes_; }

  private:
    std::string bytes_;
};

// Reads what an Encoder wrote; every get says false past the end, so that a
// short or damaged record is refused, never read beyond.
class Decoder {
  public:
    explicit Decoder(const std::string &bytes) : bytes_(bytes) {}
    template <class T>
    bool get(T &value) {
        static_assert(std::is_trivially_copyable_v<T>);
        if (left() < sizeof value) return false;
        std::memcpy(&value, bytes_.data() + at_, sizeof value);
        at_ += sizeof value;
        return true;
    }
    // Allocated with malloc, as dvb_file_free frees it.
    bool get_text(char *&text) {
        std::uint8_t present = 0;
        std::uint32_t n = 0;
        if (!get(present) || present > 1) return false;
        if (present == 0) return true;
        if (!get(n) || n > left()) return false;
        text = static_cast<char *>(std::malloc(std::size_t(n) + 1));
        if (text == nullptr) fail(exit_failure, "out of memory");
        std::memcpy(text, bytes_.data() + at_, n);
        text[n] = '\0';
        at_ += n;
        return true;
    }
    template <class T, class Get>
    bool get_array(T *&items, unsigned &n, std::size_t bytes_each, Get get_one) {
        std::uint32_t count = 0;
        if (!get(count) || count > left() / bytes_each) return false;
        if (count == 0) return true;
        items = static_cast<T *>(std::calloc(count, sizeof(T)));
        if (items == nullptr) fail(exit_failure, "out of memory");
        n = count;
        for (std::uint32_t i = 0; i < count; ++i)
            if (!get_one(items[i])) return false;
        return true;
    }
    bool at_end() const { return at_ == bytes_.size(); }

  private:
    std::size_t left() const { return bytes_.size() - at_; }
    const std::string &bytes_;
    std::size_t at_ = 0;
};

std::string encode(const dvb_file &file) {
    Encoder out;
    std::uint32_t count = 0;
    for (const dvb_entry *e = file.first_entry; e; e = e->next) ++count;
    out.put(file.n_entries);
    out.put(count);
    for (const dvb_entry *e = file.first_entry; e; e = e->next) {
        const unsigned props = std::min(e->n_props, unsigned(DTV_MAX_COMMAND));
        out.put<std::uint32_t>(props);
        for (unsigned i = 0; i < props; ++i) {
            out.put<std::uint32_t>(e->props[i].cmd);
            out.put<std::uint32_t>(e->props[i].u.data);
        }
        out.put(e->service_id);
        out.put(e->network_id);
        out.put(e->transport_id);
        out.put(e->sat_number);
        out.put(e->freq_bpf);
        out.put(e->diseqc_wait);
        out.put_text(e->channel);
        out.put_text(e->vchannel);
        out.put_text(e->location);
        out.put_text(e->lnb);
        out.put_array(e->video_pid, e->video_pid_len);
        out.put_array(e->audio_pid, e->audio_pid_len);
        out.put<std::uint32_t>(e->other_el_pid_len);
        for (unsigned i = 0; i < e->other_el_pid_len; ++i) {
            out.put(e->other_el_pid[i].type);
            out.put(e->other_el_pid[i].pid);
        }
    }
    return out.bytes();
}

// The entries into file, each linked in as soon as it is allocated so that
// dvb_file_free reaches whatever a damaged record left half-built.
bool decode(const std::string &bytes, dvb_file &file) {
    Decoder in(bytes);
    std::uint32_t count = 0;
    if (!in.get(file.n_entries) || !in.get(count)) return false;
    dvb_entry **tail = &file.first_entry;
    for (std::uint32_t n = 0; n < count; ++n) {
        auto *e = static_cast<dvb_entry *>(std::calloc(1, sizeof(dvb_entry)));
        if (e == nullptr) fail(exit_failure, "out of memory");
        *tail = e;
        tail = &e->next;
        std::uint32_t props = 0;
        if (!in.get(props) || props > DTV_MAX_COMMAND) return false;
        for (std::uint32_t i = 0; i < props; ++i) {
            std::uint32_t cmd = 0, data = 0;
            if (!in.get(cmd) || !in.get(data)) return false;
            e->props[i].cmd = cmd;
            e->props[i].u.data = data;
        }
        e->n_props = props;
        const auto pid = [&in](std::uint16_t &p) { return in.get(p); };
        const auto element = [&in](dvb_elementary_pid &p) { return in.get(p.type) && in.get(p.pid); };
        if (!in.get(e->service_id) || !in.get(e->network_id) || !in.get(e->transport_id) || !in.get(e->sat_number) ||
            !in.get(e->freq_bpf) || !in.get(e->diseqc_wait) || !in.get_text(e->channel) || !in.get_text(e->vchannel) ||
            !in.get_text(e->location) || !in.get_text(e->lnb) ||
            !in.get_array(e->video_pid, e->video_pid_len, sizeof(std::uint16_t), pid) ||
            !in.get_array(e->audio_pid, e->audio_pid_len, sizeof(std::uint16_t), pid) ||
            !in.get_array(e->other_el_pid, e->other_el_pid_len, 3, element))
            return false;
    }
    return in.at_end();
}

// ---- the reader in a child ----------------------------------------------------------

// How the child ends when it did not die.
enum ChildStatus { child_read = 0, child_refused = 3, child_failed = 4 };

bool write_all(int fd, const std::string &bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

// The whole content of a file of our own (a memfd), from its start.
bool read_all(int fd, std::string &bytes) {
    char buffer[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        bytes.append(buffer, std::size_t(n));
        at += n;
    }
}

// libdvbv5 reads the file: whatever it prints goes to messages and what it
// read to entries.
int read_entries(const Dvbv5 &library, const std::string &path, std::uint32_t delsys, dvb_file_formats format,
                 int entries, int messages) {
    try {
        if (::dup2(messages, STDOUT_FILENO) < 0 || ::dup2(messages, STDERR_FILENO) < 0) return child_failed;
        const DvbFile file(library.read_file_format(path.c_str(), delsys, format));
        return !file ? child_refused : write_all(entries, encode(*file)) ? child_read : child_failed;
    } catch (...) {
        return child_failed;
    }
}

// The child's part. It ends with _exit, never returning into varo: nothing of
// the parent's is flushed or destroyed twice.
[[noreturn]] void read_in_child(const Dvbv5 &library, const std::string &path, std::uint32_t delsys,
                                dvb_file_formats format, int entries, int messages) {
    // A fault here is reported by the parent: no core file of it.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    const int status = read_entries(library, path, delsys, format, entries, messages);
    std::fflush(stdout);
    ::_exit(status);
}

// The same read in this process, standard output and error put back after it.
int read_here(const Dvbv5 &library, const std::string &path, std::uint32_t delsys, dvb_file_formats format, int entries,
              int messages) {
    const rondel::unique_fd out(::dup(STDOUT_FILENO)), err(::dup(STDERR_FILENO));
    if (!out || !err) return child_failed;
    const int status = read_entries(library, path, delsys, format, entries, messages);
    std::fflush(stdout);
    ::dup2(out.get(), STDOUT_FILENO);
    ::dup2(err.get(), STDERR_FILENO);
    return status;
}

std::string killed_by(int signal) {
    const char *name = sigabbrev_np(signal);
    return "its reader was killed by " + (name ? "SIG" + std::string(name) : "signal " + std::to_string(signal));
}

} // namespace

bool contain_dvbv5_reader = true;

const Dvbv5 &dvbv5() {
    static const Dvbv5 functions = load();
    return functions;
}

// Read from the end, where FILE is known: TEXT holds no line feed.
bool libdvbv5_overran(const std::string &said, const std::string &path) {
    constexpr std::size_t message_buffer = 80;
    constexpr std::string_view head = "ERROR ", where = " while parsing line ";
    const std::string tail = " of " + path + "\n";
    if (said.size() < tail.size() || said.compare(said.size() - tail.size(), tail.size(), tail) != 0) return false;
    std::string_view message(said.data(), said.size() - tail.size());
    message.remove_prefix(message.rfind('\n') + 1); // npos + 1: the whole of it
    while (!message.empty() && message.back() >= '0' && message.back() <= '9') message.remove_suffix(1);
    if (message.substr(0, head.size()) != head || message.size() < head.size() + where.size() ||
        message.substr(message.size() - where.size()) != where)
        return false;
    return message.size() - head.size() - where.size() >= message_buffer;
}

// libdvbv5 1.22 has ended the process on some inputs (a message built in a
// fixed buffer on its stack): whatever fault is left in it ends a child, and
// varo says so, its files untouched and no lock of its own held.
DvbFile read_dvb_file(const std::string &path, const std::string &shown, std::uint32_t delsys, dvb_file_formats format,
                      const std::string &consequence) {
    const Dvbv5 &library = dvbv5(); // loaded here: a library missing is the parent's failure
    const rondel::unique_fd entries(memfd_create("varo-dvbv5-entries", MFD_CLOEXEC));
    const rondel::unique_fd messages(memfd_create("varo-dvbv5-messages", MFD_CLOEXEC));
    if (!entries || !messages) fail(exit_failure, "cannot read " + shown + ": " + std::strerror(errno));
    std::fflush(nullptr); // the child must not inherit output still buffered
    int status = 0;
    if (!contain_dvbv5_reader) {
        status = W_EXITCODE(read_here(library, path, delsys, format, entries.get(), messages.get()), 0);
    } else {
        const pid_t child = ::fork();
        if (child < 0) fail(exit_failure, "cannot read " + shown + ": " + std::strerror(errno));
        if (child == 0) read_in_child(library, path, delsys, format, entries.get(), messages.get());
        while (::waitpid(child, &status, 0) < 0)
            if (errno != EINTR) fail(exit_failure, "cannot read " + shown + ": " + std::strerror(errno));
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::string why =
        WIFSIGNALED(status) ? killed_by(WTERMSIG(status)) : "its reader ended with status " + std::to_string(code);
    if (code == child_read || code == child_refused) {
        std::string said;
        read_all(messages.get(), said);
        if (code == child_refused && libdvbv5_overran(said, path)) {
            why = "its reader wrote past its message buffer";
        } else {
            // What libdvbv5 printed, as it printed it. What a failing reader
            // printed is left out: the one line below says what happened.
            write_all(STDERR_FILENO, said);
            if (code == child_refused) return nullptr;
            DvbFile file(static_cast<dvb_file *>(std::calloc(1, sizeof(dvb_file))));
            if (!file) fail(exit_failure, "out of memory");
            std::string bytes;
            if (read_all(entries.get(), bytes) && decode(bytes, *file)) return file;
            why = "its reader's entries came back damaged";
        }
    }
    fail(exit_data, shown + ": libdvbv5 could not read it (" + why + "); " + consequence);
}

} // namespace cli
