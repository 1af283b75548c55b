// The emulator process's core: one simulated card for the whole host, served
// to every client on a Unix stream socket, one request at a time in the
// order the loop reads them, as the kernel driver serialises them.
//
// Everything runs on the EventLoop it is given. A data path adds its own
// descriptors and timers to that loop, reads the card's state through card()
// and tuner_reading(), and follows changes through observe().
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <rondel/card_server.h>
#include <rondel/unique_fd.h>

#include "emulator/event_loop.h"
#include "model/card.h"
#include "wire/wire.h"

namespace sim {

class Emulator {
  public:
    explicit Emulator(EventLoop &loop);
    ~Emulator();
    Emulator(const Emulator &) = delete;
    Emulator &operator=(const Emulator &) = delete;

    /// Loads a scenario file into the card: an error text naming the file and
    /// the key, empty on success.
    std::string load(const std::string &scenario_path);

    /// Serves on a socket at path, created with mode 0660 in socket_group.
    /// Refuses a path that a live emulator serves (or that is no socket);
    /// replaces a stale socket file. Error text, empty on success.
    std::string listen(const std::string &path);
    /// The socket file's group, whose members may talk to the card beside
    /// root and the emulator's own user (peer_allowed); unset, the
    /// emulator's effective group. Set before listen().
    std::optional<gid_t> socket_group;
    /// Stops serving: closes the clients and the socket and removes the socket
    /// file if it is still the one this emulator made.
    void shut();

    Card &card() { return card_; }
    const Card &card() const { return card_; }
    Clock &clock() { return clock_; }
    /// The tuner's status reading now, without using up a reading of a
    /// per-request sequence.
    std::array<std::uint8_t, 8> tuner_reading() const;
    /// All four lock bytes of tuner_reading() are set.
    bool locked() const;
    /// Microseconds since the start: the virtual clock when the scenario runs
    /// one, else real time.
    std::uint64_t now_us() const;

    /// The state document that `ovexsim --status` shows (state_document.cpp).
    nlohmann::json state() const;
    /// Adds to each state document (the data path's counters).
    std::function<void(nlohmann::json &)> on_state;

    /// Calls fn with every request once the card has answered it.
    void observe(std::function<void(const LoggedRequest &)> fn);
    /// Receives one line for each client dropped and each trouble met while
    /// serving (stderr by default).
    std::function<void(const std::string &)> on_message;

    /// A client that leaves a frame unfinished this long is dropped, so that
    /// stalled clients cannot use up the emulator's descriptors.
    std::chrono::milliseconds stall_timeout{5000};
    /// A client that sends nothing this long (connected, no frame begun, no
    /// reply pending on it) is dropped too, so that silent clients cannot
    /// use them up either: with a line when it never sent a frame (no client
    /// of ours waits between connecting and sending), quietly when it did
    /// (the library keeps its connection between requests and opens a new
    /// one when it finds it closed).
    std::chrono::milliseconds idle_timeout{60000};

    std::uint64_t requests_served() const { return served_; }
    std::uint64_t clients_refused() const { return refused_; }
    std::size_t clients() const { return clients_.size(); }

  private:
    struct Client;
    void accept_clients();
    /// Checks the credentials of a client just accepted on fd: true to serve
    /// it; false once it was refused (told so, with a line on the messages).
    bool admit(int fd);
    void on_client(int fd, short revents);
    void drop(int fd, const std::string &why);
    /// Answers every complete frame in the client's input; false when the client was dropped.
    bool answer_frames(Client &c);
    bool flush(Client &c);
    /// Arms the client's one timer: the stall bound while a frame is
    /// unfinished, else the idle bound from now.
    void arm_timer(Client &c, bool active);
    void message(const std::string &text);

    EventLoop &loop_;
    Card card_;
    Clock clock_;
    std::chrono::steady_clock::time_point started_;
    std::vector<std::function<void(const LoggedRequest &)>> observers_;
    wire::Server server_; // how each accepted frame is answered
    int pending_signal_ = 0;
    std::uint64_t served_ = 0;

    std::uint64_t refused_ = 0;

    rondel::ServedSocket socket_;
    unsigned next_client_ = 1;
    std::map<int, std::unique_ptr<Client>> clients_;
};

/// All four lock bytes of a tuner reading are set.
bool all_locked(const std::array<std::uint8_t, 8> &reading);
// Who may talk to the card: the rule every card server keeps (rondel/card_server.h).
using rondel::group_name;
using rondel::Peer;
using rondel::peer_allowed;

/// The state document's name of an encapsulation code: "piping", "streaming", "mpe",
/// "carousel", "sagem", or "unknown".
const char *encapsulation_name(unsigned code);
/// The lines `ovexsim --status` prints for a state document.
std::string state_text(const nlohmann::json &state);

} // namespace sim
