// Who may talk to a card server, and the socket it serves on, written once
// for every server of the card's requests (the emulator, its DVB adapter, the
// adapter bridge): the socket file is made mode 0660 in its group before it
// listens (connecting takes write permission on it), and root, the server's
// own user and the group's members are served, as the kernel names the
// client (SO_PEERCRED, SO_PEERGROUPS).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace rondel {

/// A client's credentials, as the kernel took them when it connected.
struct Peer {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups; ///< its supplementary groups (empty where the kernel gives none)
};

/// The credentials of the client connected on fd; nothing when the kernel gives none.
std::optional<Peer> peer_of(int fd);
/// Root, the server's own user (server_uid) and the members of the socket's
/// group, by the group the client runs as or a supplementary one.
bool peer_allowed(const Peer &peer, uid_t server_uid, gid_t socket_group);
/// The name of group gid, or its number when it has none.
std::string group_name(gid_t gid);

/// A Unix socket a server listens on, its file made 0660 in a group.
class ServedSocket {
  public:
    ServedSocket() = default;
    ServedSocket(const ServedSocket &) = delete;
    ServedSocket &operator=(const ServedSocket &) = delete;
    ~ServedSocket() { close(); }

    /// Listens on path (type SOCK_STREAM or SOCK_SEQPACKET, non-blocking)
    /// with its file in group. A socket file nobody accepts on is taken
    /// over; a live one is left alone ("already served by a running
    /// <server>"), as is a file that is no socket. "" or why not, path named.
    std::string open(const std::string &path, gid_t group, int type, const std::string &server);
    /// Stops listening and removes the file, if it is still the one made.
    void close();

    int get() const { return fd_.get(); }
    bool valid() const { return fd_.valid(); }
    gid_t group() const { return group_; }
    /// The path it listens (or last listened) on; "" before the first open.
    const std::string &path() const { return path_; }

  private:
    unique_fd fd_;
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    gid_t group_ = 0;
};

} // namespace rondel
