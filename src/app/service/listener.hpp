// The service's listening socket and its connections. The HTTP library parses requests and
// writes answers; accepting connections is done here, so that each connection is checked and
// set up before a byte of it is read:
// - one copy of the service per port (SO_REUSEADDR only, never SO_REUSEPORT, which would let a
//   second copy share the port and split the connections between two libraries);
// - an accept queue deep enough for bursts while the machine is busy;
// - a thread per connection, so a native dialog or a long video stream never holds up other
//   requests; a connection for which no thread can be made is closed, and accepting goes on;
//   threads whose connection ended wait a while for the next one, so a new connection seldom
//   pays for starting a thread (only an idle thread takes one; accepting never waits for it);
// - only the account that runs the service gets in (common/peer_owner.hpp);
// - TCP_NODELAY, since an answer's header and body leave in separate writes and the body must
//   not wait for the client's delayed acknowledgement;
// - as many requests per connection as the client sends, up to a generous cap;
// - requests the service can answer without the library (a direct answerer: the player's file
//   requests) are answered on the connection itself, between the library's requests, which
//   saves the library's work for each request of a stream of ranges.
#pragma once

#include <httplib.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "common/limits.hpp"
#include "common/threads.hpp"

namespace app::service {

using common::limits::LISTEN_BACKLOG;
using common::limits::MAX_REQUESTS_PER_CONNECTION;
// Connection threads kept waiting for a next connection, and for how long each waits.
inline constexpr std::size_t MAX_IDLE_CONNECTION_THREADS = 8;
inline constexpr std::chrono::seconds IDLE_CONNECTION_THREAD_TIME{30};

// The listening socket could not be made; what() is one line naming the address and the cause.
struct ListenError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using common::ThreadStarter;

// The longest request head a direct answerer sees whole; a longer one goes to the library.
inline constexpr std::size_t MAX_DIRECT_HEAD = 8192;

// What a direct answer must know of its connection.
struct ConnectionTerms {
    int write_timeout_ms = 0;
    // For the library's own Keep-Alive header, which a direct answer writes the same way.
    long long keep_alive_timeout_sec = 0;
    std::size_t max_requests = 0;
    bool last = false;  // the connection's last request: the answer closes it
    const std::atomic<bool>* stopping = nullptr;  // the server is stopping: a long answer ends
};

// What a direct answerer did with the bytes waiting on a connection.
struct DirectVerdict {
    enum Kind { Incomplete, Library, Answered } kind = Library;
    std::size_t consumed = 0;  // Answered: bytes of the request it took (its head)
    bool keep_open = false;    // Answered: the connection may serve another request
};

// Looks at the bytes of the next request that have arrived, none of them taken yet. It either
// declines (Library: the library reads the request from its first byte, and nothing was
// written), waits for more bytes (Incomplete), or writes the whole answer to the socket itself
// (Answered).
using DirectAnswerer = std::function<DirectVerdict(std::string_view waiting, int socket, const ConnectionTerms&)>;

class LoopbackServer : public httplib::Server {
public:
    explicit LoopbackServer(ThreadStarter start_thread = common::start_detached_thread);
    // Stops accepting and waits for the connections still being served to end.
    ~LoopbackServer() override;
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Binds 127.0.0.1:port (0: a port the system picks) and listens. Returns the port; throws
    // ListenError.
    int listen_on_loopback(int port);
    // Accepts and serves connections; returns once stop_accepting() was called.
    void serve_connections();
    void stop_accepting();
    // Set before serving connections.
    void set_direct_answerer(DirectAnswerer answerer) { direct_answerer_ = std::move(answerer); }

private:
    void hand_over(int socket);
    // A connection thread's life: its first connection, then any handed to it while it idles.
    void run_connections(int socket);
    void serve_connection(int socket);
    timeval write_timeout() const;

    ThreadStarter start_thread_;
    DirectAnswerer direct_answerer_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::mutex connections_mutex_;
    std::condition_variable connections_ended_;
    std::size_t live_connections_ = 0;  // accepted and not yet closed, waiting ones included
    std::condition_variable connection_waiting_;
    std::deque<int> waiting_connections_;  // handed to idle threads, not yet taken
    std::size_t idle_threads_ = 0;
    std::size_t threads_ = 0;  // connection threads alive
};

}  // namespace app::service
