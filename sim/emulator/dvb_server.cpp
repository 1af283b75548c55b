// The DVB adapter's server: each connection one open device, its requests
// answered in the order they come, its data sent on the socket pair whose
// other end the client holds.
#include "emulator/dvb_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "model/tuner.h"

namespace sim {

// Owned by clients_ under the number of its control descriptor. Erasing the entry closes both
// descriptors, so the other end of the device's socket pair sees the end as well.
struct DvbServer::Client {
    rondel::unique_fd control;
    rondel::unique_fd data; // our end of the device's socket pair
    std::optional<dvb::Device> device;
    // The open flags, kept because the frontend is given them again with each ioctl.
    int flags = 0;
    dvb::Filter filter; // a demux's
};

static_assert(dvb::wire::data == dvb::wire_data && dvb::wire::overflow == dvb::wire_overflow,
              "the filter's messages go on the wire as they are");

namespace {

// Returns a copy of the transponders, or an empty list when the card's tuner model is not a
// TimedTuner.
std::vector<Transponder> satellite(const Emulator &emulator) {
    if (const auto *timed = dynamic_cast<const TimedTuner *>(emulator.card().tuner_model.get()))
        return timed->transponders;
    return {};
}

dvb::Lnb dish_lnb(const Emulator &emulator) {
    if (const auto *timed = dynamic_cast<const TimedTuner *>(emulator.card().tuner_model.get()))
        return {timed->lnb_oscillators_khz[0], timed->lnb_oscillators_khz[1]};
    return {};
}

// Header and argument leave as one message of two pieces; a pass_fd of 0 or more travels beside
// them as SCM_RIGHTS. It does not wait: a full socket counts as a failure, and on_client then
// drops the client.
bool send_reply(int fd, const dvb::wire::Reply &reply, const dvb::Bytes &arg, int pass_fd) {
    iovec iov[2] = {{const_cast<dvb::wire::Reply *>(&reply), sizeof reply},
                    {const_cast<std::uint8_t *>(arg.data()), arg.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (pass_fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &pass_fd, sizeof pass_fd);
    }
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0;
}

} // namespace

// The tuner model is read here once, so the scenario has to be loaded into the card before this
// object is built.
DvbServer::DvbServer(Emulator &emulator, EventLoop &loop, unsigned adapter)
    : emulator_(emulator), loop_(loop), adapter_(adapter), frontend_(satellite(emulator), dish_lnb(emulator)) {}

DvbServer::~DvbServer() { shut(); }

// Timers and the watch are set up after the socket has opened; on an error nothing is left
// registered with the loop.
std::string DvbServer::listen(const std::string &path, gid_t group) {
    // The card's socket beside it is ours (checked by the emulator before): a
    // file left here by an emulator gone is stale.
    if (std::string error = socket_.open(path, group, SOCK_SEQPACKET, "emulator"); !error.empty()) return error;
    loop_.watch(socket_.get(), POLLIN, [this](short) { accept_clients(); });
    repeat_ = loop_.every(table_period, [this] { repeat_tables(); });
    play_ = loop_.every(play_period, [this] { play(); });
    return {};
}

// Descriptors are unwatched before they are closed, so the loop never holds a closed number. The
// ids are zeroed and the socket tested, which lets the destructor run this again after an explicit
// call.
void DvbServer::shut() {
    for (auto &[fd, c] : clients_) loop_.unwatch(fd);
    clients_.clear();
    frontend_writer_.reset();
    for (EventLoop::TimerId id : {repeat_, play_})
        if (id) loop_.cancel(id);
    repeat_ = play_ = 0;
    if (!socket_.valid()) return;
    loop_.unwatch(socket_.get());
    socket_.close();
}

void DvbServer::accept_clients() {
    for (;;) {
        rondel::unique_fd fd(::accept4(socket_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.valid()) return;
        // Who may use the card may use its adapter, supplementary groups included.
        const std::optional<Peer> peer = rondel::peer_of(fd.get());
        if (!peer || !peer_allowed(*peer, ::geteuid(), socket_.group())) continue; // closed: the client sees no adapter
        // The number is taken before fd is moved from. The callback captures it rather than a
        // pointer, and on_client looks the client up anew.
        const int n_fd = fd.get();
        auto c = std::make_unique<Client>();
        c->control = std::move(fd);
        clients_[n_fd] = std::move(c);
        loop_.watch(n_fd, POLLIN, [this, n_fd](short) { on_client(n_fd); });
    }
}

// Destroys the Client, so a reference to it is dead afterwards: callers return at once. The
// read-write claim on the frontend is released here, for the next opener.
void DvbServer::drop(int fd) {
    if (frontend_writer_ == fd) frontend_writer_.reset();
    loop_.unwatch(fd);
    clients_.erase(fd);
}

// Refusals come before anything is created, and the frontend is claimed after socketpair has
// succeeded, so a failed open leaves no claim behind.
int DvbServer::open_device(Client &c, const dvb::wire::Request &r, rondel::unique_fd &passed) {
    if (c.device) return -EBUSY; // one device per connection
    if (r.adapter != adapter_ || r.index != 0 || r.device > std::uint32_t(dvb::Device::dvr)) return -ENODEV;
    const auto device = dvb::Device(r.device);
    const bool writer = (r.flags & O_ACCMODE) != O_RDONLY;
    if (device == dvb::Device::frontend && writer && frontend_writer_) return -EBUSY;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -errno;
    c.data.reset(pair[0]);
    passed.reset(pair[1]); // the client's end, closed here once passed
    ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
    // The claim is the control descriptor's number, which drop compares with the client that is
    // leaving.
    if (device == dvb::Device::frontend && writer) frontend_writer_ = c.control.get();
    c.device = device;
    c.flags = r.flags;
    return 0;
}

void DvbServer::on_client(int fd) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    Client &c = *it->second;
    std::vector<std::uint8_t> message(dvb::wire::max_message);
    const ssize_t got = ::recv(fd, message.data(), message.size(), 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // The size is cast to a signed type so that -1 from a failed recv compares as smaller; 0, the
    // closed connection, lands here too.
    if (got < ssize_t(sizeof(dvb::wire::Request))) return drop(fd); // closed, or not our client
    dvb::wire::Request r;
    std::memcpy(&r, message.data(), sizeof r);
    dvb::Bytes arg(message.begin() + sizeof r, message.begin() + got);
    dvb::wire::Reply reply{0, adapter_, 0, 0};
    rondel::unique_fd pass;
    switch (r.op) {
    case dvb::wire::Op::hello: break;
    case dvb::wire::Op::open: reply.result = open_device(c, r, pass); break;
    case dvb::wire::Op::ioctl:
        if (!c.device) reply.result = -EBADF;
        else if (*c.device == dvb::Device::frontend) reply.result = frontend_.ioctl(r.request, r.value, arg, c.flags);
        else if (*c.device == dvb::Device::demux) {
            // Remembered so that just the change from stopped to started feeds the tables; an
            // ioctl on a filter already running leaves them to the repeat timer.
            const bool was_started = c.filter.started();
            reply.result = c.filter.ioctl(r.request, r.value, arg);
            reply.generation = c.filter.generation();
            // A filter just started takes the tables at once.
            if (!was_started && c.filter.started()) c.filter.feed(frontend_.locked());
        } else reply.result = -ENOTTY; // the dvr is read, not asked
        break;
    default: return drop(fd);
    }
    // On an error the argument is left out of the reply. Our copy of a passed descriptor closes
    // when pass goes out of scope, the client having its own by then.
    if (!send_reply(fd, reply, reply.result >= 0 ? arg : dvb::Bytes{}, pass.get())) return drop(fd);
    deliver(c);
}

// Sends until the filter has nothing waiting or the socket refuses. A message refused for lack of
// room is put back to be tried at the next delivery; after another error it is discarded.
void DvbServer::deliver(Client &c) {
    if (!c.data.valid()) return;
    while (std::optional<dvb::Bytes> message = c.filter.next()) {
        if (::send(c.data.get(), message->data(), message->size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) continue;
        // The reader's socket is full: the rest waits in the filter's
        // buffer, which overflows as the kernel's would.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) c.filter.unread(std::move(*message));
        return;
    }
}

void DvbServer::repeat_tables() {
    for (auto &[fd, c] : clients_) {
        if (!c->filter.started()) continue;
        c->filter.feed(frontend_.locked());
        deliver(*c);
    }
}

} // namespace sim

namespace sim {

// Fills packet with 188 bytes starting at a 0x47, or returns false. An empty file fails on the
// read after the rewind. A packet cut short by the end of the file also fails, ending this slice;
// the next call then rewinds.
bool DvbServer::read_packet(std::uint8_t *packet) {
    // At most one packet's worth of garbage skipped to find the sync byte.
    for (int skipped = 0; skipped <= 188; ++skipped) {
        if (!stream_.read(reinterpret_cast<char *>(packet), 1)) {
            stream_.clear();
            stream_.seekg(0); // played in a loop
            if (!stream_.read(reinterpret_cast<char *>(packet), 1)) return false;
        }
        if (packet[0] != 0x47) continue;
        return bool(stream_.read(reinterpret_cast<char *>(packet + 1), 187));
    }
    return false;
}

void DvbServer::play() {
    const Transponder *t = frontend_.locked();
    // A change of lock, including its loss, closes the old stream. The assemblers go with it, so a
    // section half gathered from one stream is not continued with packets of another.
    if (t != playing_) {
        playing_ = t;
        stream_.close();
        stream_.clear();
        assemblers_.clear();
        if (t && !t->stream.empty()) stream_.open(t->stream, std::ios::binary);
    }
    // An open stream implies that t is not null, which the use of t->bitrate below relies on.
    if (!stream_.is_open()) return;
    bool wanted[0x2000] = {};
    bool any = false;
    for (const auto &[fd, c] : clients_)
        if (c->filter.started() && c->filter.sections()) any = wanted[c->filter.pid()] = true;
    // With no started section filter the stream stands still and resumes from the same place
    // later.
    if (!any) return;
    // Bits per second become packets per 10 ms: 30,080,000 / 8 / 188 / 100 gives 200. Rates under
    // 150,400 would round down to 0, hence the minimum of 1. The 100 goes with play_period and
    // must change with it.
    const std::size_t packets =
        t->bitrate ? std::max<std::size_t>(1, std::size_t(t->bitrate / 8 / 188 / 100)) : play_packets;
    std::uint8_t packet[188];
    std::vector<dvb::Bytes> sections;
    for (std::size_t i = 0; i < packets && read_packet(packet); ++i) {
        // The PID is 13 bits, the low five of byte 1 and then byte 2: 0x41 0x23 gives 0x0123. It
        // therefore always fits the 0x2000 entries of wanted.
        const auto pid = std::uint16_t(((packet[1] & 0x1F) << 8) | packet[2]);
        if (!wanted[pid]) continue;
        sections.clear();
        // One assembler per PID, made on first use and kept between slices, so a section may span
        // several of them.
        assemblers_[pid].packet(packet, sections);
        for (const dvb::Bytes &section : sections)
            for (auto &[fd, c] : clients_) c->filter.feed_section(pid, section);
    }
    // Sent once the slice is over; until then the sections wait in the filters.
    for (auto &[fd, c] : clients_) deliver(*c);
}

} // namespace sim
