// Linux: the kernel's socket diagnostics (inet_diag over NETLINK_SOCK_DIAG) name the owner of
// any TCP socket on the machine. Asked for the socket whose own end is the peer's address and
// whose other end is ours, it answers with the client's socket and the uid that made it.
#if defined(__linux__)

#include "common/peer_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace common {

namespace {

// A reply that is not there within this time counts as a failed lookup.
constexpr timeval REPLY_TIMEOUT{1, 0};
// Idle diagnostics sockets kept for reuse; more are closed after their lookup.
constexpr std::size_t MAX_IDLE_SOCKETS = 8;

int open_diag_socket() {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return -1;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &REPLY_TIMEOUT, sizeof REPLY_TIMEOUT) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Opening a netlink socket costs about as much as a lookup, so sockets are kept for reuse.
// Each lookup has one to itself while it runs, so lookups on many connection threads never
// wait for each other's replies.
class DiagSocketPool {
public:
    int take() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                int fd = idle_.back();
                idle_.pop_back();
                return fd;
            }
        }
        return open_diag_socket();
    }
    void give_back(int fd) {
        {
            std::lock_guard lock(mutex_);
            if (idle_.size() < MAX_IDLE_SOCKETS) {
                idle_.push_back(fd);
                return;
            }
        }
        ::close(fd);
    }

private:
    std::mutex mutex_;
    std::vector<int> idle_;
};

DiagSocketPool& pool() {
    // Never destroyed: connection threads may still look up peers while the process ends.
    static auto* sockets = new DiagSocketPool;
    return *sockets;
}

// One pooled socket for one lookup. A socket whose exchange went wrong may still hold a late
// reply, so it is closed rather than handed to the next lookup.
class DiagLease {
public:
    DiagLease() : fd_(pool().take()) {}
    ~DiagLease() {
        if (fd_ < 0) return;
        if (healthy_) pool().give_back(fd_);
        else ::close(fd_);
    }
    DiagLease(const DiagLease&) = delete;
    DiagLease& operator=(const DiagLease&) = delete;
    int fd() const { return fd_; }
    void spoil() { healthy_ = false; }

private:
    int fd_;
    bool healthy_ = true;
};

struct Endpoint {
    int family = AF_UNSPEC;
    std::array<std::uint32_t, 4> address{};  // network order, as inet_diag holds it
    std::uint16_t port = 0;                  // network order
};

std::optional<Endpoint> endpoint_of(const sockaddr_storage& storage) {
    Endpoint end;
    end.family = storage.ss_family;
    if (storage.ss_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, &storage, sizeof in);
        std::memcpy(end.address.data(), &in.sin_addr, sizeof in.sin_addr);
        end.port = in.sin_port;
        return end;
    }
    if (storage.ss_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &storage, sizeof in6);
        std::memcpy(end.address.data(), &in6.sin6_addr, sizeof in6.sin6_addr);
        end.port = in6.sin6_port;
        return end;
    }
    return std::nullopt;
}

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

std::uint32_t next_sequence() {
    static std::atomic<std::uint32_t> sequence{0};
    return ++sequence;
}

// Asks for the one TCP socket whose own end is `client` and whose other end is `server`: a
// request without NLM_F_DUMP names an exact socket, so the kernel does one hash lookup.
std::optional<unsigned> query_owner(DiagLease& lease, const Endpoint& client, const Endpoint& server) {
    DiagRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = next_sequence();
    request.body.sdiag_family = static_cast<std::uint8_t>(client.family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = client.port;
    request.body.id.idiag_dport = server.port;
    std::memcpy(request.body.id.idiag_src, client.address.data(), sizeof request.body.id.idiag_src);
    std::memcpy(request.body.id.idiag_dst, server.address.data(), sizeof request.body.id.idiag_dst);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(lease.fd(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof request)) {
        lease.spoil();
        return std::nullopt;
    }

    std::array<char, 8192> reply;
    ssize_t length = ::recv(lease.fd(), reply.data(), reply.size(), 0);
    if (length < static_cast<ssize_t>(sizeof(nlmsghdr))) {
        lease.spoil();
        return std::nullopt;
    }
    nlmsghdr header{};
    std::memcpy(&header, reply.data(), sizeof header);
    if (header.nlmsg_seq != request.header.nlmsg_seq || header.nlmsg_len > static_cast<std::size_t>(length)) {
        lease.spoil();
        return std::nullopt;
    }
    // NLMSG_ERROR is the kernel's "no such socket" (ENOENT), or a refusal: either way, unknown.
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    inet_diag_msg found{};
    std::memcpy(&found, reply.data() + NLMSG_HDRLEN, sizeof found);
    if (found.id.idiag_sport != client.port || found.id.idiag_dport != server.port) return std::nullopt;
    // A socket no process holds any more (closed, or lingering in TIME_WAIT) has no inode, and
    // its uid field then says nothing about who made it.
    if (found.idiag_inode == 0) return std::nullopt;
    return found.idiag_uid;
}

}  // namespace

std::optional<unsigned> peer_owner(int socket) {
    sockaddr_storage peer{}, own{};
    socklen_t peer_length = sizeof peer, own_length = sizeof own;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&own), &own_length) != 0)
        return std::nullopt;
    auto client = endpoint_of(peer);
    auto server = endpoint_of(own);
    if (!client || !server || client->family != server->family) return std::nullopt;
    DiagLease lease;
    if (lease.fd() < 0) return std::nullopt;
    return query_owner(lease, *client, *server);
}

bool peer_is_same_user(int socket) {
    auto owner = peer_owner(socket);
    return owner && *owner == ::geteuid();
}

}  // namespace common

#endif
