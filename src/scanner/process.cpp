/*
 * Runs programs as child processes from an argument vector with posix_spawnp, standard input from
 * /dev/null and standard output and error either piped back or sent to /dev/null. run opens two
 * close-on-exec pipes, starts a Child, closes its own write ends, then drain polls both read ends
 * until they close or the deadline passes; only then is the exit reaped, still within the same
 * deadline. Fd and Child release their resource in their destructors, so each early return closes
 * descriptors and kills and reaps a started child. spawn_detached starts a program in a new
 * session and reaps it from a detached thread, and find_on_path walks PATH for an executable
 * regular file.
 */
#include "scanner/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/platform.hpp"

extern char** environ;

namespace scanner {

namespace {

// Owns one descriptor, -1 meaning none; reset closes it at most once, so destruction after an
// explicit reset does nothing.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct Pipe {
    Fd read, write;
    bool open() {
        int fds[2];
        // O_CLOEXEC keeps these ends out of the child; the dup2 actions in start still give it
        // copies on descriptors 1 and 2, which do not carry the flag.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read.fd = fds[0];
        write.fd = fds[1];
        return true;
    }
};

// A started child; destruction kills and reaps it if it is still running.
class Child {
public:
    // pid_ is above zero only for a child started and not yet reaped, since wait and wait_until
    // set it back to -1.
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    bool start(const std::vector<std::string>& argv, int out_fd, int err_fd) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child never reads input, so it cannot stall waiting on a terminal.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
        else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
        else posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // posix_spawnp searches PATH when args[0] holds no slash, and the child gets this
        // process's environment.
        int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }
    // Reaps the child; the exit code, or -1 when a signal ended it.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void kill() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
    }
    // The exit code once the child has ended, or nothing when the deadline came first.
    std::optional<int> wait_until(std::chrono::steady_clock::time_point deadline) {
        while (true) {
            int status = 0;
            // WNOHANG makes waitpid return 0 while the child still runs, so the loop checks every
            // 5 ms until the deadline.
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (done < 0 && errno != EINTR) {
                pid_ = -1;
                return -1;
            }
            // On time-out pid_ stays set, so the caller's kill and wait, or the destructor, still
            // reap the child.
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            ::usleep(5000);
        }
    }

private:
    pid_t pid_ = -1;
};

using Clock = std::chrono::steady_clock;

// Reads both pipes until both close or the deadline passes. Returns false on time-out.
bool drain(Fd& out, Fd& err, std::string& out_text, std::string& err_text,
           std::optional<Clock::time_point> deadline, const std::function<void(const std::string&)>* on_line) {
    std::string pending;
    char buffer[65536];
    // Hands each whole line to the handler, dropping a trailing carriage return so CRLF output
    // gives the same lines; with flush the last unterminated piece goes too. Example: pending
    // "a\r\nb" gives "a" and keeps "b" until the flush.
    auto emit_lines = [&](bool flush) {
        if (on_line == nullptr) return;
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            pending.erase(0, nl + 1);
            (*on_line)(line);
        }
        if (flush && !pending.empty()) {
            (*on_line)(pending);
            pending.clear();
        }
    };
    // Each pipe is reset once its read returns end of file or an error, so the loop ends when both
    // writers have closed, not merely when the child exits.
    while (out.fd >= 0 || err.fd >= 0) {
        pollfd fds[2];
        int n = 0;
        if (out.fd >= 0) fds[n++] = {out.fd, POLLIN, 0};
        if (err.fd >= 0) fds[n++] = {err.fd, POLLIN, 0};
        int wait_ms = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return false;
            // Poll waits at most a second and the time left is recomputed each round; 2500 ms left
            // gives waits of 1000, about 1000, then about 500.
            wait_ms = static_cast<int>(std::min<long long>(left, 1000));
        }
        int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            // A poll failure other than EINTR ends reading and counts as finished, not as a
            // time-out.
            return true;
        }
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            bool is_out = fds[i].fd == out.fd;
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                (is_out ? out : err).reset();
                continue;
            }
            if (is_out) {
                // With a line handler, standard output goes to it and out_text stays empty;
                // standard error is always collected.
                if (on_line) {
                    pending.append(buffer, static_cast<std::size_t>(got));
                    emit_lines(false);
                } else {
                    out_text.append(buffer, static_cast<std::size_t>(got));
                }
            } else {
                err_text.append(buffer, static_cast<std::size_t>(got));
            }
        }
    }
    emit_lines(true);
    return true;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options,
              const std::function<void(const std::string&)>* on_line) {
    RunResult result;
    if (argv.empty() || argv[0].empty()) return result;
    Pipe out, err;
    // A line handler needs the pipes even when capture_output is false.
    const bool capture = options.capture_output || on_line != nullptr;
    if (capture && (!out.open() || !err.open())) return result;
    Child child;
    if (!child.start(argv, capture ? out.write.fd : -1, capture ? err.write.fd : -1)) return result;
    result.started = true;
    // Closing the parent's write ends lets drain see end of file once the child is done; kept
    // open, the read ends would never close.
    out.write.reset();
    err.write.reset();
    std::optional<Clock::time_point> deadline;
    // One deadline covers both the reading and the wait for exit, so timeout_seconds bounds the
    // whole run.
    if (options.timeout_seconds)
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(*options.timeout_seconds));
    if (capture) {
        if (!drain(out.read, err.read, result.out, result.err, deadline, on_line)) {
            // A timed-out run keeps exit_code at -1 and whatever output arrived before the
            // deadline.
            result.timed_out = true;
            child.kill();
            child.wait();
            return result;
        }
    }
    if (deadline) {
        // The outputs are closed (or were not captured); the exit must still come in time.
        auto code = child.wait_until(*deadline);
        if (!code) {
            result.timed_out = true;
            child.kill();
            child.wait();
            return result;
        }
        result.exit_code = *code;
        return result;
    }
    result.exit_code = child.wait();
    return result;
}

}  // namespace

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
    return run(argv, options, nullptr);
}

RunResult run_process_lines(const std::vector<std::string>& argv,
                            const std::function<void(const std::string&)>& on_line, const RunOptions& options) {
    return run(argv, options, &on_line);
}

bool spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return false;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // POSIX_SPAWN_SETSID puts the program in its own session, apart from this process's terminal
    // and process group.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return false;
    // Nobody waits for the program; a detached thread reaps it whenever it ends.
    std::thread([pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

std::optional<std::string> find_on_path(const std::string& program) {
    // A name with a slash is already a path, which PATH search does not apply to.
    if (program.find('/') != std::string::npos) return std::nullopt;
    // Without PATH a fixed list of the usual system folders is searched.
    auto path = common::env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::size_t at = 0;
    // The <= bound lets a trailing colon yield one last empty entry: "/bin:" tries /bin and then
    // the current folder.
    while (at <= path.size()) {
        std::size_t colon = path.find(':', at);
        std::string dir = path.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        // An empty PATH entry stands for the current folder.
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + program;
        struct stat info{};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    return std::nullopt;
}

}  // namespace scanner
