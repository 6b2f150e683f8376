// Child processes started from an argument vector, never through a shell.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "common/platform.hpp"

namespace common {

struct RunOptions {
    std::optional<double> timeout_seconds;  // the child is killed and reaped when it runs longer
    bool capture_output = true;             // false: stdout and stderr go to /dev/null
};

struct RunResult {
    bool started = false;    // false when the program could not be executed at all
    bool timed_out = false;
    int exit_code = -1;      // -1 when killed by a signal or not started
    std::string out;
    std::string err;
};

// Runs the program to its end (or its time-out), reading both outputs at once so that a
// child writing much to either never blocks. The environment is inherited.
RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

// Starts the program in a session of its own and does not wait for it; a background thread
// reaps it when it ends, so it never lingers as a zombie. False when it could not be executed.
bool spawn_detached(const std::vector<std::string>& argv);

// Runs the program and hands every line of its standard output to `on_line` as it arrives;
// standard error is collected. A time-out kills the child.
RunResult run_process_lines(const std::vector<std::string>& argv, const std::function<void(const std::string&)>& on_line,
                            const RunOptions& options = {});

// A child whose standard output is read by the caller as it comes, for output too long to hold
// (a video converted on the fly). Standard input and error are /dev/null. The child runs in a
// process group of its own; stop() kills the group from any thread, and destruction kills and
// reaps it, so a child never outlives its owner.
class OutputStream {
public:
    // Nothing when the program could not be executed.
    static std::unique_ptr<OutputStream> start(const std::vector<std::string>& argv);
    ~OutputStream();
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    // What read_some found.
    enum class Read { Data, Waiting, Ended };
    // Reads what the child has written, waiting at most `wait_ms` for it: Data with `got` set,
    // Waiting when nothing came in time, Ended when the output closed (the child ended or was
    // stopped) or cannot be read.
    Read read_some(char* buffer, std::size_t size, int wait_ms, std::size_t& got);
    // Kills the child and whatever it started; safe from another thread while one reads.
    void stop();
    bool stopped() const { return stopped_.load(); }
    pid_t pid() const { return pid_; }

private:
    OutputStream(pid_t pid, int out_fd) : pid_(pid), out_(out_fd) {}
    const pid_t pid_;  // unreaped until destruction, so the number cannot pass to another process
    files::Fd out_;  // the read end of the child's output
    std::atomic<bool> stopped_{false};
};

// The files a PATH search tries for `program`, in order: each folder of `search_path` (split
// by the system's list separator, an empty entry meaning the current folder) joined with the
// name; on Windows with each suffix of `pathext` unless the name already ends in one of them.
std::vector<std::string> path_candidates(std::string_view program, std::string_view search_path,
                                         common::Os os = common::host_os(),
                                         std::string_view pathext = ".COM;.EXE;.BAT;.CMD");

// The full path of a program found on PATH (on Windows also by PATHEXT), or nothing.
std::optional<std::string> find_on_path(const std::string& program, common::Os os = common::host_os());

// The creation flag every child is started with so that no console window opens for it:
// CREATE_NO_WINDOW on Windows, nothing elsewhere.
constexpr unsigned long no_window_flag(common::Os os = common::host_os()) {
    return common::is_windows(os) ? 0x08000000ul : 0ul;
}

}  // namespace common
