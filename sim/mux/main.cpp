// ovexsim-mux: IP datagrams into a transport stream the simulated card plays,
// as datagram sections (multiprotocol encapsulation) on one PID. Input is a
// pcap capture, or UDP datagrams received on a local port (each sent on as
// an IPv4/UDP datagram to the address given).
//
// Exit status: 0 done, 64 bad usage, 65 capture in a form not read,
// 66 input not opened, 73 output not created, 74 read or write failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <pcap/pcap.h>

#include <rondel/addresses.h>
#include <rondel/replace_file.h>
#include <rondel/unique_fd.h>

#include "data/ip.h"
#include "data/mpe.h"
#include "mux/packetiser.h"

namespace {

using sim::data::Ipv4;
using sim::data::Mac;

// Reads IP datagrams from a capture or a UDP socket and writes them out as transport stream
// packets. main checks the options, opens the Output and hands a Muxer to from_pcap or from_udp.
// Both feed Muxer::add, which wraps a datagram in a section and passes it to the packetiser, whose
// callback writes finished packets to the Output. Write errors are remembered in the Output
// instead of being passed back up that path. The result is put in place by commit, which has to
// follow the packetiser's last flush.
enum Exit { ok = 0, usage = 64, data_error = 65, no_input = 66, cant_create = 73, io_error = 74 };

volatile std::sig_atomic_t stop_requested = 0;
// Does no more than set a flag, which is what a signal handler may do at any moment; from_udp
// tests it between datagrams.
void on_signal(int) { stop_requested = 1; }

// Zero and empty values stand for an option not given: udp_port 0 means no UDP input, an empty mac
// leaves the choice to Muxer::mac_for, and count 0 sets no limit.
struct Options {
    unsigned pid = 0;
    std::string mac;
    bool llc_snap = false;
    bool aligned = false;
    std::string output;
    std::string pcap;
    unsigned udp_port = 0;
    std::string listen = "127.0.0.1";
    std::string to;
    std::string from = "192.0.2.1";
    unsigned count = 0;
};

// The output: a new file beside the target renamed into place when all went
// well (its mode a new file's, as the target would get), or stdout.
class Output {
  public:
    bool open(const std::string &path) {
        if (path == "-") {
            file_ = stdout;
            return true;
        }
        replacement_.emplace(path, rondel::FileMode::fresh());
        if (const rondel::ReplaceFailure &failed = replacement_->failure()) {
            // main builds its message from errno, so the replacement's own error is copied there
            // to match what a failing fopen leaves.
            errno = failed.error;
            return false;
        }
        file_ = std::fopen(replacement_->path().c_str(), "wb");
        return file_ != nullptr;
    }
    // A failure sticks: once failed_ is set, later calls return false even if their own write
    // succeeds. The Muxer's callback ignores the result and relies on failed() and commit() to
    // bring it up.
    bool write(const std::uint8_t *packet) {
        if (std::fwrite(packet, 1, sim::data::packet_size, file_) != sim::data::packet_size) failed_ = true;
        return !failed_;
    }
    void flush() {
        if (std::fflush(file_) != 0) failed_ = true;
    }
    /// Closes and renames; false (and nothing left behind) on any failure.
    bool commit() {
        if (file_ == stdout) {
            flush();
            return !failed_;
        }
        // fclose writes out what is still buffered and can fail, so its result counts, and it runs
        // before the rename so that the target does not appear with its tail missing. Clearing
        // file_ keeps the destructor from closing it a second time.
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        // On any failure the replacement removes its file.
        return !failed_ && closed && !replacement_->commit(rondel::Durability::buffered);
    }
    // Covers the early returns in main that do not reach commit; stdout was not opened here and is
    // left open.
    ~Output() {
        if (file_ && file_ != stdout) std::fclose(file_);
    }
    bool failed() const { return failed_; }

  private:
    std::optional<rondel::ReplacementFile> replacement_;
    std::FILE *file_ = nullptr;
    bool failed_ = false;
};

// The packetiser's callback holds this object's address, so a Muxer must stay where it was built:
// a copy's packets would be counted and written through the first one. It also refers to the
// Output, which has to outlive it.
struct Muxer {
    Output &out;
    sim::data::Packetiser packetiser;
    std::optional<Mac> mac;
    bool llc_snap;
    unsigned long datagrams = 0, skipped = 0, packets = 0;

    Muxer(Output &o, const Options &options, std::optional<Mac> m)
        : out(o), packetiser(static_cast<std::uint16_t>(options.pid), !options.aligned,
                             [this](const std::uint8_t *p) {
                                 // Counted before writing, so packets is the number produced,
                                 // including one whose write failed.
                                 ++packets;
                                 out.write(p);
                             }),
          mac(m), llc_snap(options.llc_snap) {}

    // The MAC address a datagram goes to: the one given, else the frame's own
    // (Ethernet captures), else the group address of a multicast destination,
    // else broadcast.
    Mac mac_for(const std::uint8_t *ip, std::size_t length, const Mac *frame_mac) const {
        if (mac) return *mac;
        if (frame_mac) return *frame_mac;
        if ((ip[0] >> 4) == 4 && length >= 20 && (ip[16] & 0xF0) == 0xE0)
            return sim::data::multicast_mac({ip[16], ip[17], ip[18], ip[19]});
        // The IPv6 destination starts at byte 24, and 0xFF there marks multicast. The MAC address
        // is 33:33 and the last four address bytes, so ff02::1 goes to 33:33:00:00:00:01.
        if ((ip[0] >> 4) == 6 && length >= 40 && ip[24] == 0xFF) return {0x33, 0x33, ip[36], ip[37], ip[38], ip[39]};
        return {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    }

    void add(const std::uint8_t *ip, std::size_t length, const Mac *frame_mac = nullptr) {
        const unsigned version = length > 0 ? ip[0] >> 4 : 0;
        // 20 bytes is the shortest IPv4 header. The test also lets mac_for read the first byte
        // without a check of its own. What fails here is counted, not treated as an error, so one
        // odd frame does not end the run.
        if (length < 20 || (version != 4 && version != 6)) {
            ++skipped;
            return;
        }
        const auto section =
            sim::data::encode_datagram_section(ip, length, mac_for(ip, length, frame_mac), llc_snap,
                                               version == 6 ? sim::data::ethertype_ipv6 : sim::data::ethertype_ipv4);
        if (section.empty()) { // larger than a section holds
            ++skipped;
            return;
        }
        ++datagrams;
        packetiser.add(section);
    }
};

// The IP datagram in one captured frame, by link type; nullptr when there is none.
const std::uint8_t *ip_in_frame(int link, const std::uint8_t *frame, std::size_t length, std::size_t &ip_length,
                                Mac &frame_mac, bool &has_mac) {
    std::size_t offset = 0;
    has_mac = false;
    switch (link) {
    case DLT_EN10MB: {
        if (length < 14) return nullptr;
        // An Ethernet frame begins with its destination address, which mac_for uses when no
        // address was given on the command line.
        std::memcpy(frame_mac.data(), frame, 6);
        has_mac = true;
        std::uint16_t type = static_cast<std::uint16_t>(frame[12] << 8 | frame[13]);
        offset = 14;
        // A tag takes four bytes and its last two hold the next type. With one tag the real type
        // is read from bytes 16 and 17 and the datagram starts at 18; stacked tags go round again.
        // If the frame ends inside a tag, type is still a tag's value and the check below turns
        // the frame away.
        while ((type == 0x8100 || type == 0x88A8) && length >= offset + 4) { // VLAN tags
            type = static_cast<std::uint16_t>(frame[offset + 2] << 8 | frame[offset + 3]);
            offset += 4;
        }
        if (type != 0x0800 && type != 0x86DD) return nullptr;
        break;
    }
    case DLT_LINUX_SLL:
        if (length < 16) return nullptr;
        // The cooked header is 16 bytes long. Its protocol field is not looked at; the version
        // check in Muxer::add sorts out what is not IP.
        offset = 16;
        break;
    case DLT_NULL:
    // A four-byte address family comes before the datagram. The length test after the switch
    // covers frames too short for it.
    case DLT_LOOP: offset = 4; break;
    case DLT_RAW:
#ifdef DLT_IPV4
    case DLT_IPV4:
    case DLT_IPV6:
#endif
        break;
    default: return nullptr;
    }
    // Keeps the subtraction below from wrapping round, and treats a frame with nothing after its
    // header as having no datagram.
    if (length <= offset) return nullptr;
    ip_length = length - offset;
    return frame + offset;
}

int from_pcap(const Options &options, Muxer &muxer, const char *program) {
    char error[PCAP_ERRBUF_SIZE] = "";
    pcap_t *pcap = pcap_open_offline(options.pcap.c_str(), error);
    if (!pcap) {
        std::fprintf(stderr, "%s: cannot read capture %s: %s\n", program, options.pcap.c_str(), error);
        return no_input;
    }
    // Closes the capture on whichever return is taken.
    struct Closer {
        pcap_t *p;
        ~Closer() { pcap_close(p); }
    } closer{pcap};
    const int link = pcap_datalink(pcap);
    // Tested once up front, so that an unsuitable capture ends with its own exit status instead of
    // a run in which the frames are all skipped. The list must match the cases in ip_in_frame: a
    // type missing here is refused, and one missing there has its frames skipped.
    switch (link) {
    case DLT_EN10MB:
    case DLT_LINUX_SLL:
    case DLT_NULL:
    case DLT_LOOP:
    case DLT_RAW:
#ifdef DLT_IPV4
    case DLT_IPV4:
    case DLT_IPV6:
#endif
        break;
    default:
        std::fprintf(stderr, "%s: capture %s has link type %s, not one carrying IP datagrams\n", program,
                     options.pcap.c_str(), pcap_datalink_val_to_name(link) ? pcap_datalink_val_to_name(link) : "?");
        return data_error;
    }
    pcap_pkthdr *header = nullptr;
    const u_char *frame = nullptr;
    int result;
    while ((result = pcap_next_ex(pcap, &header, &frame)) == 1) {
        // A datagram with its end missing cannot be rebuilt, so the frame is counted as skipped.
        if (header->caplen < header->len) { // cut short when captured
            ++muxer.skipped;
            continue;
        }
        std::size_t length = 0;
        Mac frame_mac{};
        bool has_mac = false;
        const std::uint8_t *ip = ip_in_frame(link, frame, header->caplen, length, frame_mac, has_mac);
        if (!ip) {
            ++muxer.skipped;
            continue;
        }
        muxer.add(ip, length, has_mac ? &frame_mac : nullptr);
    }
    // The loop also ends at the end of the file, where pcap_next_ex returns a different negative
    // value; that is the normal way out.
    if (result == PCAP_ERROR) {
        std::fprintf(stderr, "%s: cannot read capture %s: %s\n", program, options.pcap.c_str(), pcap_geterr(pcap));
        return io_error;
    }
    return ok;
}

bool parse_endpoint(const std::string &text, Ipv4 &address, std::uint16_t &port) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    char *end = nullptr;
    const unsigned long value = std::strtoul(text.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || value == 0 || value > 65535 || colon + 1 == text.size()) return false;
    // Set before the address is parsed, so port may have changed even when the result is false;
    // callers should use neither value then.
    port = static_cast<std::uint16_t>(value);
    const auto parsed = rondel::parse_ipv4(text.substr(0, colon));
    if (parsed) address = *parsed;
    return parsed.has_value();
}

int from_udp(const Options &options, Muxer &muxer, Output &out, const char *program) {
    Ipv4 to{};
    std::uint16_t to_port = 0;
    if (!parse_endpoint(options.to, to, to_port)) {
        std::fprintf(stderr, "%s: --to needs ADDRESS:PORT, not \"%s\"\n", program, options.to.c_str());
        return usage;
    }
    const auto from = rondel::parse_ipv4(options.from), listen = rondel::parse_ipv4(options.listen);
    if (!from || !listen) {
        std::fprintf(stderr, "%s: --from and --listen need an IPv4 address\n", program);
        return usage;
    }
    const rondel::unique_fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int fd = udp.get();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(options.udp_port));
    // The parsed octets are already in network order, so they are copied as they are, while the
    // port needs htons.
    std::memcpy(&address.sin_addr, listen->data(), 4);
    // A failed socket call is caught here as well: the bind is then not tried, and errno still
    // tells why the socket could not be made.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "%s: cannot listen on %s:%u: %s\n", program, options.listen.c_str(), options.udp_port,
                     std::strerror(errno));
        return no_input;
    }
    std::fprintf(stderr, "%s: listening on %s:%u\n", program, options.listen.c_str(), options.udp_port);
    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so recv does not cut a datagram
    // short.
    std::vector<std::uint8_t> buffer(65536);
    std::uint16_t identification = 0;
    // The limit is on datagrams sent on, not received: one that Muxer::add skips does not use up
    // the count.
    while (!stop_requested && (options.count == 0 || muxer.datagrams < options.count)) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            // A signal wakes recv with this error; going round again lets the loop condition see
            // stop_requested and end normally, so the output is still committed.
            if (errno == EINTR) continue;
            std::fprintf(stderr, "%s: cannot receive: %s\n", program, std::strerror(errno));
            return io_error;
        }
        // The payload alone arrives from the socket, so IP and UDP headers are built around it
        // again. The identification goes up by one per datagram received and wraps to 0 after
        // 65535.
        const auto datagram =
            sim::data::udp_datagram(*from, static_cast<std::uint16_t>(options.udp_port), to, to_port,
                                    std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n), identification++);
        muxer.add(datagram.data(), datagram.size());
        muxer.packetiser.flush(); // each datagram goes out at once
        out.flush();
        // Leaves with ok on purpose: the failure is remembered in out, and commit in main turns it
        // into the exit status for a failed write.
        if (out.failed()) break;
    }
    return ok;
}

// The command line: where the datagrams come from and how they are sent on.
void add_options(CLI::App &app, Options &options) {
    // The PID field has 13 bits, and its top value, 8191, is kept for null packets, so the range
    // stops one below.
    app.add_option("--pid", options.pid, "PID of the data stream (0 to 8190)")
        ->required()
        ->check(CLI::Range(0u, 8190u));
    app.add_option("--mac", options.mac,
                   "MAC address in every section (default: the frame's destination, a multicast "
                   "group's address, else ff:ff:ff:ff:ff:ff)");
    app.set_version_flag("--version", "ovexsim-mux " OVEXSIM_VERSION);
    app.add_flag("--llc-snap", options.llc_snap, "precede each datagram with an LLC/SNAP header");
    app.add_flag("--aligned", options.aligned, "begin each section in a packet of its own");
    app.add_option("-o,--output", options.output, "transport stream file to write, - for standard output")->required();
    auto *pcap = app.add_option("--pcap", options.pcap, "capture file to read (Ethernet, raw IP, Linux cooked)");
    auto *udp = app.add_option("--udp", options.udp_port, "receive UDP datagrams on this local port")
                    ->check(CLI::Range(1u, 65535u));
    // The parser refuses the two inputs together; that at least one was given is checked in main.
    pcap->excludes(udp);
    app.add_option("--listen", options.listen, "address to receive on with --udp")->needs(udp);
    app.add_option("--to", options.to, "destination ADDRESS:PORT of the datagrams made from --udp input")->needs(udp);
    app.add_option("--from", options.from, "source address of those datagrams")->needs(udp);
    app.add_option("--count", options.count, "stop after this many datagrams (--udp; 0: until a signal)")->needs(udp);
}

} // namespace

int main(int argc, char **argv) {
    const char *program = "ovexsim-mux";
    Options options;
    CLI::App app{"Turns IP datagrams into a transport stream of datagram sections on one PID, "
                 "for the simulated card's transponders."};
    add_options(app, options);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // Asking for help or the version also arrives as an exception, with code 0. The library's
        // other codes are folded into the single usage status.
        const int code = app.exit(e);
        return code == 0 ? ok : usage;
    }
    if (options.pcap.empty() && options.udp_port == 0) {
        std::fprintf(stderr, "%s: give --pcap FILE or --udp PORT\n", program);
        return usage;
    }
    if (options.udp_port != 0 && options.to.empty()) {
        std::fprintf(stderr, "%s: --udp needs --to ADDRESS:PORT\n", program);
        return usage;
    }
    std::optional<Mac> mac;
    if (!options.mac.empty()) {
        mac = rondel::parse_mac(options.mac);
        if (!mac) {
            std::fprintf(stderr, "%s: --mac needs six hex bytes (00:0a:5e:21:43:65), not \"%s\"\n", program,
                         options.mac.c_str());
            return usage;
        }
    }

    // Zeroed, so SA_RESTART is not set and a signal interrupts a waiting recv. With it set, recv
    // would resume and the program would not stop until another datagram came.
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    Output out;
    if (!out.open(options.output)) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", program, options.output.c_str(), std::strerror(errno));
        return cant_create;
    }
    Muxer muxer(out, options, mac);
    const int status =
        options.udp_port != 0 ? from_udp(options, muxer, out, program) : from_pcap(options, muxer, program);
    // Returning without commit leaves an existing target file as it was. With standard output,
    // packets already written cannot be taken back.
    if (status != ok) return status;
    // Sends the packet still being filled, which would otherwise be missing from the end of the
    // stream.
    muxer.packetiser.flush();
    if (!out.commit()) {
        std::fprintf(stderr, "%s: cannot write %s\n", program, options.output.c_str());
        return io_error;
    }
    // Goes to stderr because stdout may be carrying the stream itself.
    std::fprintf(stderr, "%s: %lu datagrams (%lu skipped) in %lu packets on PID 0x%04X\n", program, muxer.datagrams,
                 muxer.skipped, muxer.packets, options.pid);
    return ok;
}
