// The emulated card's receive path inside the emulator process: while the
// tuner is locked on a scenario transponder that names a stream, the stream
// is played in a loop at the transponder's bitrate; the packets of the
// registered data PIDs are decapsulated, filtered as the card was told, and
// the datagrams written to the interface (when the emulator has one).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <rondel/unique_fd.h>

#include "data/decap.h"
#include "data/tun.h"
#include "emulator/emulator.h"

namespace sim {

struct Transponder;

class DataPath {
  public:
    /// tun may be null: the stream is still played and counted, nothing is written.
    DataPath(Emulator &emulator, EventLoop &loop, std::unique_ptr<data::Tun> tun);
    ~DataPath();
    DataPath(const DataPath &) = delete;
    DataPath &operator=(const DataPath &) = delete;

    /// Adds the data path to a state document: a "data" object with the
    /// interface, the stream, and "pids": the counters of each registered PID.
    void describe(nlohmann::json &state) const;
    /// Sees every datagram delivered (tests, logs), after the interface.
    std::function<void(const std::uint8_t *datagram, std::size_t length)> on_datagram;

  private:
    void sync();                           // the card's PIDs and filter into the decapsulator
    void tick();                           // plays what is due
    const Transponder *playing_on() const; // the transponder to play now, or nullptr
    bool open_stream(const Transponder &t);

    Emulator &emulator_;
    EventLoop &loop_;
    std::unique_ptr<data::Tun> tun_;
    data::Decapsulator decap_;
    EventLoop::TimerId timer_ = 0;

    const Transponder *current_ = nullptr; // the transponder whose stream is open
    rondel::unique_fd stream_;
    std::string stream_error_;
    bool playing_ = false;
    double budget_bytes_ = 0;
    std::chrono::steady_clock::time_point last_tick_;
    std::uint64_t bytes_played_ = 0;
    std::uint64_t turns_ = 0;
    std::vector<std::uint8_t> buffer_;
};

} // namespace sim
