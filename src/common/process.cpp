/*
 * Starts programs on POSIX systems through posix_spawnp, with every child set up the same way by
 * SpawnSetup, and offers three ways to use them. run_process and run_process_lines run a program
 * to its end under an optional deadline: Child starts and reaps it, and drain reads its outputs in
 * whole or as lines. OutputStream keeps a long-running child whose standard output is read piece
 * by piece. spawn_detached starts a program and forgets it. Children of the first two get a
 * process group of their own so that a kill also reaches what they started, and path_candidates
 * with find_on_path resolve a bare program name against PATH.
 */
#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

// Passed to every spawn, so each child inherits this process's environment as it is at that
// moment.
extern char** environ;

namespace common {

namespace {

using files::Fd;

// The two ends of one pipe, held in Fd objects; run resets the write end in the parent once the
// child has its copy.
struct Pipe {
    Fd read, write;
    bool open() {
        int fds[2];
        // pipe2 sets close-on-exec atomically, so a spawn on another thread at the same moment
        // cannot inherit these ends; the child receives only what the file actions copy onto 1 and
        // 2.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read.fd = fds[0];
        write.fd = fds[1];
        return true;
    }
};

// The pointers point into argv's own strings, so the result is valid only while argv lives
// unchanged. The const_cast fits the exec interface, which does not write through them. The
// trailing null ends the list.
std::vector<char*> arguments(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// What every child starts with: standard input from /dev/null, no descriptor of this process
// beyond the three standard ones (another thread may open one without close-on-exec at any
// moment), no blocked signals, and SIGPIPE at its default even if this process ignores it.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    // Callers add the group or session bit to these flags, and the bits take effect only once
    // apply_flags is called.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;

    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // A descriptor below 0 sends that output to /dev/null.
    void standard_streams(int out_fd, int err_fd) {
        // The actions run in this order inside the child: standard input first, then the pipe ends
        // copied onto 1 and 2, and only then every descriptor from 3 up is closed, which also
        // closes the original pipe descriptors the child inherited.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
        else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
        else posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }
    // It must come after the last change to flags, since the attributes hold a copy and not the
    // member itself.
    void apply_flags() { posix_spawnattr_setflags(&attributes, flags); }
};

// A started child; destruction kills and reaps it if it is still running.
class Child {
public:
    // Any early return in run leaves no running child behind, because a child still held here is
    // killed and reaped.
    ~Child() {
        if (pid_ > 0) {
            kill();
            wait();
        }
    }
    bool start(const std::vector<std::string>& argv, int out_fd, int err_fd) {
        SpawnSetup setup;
        setup.standard_streams(out_fd, err_fd);
        // A group of its own, so that a time-out also ends whatever the program started.
        setup.flags |= POSIX_SPAWN_SETPGROUP;
        setup.apply_flags();
        auto args = arguments(argv);
        // posix_spawnp searches PATH when args[0] has no slash. On failure pid_ goes back to -1,
        // so the destructor, kill and wait do nothing.
        int rc = posix_spawnp(&pid_, args[0], &setup.actions, &setup.attributes, args.data(), environ);
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }
    // Reaps the child; the exit code, or -1 when a signal ended it.
    int wait() {
        int status = 0;
        pid_t done;
        // Retries only on EINTR; any other failure leaves done at -1 and yields -1.
        while ((done = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        // Example: a child that calls exit(3) gives 3; one ended by SIGKILL gives -1.
        return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Kills the child and everything it started; it is still unreaped, so its group exists.
    void kill() {
        // The group is signalled first through the negative pid, which names the group that
        // SETPGROUP created with the child's own pid as its id; the child is then signalled on its
        // own as well.
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
    }
    // The exit code once the child has ended, or nothing when the deadline came first.
    std::optional<int> wait_until(std::chrono::steady_clock::time_point deadline) {
        while (true) {
            int status = 0;
            // WNOHANG keeps this from blocking; between checks it sleeps 5 ms until the deadline.
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            // Any error other than EINTR ends the wait with -1 and forgets the pid, so no later
            // kill or wait uses it.
            if (done < 0 && errno != EINTR) {
                pid_ = -1;
                return -1;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            ::usleep(5000);
        }
    }

private:
    pid_t pid_ = -1;
};

using Clock = std::chrono::steady_clock;

enum class Drained { Closed, TimedOut, Failed };

// Reads both pipes until both close or the deadline passes.
Drained drain(Fd& out, Fd& err, std::string& out_text, std::string& err_text,
           std::optional<Clock::time_point> deadline, const std::function<void(const std::string&)>* on_line) {
    // Holds the stdout bytes after the last newline, since a line can be split across reads.
    std::string pending;
    char buffer[65536];
    // Splits on newline and drops one trailing carriage return, so CRLF output gives the same
    // lines. Example: reads of "ab\r\ncd" and then "e" pass "ab" at once and "cde" only when flush
    // is set at the end.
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
    // Each pipe is reset at its end of file, so the loop ends only when both have closed.
    while (out.fd >= 0 || err.fd >= 0) {
        pollfd fds[2];
        int n = 0;
        if (out.fd >= 0) fds[n++] = {out.fd, POLLIN, 0};
        if (err.fd >= 0) fds[n++] = {err.fd, POLLIN, 0};
        int wait_ms = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return Drained::TimedOut;
            // Example: with 2.5 s left, poll waits at most 1000 ms, and the deadline is checked
            // again before the next poll.
            wait_ms = static_cast<int>(std::min<long long>(left, 1000));
        }
        int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Drained::Failed;
        }
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            // The pipe is matched by descriptor because fds holds only the pipes still open, so
            // its index alone does not tell which one it is.
            bool is_out = fds[i].fd == out.fd;
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // Zero means end of file; any other read error also closes that pipe so the loop can
            // still finish.
            if (got <= 0) {
                (is_out ? out : err).reset();
                continue;
            }
            if (is_out) {
                // With a line callback, stdout goes only to the callback and out_text stays empty;
                // stderr is always collected.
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
    // A partial last line is passed on only here, so a time-out or a poll failure returns without
    // it.
    emit_lines(true);
    return Drained::Closed;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options,
              const std::function<void(const std::string&)>* on_line) {
    RunResult result;
    // An empty argument list or program name returns the default result, with started false.
    if (argv.empty() || argv[0].empty()) return result;
    Pipe out, err;
    const bool capture = options.capture_output || on_line != nullptr;
    if (capture && (!out.open() || !err.open())) return result;
    Child child;
    // Without capture, both outputs go to /dev/null.
    if (!child.start(argv, capture ? out.write.fd : -1, capture ? err.write.fd : -1)) return result;
    result.started = true;
    // The parent's copies of the write ends must close now; while this process still held a
    // writer, drain would never see end of file.
    out.write.reset();
    err.write.reset();
    std::optional<Clock::time_point> deadline;
    if (options.timeout_seconds) {
        // Clamped so that the conversion to clock ticks cannot overflow.
        double seconds = std::clamp(*options.timeout_seconds, 0.0, 1e9);
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }
    if (capture) {
        Drained drained = drain(out.read, err.read, result.out, result.err, deadline, on_line);
        if (drained != Drained::Closed) {
            // Nothing more can be read: the child is ended rather than waited for blindly.
            result.timed_out = drained == Drained::TimedOut;
            // The child is killed and reaped; exit_code keeps its default value.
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
    // Without a deadline this blocks until the child exits, however long that takes.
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

// The child is set up as in run, with only standard output captured, standard error sent to
// /dev/null, and a process group of its own.
std::unique_ptr<OutputStream> OutputStream::start(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return nullptr;
    Pipe out;
    if (!out.open()) return nullptr;
    SpawnSetup setup;
    setup.standard_streams(out.write.fd, -1);
    setup.flags |= POSIX_SPAWN_SETPGROUP;
    setup.apply_flags();
    auto args = arguments(argv);
    pid_t pid = -1;
    // On failure `out` goes out of scope with both ends still in it.
    if (posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), environ) != 0) return nullptr;
    // The object owns the read end from here; the write end closes with `out` so that the
    // output ends when the child does.
    std::unique_ptr<OutputStream> stream(new OutputStream(pid, out.read.fd));
    out.read.fd = -1;
    return stream;
}

// Kills the group unconditionally, even after a normal exit, then reaps the child, retrying on
// EINTR.
OutputStream::~OutputStream() {
    stop();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

void OutputStream::stop() {
    // The child stays unreaped until the destructor, so the group id it names cannot be taken by
    // another process in the meantime.
    stopped_.store(true);
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
}

// Data sets got; Waiting means that nothing came within wait_ms (-1 waits without limit) or that a
// signal interrupted; Ended means end of file or an error. The descriptor is not closed here, so a
// call after the end polls again and again gives Ended.
OutputStream::Read OutputStream::read_some(char* buffer, std::size_t size, int wait_ms, std::size_t& got) {
    got = 0;
    if (out_.fd < 0) return Read::Ended;
    pollfd ready_fd{out_.fd, POLLIN, 0};
    int ready = ::poll(&ready_fd, 1, wait_ms);
    if (ready == 0 || (ready < 0 && errno == EINTR)) return Read::Waiting;
    if (ready < 0) return Read::Ended;
    ssize_t n = ::read(out_.fd, buffer, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Read::Waiting;
    if (n <= 0) return Read::Ended;
    got = static_cast<std::size_t>(n);
    return Read::Data;
}

// POSIX_SPAWN_SETSID starts a new session, so a kill aimed at this process's group does not reach
// the program; all three standard streams are /dev/null.
bool spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return false;
    SpawnSetup setup;
    setup.standard_streams(-1, -1);
    setup.flags |= POSIX_SPAWN_SETSID;
    setup.apply_flags();
    auto args = arguments(argv);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), environ) != 0) return false;
    // Nobody waits for the program; a detached thread reaps it whenever it ends.
    try {
        // The pid is captured by value, so the thread outlives this call safely.
        std::thread([pid] {
            int status;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // The program runs all the same; it stays a zombie until this process ends.
    }
    return true;
}

std::vector<std::string> path_candidates(std::string_view program, std::string_view search_path, common::Os os,
                                         std::string_view pathext) {
    const char list_separator = common::is_windows(os) ? ';' : ':';
    // Empty parts are kept: "a::b" gives "a", "", "b", and an empty text gives one empty part.
    auto split = [](std::string_view text, char by) {
        std::vector<std::string> parts;
        std::size_t at = 0;
        while (true) {
            std::size_t end = text.find(by, at);
            parts.emplace_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
            if (end == std::string_view::npos) break;
            at = end + 1;
        }
        return parts;
    };
    std::vector<std::string> names;
    if (common::is_windows(os)) {
        // Suffixes are compared without regard to ASCII case. A name already ending in a PATHEXT
        // suffix, and longer than it, is tried as it is; otherwise each suffix is appended in
        // order. Example: "ffmpeg" with ".COM;.EXE" tries ffmpeg.COM and then ffmpeg.EXE in each
        // folder, while "tool.exe" tries only tool.exe.
        const std::string lowered = common::text::ascii_lower(program);
        bool has_suffix = false;
        for (const auto& suffix : split(pathext, ';')) {
            if (suffix.empty()) continue;
            const std::string lowered_suffix = common::text::ascii_lower(suffix);
            if (lowered.size() > lowered_suffix.size() && lowered.ends_with(lowered_suffix)) has_suffix = true;
        }
        if (has_suffix) names.emplace_back(program);
        else
            for (const auto& suffix : split(pathext, ';'))
                if (!suffix.empty()) names.push_back(std::string(program) + suffix);
    } else {
        names.emplace_back(program);
    }
    std::vector<std::string> candidates;
    for (auto folder : split(search_path, list_separator)) {
        // An empty PATH entry stands for the current directory.
        if (folder.empty()) folder = ".";
        for (const auto& name : names) candidates.push_back(common::paths::join(folder, name, os));
    }
    return candidates;
}

std::optional<std::string> find_on_path(const std::string& program, common::Os os) {
    // A name that contains a path separator is never searched for.
    if (program.empty() || program.find('/') != std::string::npos ||
        (common::is_windows(os) && program.find('\\') != std::string::npos))
        return std::nullopt;
    // env, not env_nonempty: an unset PATH uses this default list, while a PATH set to empty
    // splits into one empty entry and so searches only the current directory.
    auto search_path = common::env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    auto pathext = common::env_nonempty("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD");
    for (const auto& candidate : path_candidates(program, search_path, os, pathext)) {
        struct stat info{};
        // Only regular files count. Off Windows the file must also be executable according to
        // access, which checks with the real user and group ids.
        if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (common::is_windows(os) || ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

}  // namespace common
