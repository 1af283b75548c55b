// The card servers' socket and who may use it.
#include "card_server.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rondel {
namespace {

std::string errno_text(int e) { return std::strerror(e); }

} // namespace

std::optional<Peer> peer_of(int fd) {
    ucred cred{};
    socklen_t n = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &n) != 0 || n != sizeof cred) return std::nullopt;
    Peer peer{cred.pid, cred.uid, cred.gid, {}};
    // Its supplementary groups (Linux 4.13 and later; without them the
    // group it runs as alone counts).
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 2; ++attempt) {
        socklen_t size = socklen_t(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            groups.resize(size / sizeof(gid_t));
            peer.groups = std::move(groups);
            break;
        }
        if (errno != ERANGE) break;
        groups.resize(size / sizeof(gid_t)); // the size it needs
    }
    return peer;
}

bool peer_allowed(const Peer &peer, uid_t server_uid, gid_t socket_group) {
    if (peer.uid == 0 || peer.uid == server_uid || peer.gid == socket_group) return true;
    return std::find(peer.groups.begin(), peer.groups.end(), socket_group) != peer.groups.end();
}

std::string group_name(gid_t gid) {
    group entry{}, *found = nullptr;
    char text[4096];
    if (::getgrgid_r(gid, &entry, text, sizeof text, &found) == 0 && found) return found->gr_name;
    return std::to_string(gid);
}

std::string ServedSocket::open(const std::string &path, gid_t group, int type, const std::string &server) {
    close();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty()) return "no socket path";
    if (path.size() >= sizeof addr.sun_path)
        return path + ": socket path too long (at most " + std::to_string(sizeof addr.sun_path - 1) + " bytes)";
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return path + ": exists and is not a socket";
        // A socket file: live if someone accepts on it, stale if nobody does.
        unique_fd probe(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
        if (!probe.valid()) return "cannot create a socket: " + errno_text(errno);
        if (::connect(probe.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0)
            return path + ": already served by a running " + server;
        if (errno != ECONNREFUSED) return path + ": cannot tell whether it is in use: " + errno_text(errno);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return path + ": cannot remove the stale socket: " + errno_text(errno);
    }

    unique_fd fd(::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return "cannot create a socket: " + errno_text(errno);
    // Mode 0660 from its creation, and its group before anyone can connect
    // (listen comes last).
    const mode_t mask = ::umask(0117);
    const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    const int bind_error = errno;
    ::umask(mask);
    if (bound != 0) return path + ": cannot bind: " + errno_text(bind_error);
    if (::chown(path.c_str(), uid_t(-1), group) != 0) {
        const int e = errno;
        ::unlink(path.c_str());
        return path + ": cannot give the socket to group " + group_name(group) + ": " + errno_text(e);
    }
    if (::lstat(path.c_str(), &st) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
        const int e = errno;
        ::unlink(path.c_str());
        return path + ": cannot listen: " + errno_text(e);
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    group_ = group;
    path_ = path;
    fd_ = std::move(fd);
    return {};
}

void ServedSocket::close() {
    if (!fd_.valid()) return;
    fd_.reset();
    // Another server may have taken the path over since: its file stays.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

} // namespace rondel
