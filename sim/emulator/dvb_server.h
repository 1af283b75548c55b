// The emulator's DVB adapter: /dev/dvb/adapterN/{frontend0,demux0,dvr0} for
// the programs run under libovexsim.so, served on the socket beside the
// card's (sim/wire/dvb_wire.h). One frontend on the scenario's satellite for
// every opener; a second read-write opener of it is refused (EBUSY) as the
// kernel refuses it, and a closed or vanished client lets it go.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <rondel/card_server.h>
#include <rondel/unique_fd.h>

#include "emulator/emulator.h"
#include "emulator/event_loop.h"
#include "model/dvb.h"
#include "wire/dvb_wire.h"

namespace sim {

class DvbServer {
  public:
    /// The adapter number and the satellite: the scenario's transponders.
    DvbServer(Emulator &emulator, EventLoop &loop, unsigned adapter);
    ~DvbServer();
    DvbServer(const DvbServer &) = delete;
    DvbServer &operator=(const DvbServer &) = delete;

    /// Serves at path (mode 0660, group as the card's socket). Error text, empty on success.
    std::string listen(const std::string &path, gid_t group);
    void shut();

    const dvb::Frontend &frontend() const { return frontend_; }
    /// The dish loses its signal, or has it back (the adapter's lock follows).
    void set_signal(bool present) { frontend_.set_signal(present); }

    /// How often the transponder's tables come round again to the started
    /// section filters.
    static constexpr std::chrono::milliseconds table_period{100};
    /// How often a slice of the stream is played: its bitrate's share, or
    /// play_packets when it has none.
    static constexpr std::chrono::milliseconds play_period{10};
    static constexpr std::size_t play_packets = 256;

  private:
    struct Client;
    void accept_clients();
    void on_client(int fd);
    void drop(int fd);
    /// Sends the client's filter's waiting sections on its descriptor.
    void deliver(Client &c);
    void repeat_tables();
    /// Plays on the locked transponder's stream (its data PIDs' sections)
    /// to the started section filters, a slice at a time.
    void play();
    bool read_packet(std::uint8_t *packet);
    /// Opens the requested device on the client's connection: 0, its end
    /// of the device's socket pair in passed; or -errno.
    int open_device(Client &c, const dvb::wire::Request &request, rondel::unique_fd &passed);

    Emulator &emulator_;
    EventLoop &loop_;
    unsigned adapter_;
    dvb::Frontend frontend_;
    std::optional<int> frontend_writer_; // the client holding it read-write
    EventLoop::TimerId repeat_ = 0, play_ = 0;
    const Transponder *playing_ = nullptr; // whose stream is open
    std::ifstream stream_;
    std::map<std::uint16_t, dvb::SectionAssembler> assemblers_;
    rondel::ServedSocket socket_;
    std::map<int, std::unique_ptr<Client>> clients_;
};

} // namespace sim
