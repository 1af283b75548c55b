// The in-process simulated card served on a Unix socket, so that the
// library's tests run with VARO_CARD=unix:PATH as well as through the ioctl:
// with RONDEL_TEST_CARD=socket in the environment, SimTest starts one server
// thread for the process and points VARO_CARD at it. The card is the same
// sim::card() the tests set up and inspect; each frame is answered as every
// card server answers it (framing::answer), one at a time, while the test's
// thread waits for the reply.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <rondel/unique_fd.h>

#include "driver/framing.h"
#include "model/card.h"

class SocketCard {
  public:
    /// Whether this run reaches the card over the socket.
    static bool wanted() {
        const char *how = std::getenv("RONDEL_TEST_CARD");
        return how && std::strcmp(how, "socket") == 0;
    }

    /// The one server of this process, started on first use.
    static SocketCard &instance() {
        static SocketCard server;
        return server;
    }

    const std::string &path() const { return path_; }

    SocketCard(const SocketCard &) = delete;
    SocketCard &operator=(const SocketCard &) = delete;

  private:
    SocketCard() {
        char dir[] = "/tmp/rondel-socket-card-XXXXXX";
        if (!mkdtemp(dir)) std::abort();
        dir_ = dir;
        path_ = dir_ + "/card.sock";
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 16) != 0)
            std::abort();
        stop_.reset(::eventfd(0, EFD_CLOEXEC));
        thread_ = std::thread([this] { serve(); });
    }

    ~SocketCard() {
        const std::uint64_t one = 1;
        if (::write(stop_.get(), &one, sizeof one) == sizeof one) thread_.join();
        else thread_.detach();
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }

    void serve() {
        std::map<int, rondel::unique_fd> clients;
        std::map<int, std::vector<std::uint8_t>> input;
        framing::Server server;
        server.request = [this](std::uint16_t code, std::uint32_t length, std::uint8_t *buffer) {
            // The signal a scenario raises goes back in the reply (a test's
            // reset of the card drops the hook, so it is set each time).
            pending_signal = 0;
            sim::card().on_signal = [this](int signal) { pending_signal = std::uint8_t(signal); };
            return sim::card().request(code, length, buffer);
        };
        server.signal = [this] { return pending_signal; };
        for (;;) {
            std::vector<pollfd> fds{{stop_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
            for (const auto &[fd, owned] : clients) fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) return;
            if (fds[1].revents & POLLIN) {
                const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) clients.emplace(fd, rondel::unique_fd(fd));
            }
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                const int fd = fds[i].fd;
                std::uint8_t chunk[65536];
                const ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n <= 0) {
                    clients.erase(fd);
                    input.erase(fd);
                    continue;
                }
                std::vector<std::uint8_t> &in = input[fd];
                in.insert(in.end(), chunk, chunk + n);
                if (!answer(fd, in, server)) {
                    clients.erase(fd);
                    input.erase(fd);
                }
            }
        }
    }

    // Answers the whole frames waiting; false drops the client.
    static bool answer(int fd, std::vector<std::uint8_t> &in, const framing::Server &server) {
        std::size_t at = 0;
        while (in.size() - at >= framing::header_size) {
            std::string error;
            const auto h = framing::decode_request(in.data() + at, &error);
            if (!h) return false;
            if (in.size() - at - framing::header_size < h->payload) break; // the rest is still coming
            if (!write_all(fd, framing::answer(*h, in.data() + at + framing::header_size, server))) return false;
            at += framing::header_size + h->payload;
        }
        in.erase(in.begin(), in.begin() + std::ptrdiff_t(at));
        return true;
    }

    static bool write_all(int fd, const std::vector<std::uint8_t> &bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += std::size_t(n);
        }
        return true;
    }

    /// The signal the card raised while answering the request being served,
    /// carried in its reply as the emulator carries it; the server's thread alone.
    std::uint8_t pending_signal = 0;
    std::string dir_, path_;
    rondel::unique_fd listener_, stop_;
    std::thread thread_;
};
