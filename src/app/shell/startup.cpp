/*
 * Implements the shell's start-up steps that need no window. Two of them write the process
 * environment: PATH gains common tool folders, and DRAVIK_FFMPEG points at a bundled ffmpeg, so
 * they must run before anything reads those variables. pick_port only probes a loopback port and
 * releases it, leaving the service to bind it afterwards. wait_ready then polls that port until it
 * accepts connections. A small owning socket wrapper and a loopback address builder are shared by
 * the probing and the polling.
 */
#include "app/shell/startup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/paths.hpp"

namespace app::shell {

// Only an exact "--server" argument counts; "--server=1" does not.
bool server_only(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "--server") != args.end();
}

std::string extended_search_path(std::optional<std::string> path,
                                 const std::function<bool(const std::string&)>& is_dir) {
    // Each folder found goes to the front, so with both present and PATH "/usr/bin" the result is
    // "/usr/local/bin:/opt/homebrew/bin:/usr/bin".
    for (const char* folder : {"/opt/homebrew/bin", "/usr/local/bin"}) {
        if (!is_dir(folder)) continue;
        // A plain substring test: a longer path that begins with the folder counts as present.
        if (path && path->find(folder) != std::string::npos) continue;
        // An unset or empty PATH becomes just the folder, so no empty entry follows a colon.
        path = (path && !path->empty()) ? std::string(folder) + ":" + *path : std::string(folder);
    }
    // With no folder found and PATH unset, the result is the empty string.
    return path.value_or("");
}

void extend_search_path() {
    if (common::is_windows()) return;
    auto current = common::env("PATH");
    std::string extended = extended_search_path(current, [](const std::string& folder) {
        std::error_code error;
        return std::filesystem::is_directory(folder, error);
    });
    // Writes when the text changed or PATH was unset; an unset PATH with no folder found is set to
    // the empty string.
    if (!current || extended != *current) ::setenv("PATH", extended.c_str(), 1);
}

void announce_packaged_ffmpeg(const std::string& base) {
    // ffmpeg.exe is tried first; the first regular file found ends the search even when the
    // variable already exists and is left as it is.
    for (const char* name : {"ffmpeg.exe", "ffmpeg"}) {
        std::string candidate = common::paths::join(common::paths::join(base, "ffmpeg_bin"), name);
        struct stat info{};
        // stat follows symbolic links, so a link to a regular file counts; a directory or a
        // missing path is skipped.
        if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (!common::env("DRAVIK_FFMPEG")) ::setenv("DRAVIK_FFMPEG", candidate.c_str(), 1);
        return;
    }
}

namespace {

// Owns one IPv4 TCP socket and closes it when leaving scope; copying is deleted so the descriptor
// is closed once. fd is negative when socket() failed, and callers check it.
struct Socket {
    int fd;
    Socket() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

int pick_port() {
    // 8086 first; 0 lets the system choose, for systems that reserve 8086 though nothing uses it.
    for (int candidate : {8086, 0}) {
        // A fresh socket for each candidate, closed at the end of the iteration, so the port is
        // free again for the service.
        Socket probe;
        if (probe.fd < 0) continue;
        if (!common::is_windows()) {
            int yes = 1;
            ::setsockopt(probe.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        }
        auto address = loopback(candidate);
        if (::bind(probe.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) continue;
        socklen_t length = sizeof address;
        // Reads back the port actually bound: for candidate 0 it is the one the system picked, for
        // 8086 it is 8086.
        if (::getsockname(probe.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
        return ntohs(address.sin_port);
    }
    // 0 means neither attempt bound; callers treat it as no usable port.
    return 0;
}

namespace {

// True only when a TCP connection to the loopback port completes within limit; the socket is
// closed on return either way.
bool try_connect(int port, std::chrono::milliseconds limit) {
    Socket s;
    if (s.fd < 0) return false;
    int flags = ::fcntl(s.fd, F_GETFL, 0);
    ::fcntl(s.fd, F_SETFL, flags | O_NONBLOCK);
    auto address = loopback(port);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
    // Any immediate failure other than in-progress, such as a refused connection, ends this
    // attempt.
    if (errno != EINPROGRESS) return false;
    pollfd waiting{s.fd, POLLOUT, 0};
    // poll gives 0 on timeout and -1 on error; only one ready descriptor goes on.
    if (::poll(&waiting, 1, static_cast<int>(limit.count())) != 1) return false;
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error == 0;
}

}  // namespace

bool wait_ready(int port, double seconds) {
    using Clock = std::chrono::steady_clock;  // does not jump with the wall clock
    // For 20.0 seconds each round takes 100 to 350 ms (connect plus pause), so there are about 57
    // to 200 attempts before giving up.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < deadline) {
        if (try_connect(port, std::chrono::milliseconds(250))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::string service_address(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// Only NoWindow uses address, and only NoWindow and StartFailed use failure_name.
std::string alert_text(Alert which, const std::string& failure_name, const std::string& address) {
    switch (which) {
        case Alert::WebView2Missing:
            return std::string("Dravik Zudev needs the Microsoft Edge WebView2 Runtime.\n\n"
                               "It's a free download from Microsoft:\n") +
                   WEBVIEW2_URL + "\n\nInstall it, then start Dravik Zudev again.";
        case Alert::NoPort:
            return "Dravik Zudev couldn't open a local port to run on.\n\n"
                   "Another copy may already be running \u2014 check the taskbar, or close it from Task "
                   "Manager and try again.";
        case Alert::NotReady:
            return "Dravik Zudev couldn't start its local service.\n\n"
                   "If an antivirus or firewall is blocking it, allow \"Dravik Zudev\" and try again.";
        case Alert::NoWindow:
            return "Dravik Zudev couldn't open its own window (" + failure_name + ").\n\n"
                   "It will open in your web browser instead, at " + address + "\n\n"
                   "Closing the browser tab won't quit it \u2014 end \"Dravik Zudev\" from Task Manager when "
                   "you're done.";
        case Alert::StartFailed:
            return "Dravik Zudev couldn't start.\n\n" + failure_name;
    }
    // Reached only for a value outside the named members, which gives empty text.
    return {};
}

}  // namespace app::shell
