#include "app/service/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "common/peer_owner.hpp"

namespace app::service {

namespace {

// The answer to a connection from another account, written before anything of it is read.
constexpr std::string_view REFUSAL =
    "HTTP/1.1 403 Forbidden\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 14\r\n"
    "Connection: close\r\n"
    "\r\n"
    "403 Forbidden\n";

int milliseconds(time_t seconds, time_t microseconds) {
    auto total = static_cast<long long>(seconds) * 1000 + microseconds / 1000;
    return static_cast<int>(std::clamp<long long>(total, 0, 24LL * 3600 * 1000));
}

// True when the socket has `events` within the time (POLLHUP and POLLERR count, so that the
// next read or write sees the end).
bool wait_for(int socket, short events, int timeout_ms) {
    pollfd entry{socket, events, 0};
    for (;;) {
        int ready = ::poll(&entry, 1, timeout_ms);
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

std::string numeric_host(const sockaddr_storage& address) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    const void* raw = nullptr;
    if (address.ss_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in&>(address).sin_addr;
    else if (address.ss_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (raw == nullptr || ::inet_ntop(address.ss_family, raw, text.data(), text.size()) == nullptr) return {};
    return text.data();
}

int port_of(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

using AddressOf = int (*)(int, sockaddr*, socklen_t*);
void describe(int socket, AddressOf address_of, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (address_of(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    ip = numeric_host(address);
    port = port_of(address);
}

// One connection's byte stream as the HTTP library reads and writes it. Reads are buffered:
// the library reads request lines a byte at a time. The buffer lives as long as the connection,
// so bytes of a following request read along with this one are kept for it.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int socket, int read_timeout_ms, int write_timeout_ms)
        : socket_(socket), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms) {}

    bool is_readable() const override { return buffered() > 0 || wait_for(socket_, POLLIN, read_timeout_ms_); }
    // A write waits for room itself, within the write time-out; asking first would cost a poll
    // on every write of every answer.
    bool is_writable() const override { return true; }

    // True when another request has begun to arrive within the idle time (or the peer closed,
    // which the next read finds).
    bool wait_for_request(int idle_ms) { return buffered() > 0 || fill_buffer() || wait_for(socket_, POLLIN, idle_ms); }

    // The bytes read and not yet taken, for a direct answerer to look at.
    std::string_view waiting() const { return {buffer_.data() + begin_, buffered()}; }
    // Adds what arrives next to the waiting bytes, waiting for it within the read time-out.
    // False when the buffer is full, nothing came in time, or the peer ended.
    bool read_more() {
        if (begin_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, buffered());
            end_ -= begin_;
            begin_ = 0;
        }
        if (end_ == buffer_.size()) return false;
        for (;;) {
            ssize_t received = receive(buffer_.data() + end_, buffer_.size() - end_);
            if (received > 0) {
                end_ += static_cast<std::size_t>(received);
                return true;
            }
            if (received == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
            if (!wait_for(socket_, POLLIN, read_timeout_ms_)) return false;
        }
    }
    // Takes bytes a direct answer has consumed.
    void consume(std::size_t count) { begin_ += std::min(count, buffered()); }

    // Reads what has arrived at once, and waits (within the read time-out) only when nothing
    // has: a request usually arrives whole, before the library asks for it.
    ssize_t read(char* out, size_t size) override {
        if (buffered() > 0) return take_buffered(out, size);
        for (;;) {
            const bool direct = size >= buffer_.size();
            ssize_t received = direct ? receive(out, size) : receive(buffer_.data(), buffer_.size());
            if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!wait_for(socket_, POLLIN, read_timeout_ms_)) return -1;
                continue;
            }
            if (direct || received <= 0) return received;
            begin_ = 0;
            end_ = static_cast<std::size_t>(received);
            return take_buffered(out, size);
        }
    }

    // Sends at once, and waits (within the write time-out) only while the socket's buffer is
    // full. A partial send is returned as it is; the library sends the rest.
    ssize_t write(const char* data, size_t size) override {
        for (;;) {
            ssize_t sent = ::send(socket_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent >= 0) return sent;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            if (!wait_for(socket_, POLLOUT, write_timeout_ms_)) return -1;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        describe(socket_, ::getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        describe(socket_, ::getsockname, ip, port);
    }
    socket_t socket() const override { return socket_; }

private:
    std::size_t buffered() const { return end_ - begin_; }
    ssize_t take_buffered(char* out, size_t size) {
        std::size_t count = std::min(size, buffered());
        std::memcpy(out, buffer_.data() + begin_, count);
        begin_ += count;
        return static_cast<ssize_t>(count);
    }
    // Never blocks: EAGAIN when nothing has arrived.
    ssize_t receive(char* out, size_t size) {
        for (;;) {
            ssize_t received = ::recv(socket_, out, size, MSG_DONTWAIT);
            if (received >= 0 || errno != EINTR) return received;
        }
    }
    // True when bytes (or the peer's end, which the next read reports) were there already.
    bool fill_buffer() {
        ssize_t received = receive(buffer_.data(), buffer_.size());
        if (received < 0) return false;
        begin_ = 0;
        end_ = static_cast<std::size_t>(received);
        return true;
    }

    int socket_;
    int read_timeout_ms_, write_timeout_ms_;
    // Room for a whole request head of the player's, so that a direct answerer sees it at once.
    std::array<char, MAX_DIRECT_HEAD> buffer_{};
    std::size_t begin_ = 0, end_ = 0;
};

// TCP_NODELAY, since an answer's head and body may leave in separate writes; a send time-out of
// the write time-out, since a direct answer's sendfile waits for room in the socket's buffer
// and that wait must end like every other write's.
void set_connection_options(int socket, timeval write_timeout) {
    int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &write_timeout, sizeof write_timeout);
}

void close_connection(int socket) {
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
}

// Errors of accept() that concern only the connection being accepted (it was reset before it
// was taken, for instance), or a signal: the next one is accepted at once.
bool passing_accept_error(int error) {
    switch (error) {
        case EINTR: case EAGAIN: case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT:
        case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case EPERM:
            return true;
        default:
            return false;
    }
}

// Out of descriptors or memory: the pending connection stays queued and is tried again shortly.
bool resource_accept_error(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

int accept_connection(int listener) {
#if defined(__linux__)
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#else
    int socket = ::accept(listener, nullptr, nullptr);
    if (socket >= 0) ::fcntl(socket, F_SETFD, FD_CLOEXEC);
    return socket;
#endif
}

std::string listen_failure(int port, int error) {
    std::string where = "cannot listen on 127.0.0.1:" + std::to_string(port);
    if (error == EADDRINUSE) return where + ": the port is already in use (is another copy running?)";
    return where + ": " + std::strerror(error);
}

}  // namespace


LoopbackServer::LoopbackServer(ThreadStarter start_thread) : start_thread_(std::move(start_thread)) {
    set_keep_alive_max_count(MAX_REQUESTS_PER_CONNECTION);
}

LoopbackServer::~LoopbackServer() {
    stop_accepting();
    std::unique_lock lock(connections_mutex_);
    connections_ended_.wait(lock, [this] { return live_connections_ == 0 && threads_ == 0; });
    lock.unlock();
    if (listener_ >= 0) ::close(listener_);
}

int LoopbackServer::listen_on_loopback(int port) {
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) throw ListenError(listen_failure(port, errno));
    // SO_REUSEADDR lets a restarted service bind while connections of the last run linger in
    // TIME_WAIT; it never lets a second socket listen on the port beside a live one.
    int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t length = sizeof address;
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket, LISTEN_BACKLOG) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        int error = errno;
        ::close(socket);
        throw ListenError(listen_failure(port, error));
    }
    if (listener_ >= 0) ::close(listener_);
    listener_ = socket;
    // The library streams an answer's body only while its listening socket is set: that is how
    // it tells a running server from one being stopped.
    svr_sock_ = socket;
    return ntohs(address.sin_port);
}

timeval LoopbackServer::write_timeout() const {
    return {static_cast<time_t>(write_timeout_sec_), static_cast<suseconds_t>(write_timeout_usec_)};
}

void LoopbackServer::serve_connections() {
    // Set now that the time-outs are final; accepted sockets take them from here.
    set_connection_options(listener_, write_timeout());
    while (!stopping_) {
        int socket = accept_connection(listener_);
        if (socket >= 0) {
            hand_over(socket);
            continue;
        }
        const int error = errno;
        if (stopping_ || passing_accept_error(error)) continue;
        if (!resource_accept_error(error)) return;  // the listening socket itself is gone
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void LoopbackServer::stop_accepting() {
    if (stopping_.exchange(true)) return;
    {
        // Idle connection threads end instead of waiting for a next connection.
        std::lock_guard lock(connections_mutex_);
        connection_waiting_.notify_all();
    }
    // Wakes a blocked accept(); the socket itself is closed with the server. Bodies still
    // streaming end too.
    svr_sock_ = INVALID_SOCKET;
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
}

void LoopbackServer::hand_over(int socket) {
    {
        std::lock_guard lock(connections_mutex_);
        ++live_connections_;
        // Only a thread already idle takes the connection; otherwise a new one is started, so
        // a connection never waits behind another one.
        if (idle_threads_ > waiting_connections_.size()) {
            waiting_connections_.push_back(socket);
            connection_waiting_.notify_one();
            return;
        }
        ++threads_;
    }
    try {
        start_thread_([this, socket] { run_connections(socket); });
    } catch (...) {
        // No thread could be made (too many threads, no memory): this connection is closed
        // unanswered and the service goes on accepting.
        close_connection(socket);
        std::lock_guard lock(connections_mutex_);
        --threads_;
        if (--live_connections_ == 0 && threads_ == 0) connections_ended_.notify_all();
    }
}

void LoopbackServer::run_connections(int socket) {
    for (;;) {
        try {
            serve_connection(socket);
        } catch (...) {
            // The library answers handler failures itself; anything else ends this
            // connection only.
        }
        close_connection(socket);

        std::unique_lock lock(connections_mutex_);
        --live_connections_;
        if (!stopping_ && idle_threads_ < MAX_IDLE_CONNECTION_THREADS) {
            ++idle_threads_;
            connection_waiting_.wait_for(lock, IDLE_CONNECTION_THREAD_TIME,
                                         [this] { return !waiting_connections_.empty() || stopping_; });
            --idle_threads_;
        }
        // A connection handed over counts on an idle thread, so one is taken even when stopping.
        if (waiting_connections_.empty()) {
            // The last touch of this server: the destructor may run once the lock is released.
            if (--threads_ == 0 && live_connections_ == 0) connections_ended_.notify_all();
            return;
        }
        socket = waiting_connections_.front();
        waiting_connections_.pop_front();
    }
}

void LoopbackServer::serve_connection(int socket) {
    if (!common::peer_is_same_user(socket)) {
        // Nothing of the request is read, so nothing of it can reach a handler.
        ::send(socket, REFUSAL.data(), REFUSAL.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return;
    }
#if !defined(__linux__)
    // Linux gives every accepted socket the listening socket's options (two calls saved on
    // each connection); elsewhere they are set on each.
    set_connection_options(socket, write_timeout());
#endif

    const int write_timeout_ms = milliseconds(write_timeout_sec_, write_timeout_usec_);
    ConnectionStream stream(socket, milliseconds(read_timeout_sec_, read_timeout_usec_), write_timeout_ms);
    const int idle_ms = milliseconds(keep_alive_timeout_sec_, 0);
    for (std::size_t served = 0; served < keep_alive_max_count_; ++served) {
        if (stopping_ || !stream.wait_for_request(idle_ms)) return;
        const bool last = served + 1 == keep_alive_max_count_;
        if (direct_answerer_) {
            const ConnectionTerms terms{write_timeout_ms, static_cast<long long>(keep_alive_timeout_sec_),
                                        keep_alive_max_count_, last, &stopping_};
            DirectVerdict verdict = direct_answerer_(stream.waiting(), socket, terms);
            while (verdict.kind == DirectVerdict::Incomplete)
                verdict = stream.read_more() ? direct_answerer_(stream.waiting(), socket, terms) : DirectVerdict{};
            if (verdict.kind == DirectVerdict::Answered) {
                if (!verdict.keep_open) return;
                stream.consume(verdict.consumed);
                continue;
            }
        }
        bool closed_by_request = false;
        if (!process_request(stream, last, closed_by_request, nullptr) || closed_by_request) return;
    }
}

}  // namespace app::service
