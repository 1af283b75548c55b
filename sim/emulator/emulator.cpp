// The emulator's core: the socket server that answers every client's requests
// with the one card, one frame at a time.
#include "emulator/emulator.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <rondel/addresses.h>
#include <rondel/byte_order.h>
#include <rondel/encapsulation.h>

#include "wire/wire.h"

namespace sim {

struct Emulator::Client {
    rondel::unique_fd fd;
    unsigned id = 0;
    std::vector<std::uint8_t> in;  // bytes read, not yet answered
    std::vector<std::uint8_t> out; // reply bytes not yet written
    std::size_t out_at = 0;
    EventLoop::TimerId timer = 0; // the stall or the idle bound, whichever applies
    bool stalling = false;        // timer is the stall bound
    std::uint64_t answered = 0;   // frames answered on this connection
};

namespace {

constexpr std::size_t read_chunk = 64 * 1024;

std::string errno_text(int e) { return std::strerror(e); }

} // namespace

bool all_locked(const std::array<std::uint8_t, 8> &r) { return r[0] && r[1] && r[2] && r[3]; }

Emulator::Emulator(EventLoop &loop) : loop_(loop), started_(std::chrono::steady_clock::now()) {
    card_.on_signal = [this](int signal) { pending_signal_ = signal; };
    card_.on_request = [this](const LoggedRequest &r) {
        for (auto &fn : observers_) fn(r);
    };
    server_.request = [this](std::uint16_t code, std::uint32_t length, std::uint8_t *buffer) {
        pending_signal_ = 0;
        const int result = card_.request(code, length, buffer);
        ++served_;
        card_.log.clear();                                  // the log file has it; the emulator runs for days
        if (code == WriteFirmEnd) card_.release_firmware(); // nor does it keep the image
        return result;
    };
    server_.signal = [this] { return std::uint8_t(pending_signal_); };
    server_.wait = [this](std::uint64_t us) {
        if (!clock_.virtual_time) return 0;
        clock_.now_us += us;
        return 1;
    };
    server_.status = [this] { return state().dump(); };
}

Emulator::~Emulator() { shut(); }

std::string Emulator::load(const std::string &scenario_path) { return load_scenario(scenario_path, card_, clock_); }

void Emulator::observe(std::function<void(const LoggedRequest &)> fn) { observers_.push_back(std::move(fn)); }

void Emulator::message(const std::string &text) {
    if (on_message) on_message(text);
    else std::fprintf(stderr, "ovexsim: %s\n", text.c_str());
}

std::array<std::uint8_t, 8> Emulator::tuner_reading() const {
    if (card_.tuner_model) return card_.tuner_model->reading();
    return card_.tuner_status.empty() ? locked_status : card_.tuner_status.front();
}

bool Emulator::locked() const { return all_locked(tuner_reading()); }

std::uint64_t Emulator::now_us() const {
    if (clock_.virtual_time) return clock_.now_us;
    return std::uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started_).count());
}

std::string Emulator::listen(const std::string &path) {
    const std::string error = socket_.open(path, socket_group.value_or(::getegid()), SOCK_STREAM, "emulator");
    if (!error.empty()) return error;
    loop_.watch(socket_.get(), POLLIN, [this](short) { accept_clients(); });
    return {};
}

void Emulator::shut() {
    for (auto &[fd, c] : clients_) {
        loop_.unwatch(fd);
        if (c->timer) loop_.cancel(c->timer);
    }
    clients_.clear();
    if (!socket_.valid()) return;
    loop_.unwatch(socket_.get());
    socket_.close(); // only our own socket file goes: another emulator may have replaced it
}

void Emulator::accept_clients() {
    for (;;) {
        rondel::unique_fd fd(::accept4(socket_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.valid()) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: pause accepting rather than spin on the
                // listener; the clients we hold will finish and free some.
                message("cannot accept a client: " + errno_text(errno) + "; pausing 100 ms");
                loop_.unwatch(socket_.get());
                loop_.after(std::chrono::milliseconds(100), [this] {
                    if (socket_.valid()) loop_.watch(socket_.get(), POLLIN, [this](short) { accept_clients(); });
                });
                return;
            }
            message("cannot accept a client: " + errno_text(errno));
            return;
        }
        if (!admit(fd.get())) continue; // closed
        auto c = std::make_unique<Client>();
        const int n = fd.get();
        c->fd = std::move(fd);
        c->id = next_client_++;
        Client &client = *c;
        clients_[n] = std::move(c);
        loop_.watch(n, POLLIN, [this, n](short revents) { on_client(n, revents); });
        arm_timer(client, true);
        // The client has most likely sent its frame already: answer it now
        // rather than after another turn of the loop.
        on_client(n, POLLIN);
    }
}

bool Emulator::admit(int fd) {
    const std::optional<Peer> peer = rondel::peer_of(fd);
    if (peer && peer_allowed(*peer, ::geteuid(), socket_.group())) return true;
    ++refused_;
    message(peer ? "refused a client (pid " + std::to_string(peer->pid) + ", uid " + std::to_string(peer->uid) +
                       ", gid " + std::to_string(peer->gid) + "): not root, the emulator's user or in group " +
                       group_name(socket_.group())
                 : "refused a client: its credentials are unknown (" + errno_text(errno) + ")");
    // Said at once, before its request is read: the client takes it as the
    // answer to that request. 16 bytes fit any socket buffer.
    const wire::Header refusal = wire::encode(wire::ReplyHeader{-EACCES, 0, 0});
    [[maybe_unused]] const ssize_t sent = ::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return false;
}

void Emulator::drop(int fd, const std::string &why) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    if (!why.empty()) message("client " + std::to_string(it->second->id) + " dropped: " + why);
    loop_.unwatch(fd);
    if (it->second->timer) loop_.cancel(it->second->timer);
    clients_.erase(it);
}

bool Emulator::flush(Client &c) {
    while (c.out_at < c.out.size()) {
        const ssize_t w = ::send(c.fd.get(), c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (w <= 0) return false;
        c.out_at += std::size_t(w);
    }
    c.out.clear();
    c.out_at = 0;
    return true;
}

void Emulator::on_client(int fd, short revents) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    Client &c = *it->second;

    if (!c.out.empty()) {
        if (revents & (POLLERR | POLLHUP)) return drop(fd, "went away before reading its reply");
        if (!flush(c)) return drop(fd, "went away before reading its reply");
        if (!c.out.empty()) return; // still waiting to write
        loop_.modify(fd, POLLIN);
        // Frames that came in behind the one answered.
        if (!answer_frames(c)) return;
        if (!c.out.empty()) return;
    }
    if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;

    std::uint8_t chunk[read_chunk];
    for (;;) {
        const ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (r <= 0) {
            // End of the connection: normal once every frame is answered.
            if (c.in.empty()) return drop(fd, "");
            return drop(fd, "disconnected mid-request (" + std::to_string(c.in.size()) + " bytes of a frame)");
        }
        c.in.insert(c.in.end(), chunk, chunk + r);
        if (!answer_frames(c)) return; // dropped
        if (!c.out.empty()) return;    // reply pending: read more once it is out
    }
}

bool Emulator::answer_frames(Client &c) {
    const int fd = c.fd.get();
    std::size_t at = 0;
    while (c.in.size() - at >= wire::header_size && c.out.empty()) {
        std::string error;
        auto h = wire::decode_request(&c.in[at], &error);
        if (!h) {
            drop(fd, error);
            return false;
        }
        if (c.in.size() - at < wire::header_size + h->payload) break; // the rest is still coming
        const std::uint8_t *payload = &c.in[at + wire::header_size];

        const std::vector<std::uint8_t> reply = wire::answer(*h, payload, server_);
        at += wire::header_size + h->payload;
        ++c.answered;
        c.out.insert(c.out.end(), reply.begin(), reply.end());
        if (!flush(c)) {
            drop(fd, "went away before reading its reply");
            return false;
        }
    }
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(at));
    if (!c.out.empty()) loop_.modify(fd, POLLOUT);
    arm_timer(c, at != 0);
    return true;
}

void Emulator::arm_timer(Client &c, bool active) {
    const bool stalling = !c.in.empty();
    // A stall counts from the frame's first bytes; the idle bound from the
    // client's last answered frame (or its arrival).
    if (c.timer && stalling == c.stalling && (stalling || !active)) return;
    if (c.timer) loop_.cancel(c.timer);
    c.stalling = stalling;
    const int fd = c.fd.get();
    c.timer = loop_.after(stalling ? stall_timeout : idle_timeout, [this, fd, id = c.id] {
        auto it = clients_.find(fd);
        if (it == clients_.end() || it->second->id != id) return;
        Client &client = *it->second;
        client.timer = 0;
        if (client.stalling)
            drop(fd, "stalled mid-request (" + std::to_string(client.in.size()) + " bytes of a frame)");
        else if (client.answered != 0)
            drop(fd, ""); // a kept connection gone quiet: its owner opens another when it asks again
        else drop(fd, "sent nothing for " + std::to_string(idle_timeout.count()) + " ms");
    });
}

} // namespace sim
