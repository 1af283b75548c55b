// The emulator's data path: the tuned transponder's stream played at its
// bitrate on the event loop, decapsulated and written to the interface.
#include "emulator/data_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "emulator/emulator.h"
#include "model/tuner.h"

namespace sim {

namespace {

constexpr auto tick_period = std::chrono::milliseconds(10);
// As fast as possible still leaves the loop to serve requests between slices.
constexpr auto unpaced_slice = std::chrono::milliseconds(8);
constexpr std::size_t read_size = 64 * 1024;

void tell(const Emulator &emulator, const std::string &text) {
    if (emulator.on_message) emulator.on_message(text);
    else std::fprintf(stderr, "ovexsim: %s\n", text.c_str());
}

} // namespace

DataPath::DataPath(Emulator &emulator, EventLoop &loop, std::unique_ptr<data::Tun> tun)
    : emulator_(emulator), loop_(loop), tun_(std::move(tun)), decap_([this](const std::uint8_t *d, std::size_t n) {
          if (tun_) tun_->write(d, n);
          if (on_datagram) on_datagram(d, n);
      }),
      buffer_(read_size) {
    sync();
    emulator_.observe([this](const LoggedRequest &r) {
        switch (r.code) {
        case SetNetworkPID:
        case ReleaseNetworkPID:
        case ReleaseAllNetworkPID:
        case SetIPAddress:
        case SetIPorMACfiltering:
        case RegisterMACAddr:
        case UnRegisterApp:
        case RegisterApp:
            sync(); // a released PID stops before the next packet is played
            break;
        case SetTuner:
            tick(); // stops the stream at once when the new setting leaves its transponder
            break;
        default: break;
        }
    });
    // An emulator without streams keeps no timer running.
    if (const auto &tuner = emulator_.card().tuner_model; tuner && tuner->has_streams())
        timer_ = loop_.every(tick_period, [this] { tick(); });
}

DataPath::~DataPath() {
    if (timer_) loop_.cancel(timer_);
}

void DataPath::sync() {
    const Card &card = emulator_.card();
    std::map<std::uint16_t, std::uint16_t> wanted; // PID -> encapsulation, the last registration's
    for (const NetworkPid &p : card.network_pids) wanted[p.pid] = p.encapsulation;
    for (const data::PidStatus &s : decap_.status())
        if (!wanted.count(s.pid)) decap_.remove_pid(s.pid);
    for (const auto &[pid, encapsulation] : wanted) decap_.add_pid(pid, encapsulation);
    decap_.set_filter({card.filter_mode.value_or(0), card.ip_address, card.mac});
}

const Transponder *DataPath::playing_on() const {
    const auto &tuner = emulator_.card().tuner_model;
    if (!tuner) return nullptr;
    const Transponder *t = tuner->tuned_transponder();
    if (!t || t->stream.empty() || !emulator_.locked()) return nullptr;
    return t;
}

bool DataPath::open_stream(const Transponder &t) {
    stream_ = rondel::unique_fd(::open(t.stream.c_str(), O_RDONLY | O_CLOEXEC));
    if (!stream_.valid()) {
        const std::string error = "cannot open stream " + t.stream + ": " + std::strerror(errno);
        if (error != stream_error_) tell(emulator_, error); // once, not at every tick
        stream_error_ = error;
        return false;
    }
    stream_error_.clear();
    return true;
}

void DataPath::tick() {
    const Transponder *t = playing_on();
    if (!t) {
        if (playing_) decap_.interrupt(); // sections under way are lost with the signal
        playing_ = false;
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (t != current_) {
        current_ = t;
        stream_.reset();
        turns_ = 0;
        if (!open_stream(*t)) return;
        decap_.interrupt();
    } else if (!stream_.valid()) {
        return;
    }
    if (!playing_) {
        playing_ = true;
        last_tick_ = now;
        budget_bytes_ = 0;
        decap_.interrupt();
    }
    const bool paced = t->bitrate != 0;
    if (paced) {
        const double seconds = std::chrono::duration<double>(now - last_tick_).count();
        // At most a second's worth after a stall, never a burst of the whole backlog.
        budget_bytes_ = std::min(budget_bytes_ + seconds * double(t->bitrate) / 8, double(t->bitrate) / 8);
    }
    last_tick_ = now;
    const auto deadline = now + unpaced_slice;
    bool turned_empty = false;
    while (paced ? budget_bytes_ >= 1 : std::chrono::steady_clock::now() < deadline) {
        const std::size_t want = paced ? std::min<std::size_t>(read_size, std::size_t(budget_bytes_)) : read_size;
        const ssize_t n = ::read(stream_.get(), buffer_.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            tell(emulator_, "cannot read stream " + t->stream + ": " + std::strerror(errno));
            stream_.reset();
            return;
        }
        if (n == 0) {                // end of the file: the next turn begins
            if (turned_empty) break; // an empty file plays nothing
            turned_empty = true;
            decap_.finish();
            decap_.interrupt();
            ::lseek(stream_.get(), 0, SEEK_SET);
            ++turns_;
            continue;
        }
        turned_empty = false;
        decap_.feed(buffer_.data(), std::size_t(n));
        bytes_played_ += std::uint64_t(n);
        if (paced) budget_bytes_ -= double(n);
    }
}

void DataPath::describe(nlohmann::json &state) const {
    using nlohmann::json;
    const Transponder *t = playing_on();
    json d;
    d["interface"] = tun_ ? json(tun_->name()) : json(nullptr);
    d["playing"] = t != nullptr && stream_.valid();
    d["stream"] = t ? json(t->stream) : json(nullptr);
    d["bitrate_bps"] = t && t->bitrate ? json(t->bitrate) : json(nullptr);
    d["bytes_played"] = bytes_played_;
    d["turns"] = turns_;
    d["skipped_bytes"] = decap_.reader().skipped_bytes();
    d["write_errors"] = tun_ ? tun_->write_errors() : 0;
    json pids = json::array();
    for (const data::PidStatus &p : decap_.status()) {
        const data::PidCounters &c = p.counters;
        json counters = json::object();
        for (const auto &[name, value] : data::counter_fields(c)) counters[name] = value;
        pids.push_back({{"pid", p.pid},
                        {"encapsulation", encapsulation_name(p.encapsulation)},
                        {"decoded", p.decoded},
                        {"ts_packets", c.ts_packets},
                        {"continuity_errors", c.continuity_errors},
                        {"sections", c.sections},
                        {"crc_errors", c.crc_errors},
                        {"filtered", c.filtered},
                        // The words of the host's interface counters: what reached
                        // the interface, what was lost to damage, what was left out.
                        {"rx_packets", c.datagrams},
                        {"rx_bytes", c.bytes},
                        {"rx_errors", c.crc_errors + c.continuity_errors + c.length_errors},
                        {"rx_dropped", c.filtered + c.scrambled + c.not_decoded},
                        {"counters", counters}});
    }
    d["pids"] = pids;
    state["data"] = d;
}

} // namespace sim
