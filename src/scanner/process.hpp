// Child processes started from an argument vector, never through a shell.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace scanner {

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

// Starts the program and does not wait for it; the child is reaped by the system (it is
// orphaned through an intermediate process), so it never lingers as a zombie. False when it
// could not be executed.
bool spawn_detached(const std::vector<std::string>& argv);

// Runs the program and hands every line of its standard output to `on_line` as it arrives;
// standard error is collected. A time-out kills the child.
RunResult run_process_lines(const std::vector<std::string>& argv, const std::function<void(const std::string&)>& on_line,
                            const RunOptions& options = {});

// The full path of a program found on PATH, or nothing.
std::optional<std::string> find_on_path(const std::string& program);

}  // namespace scanner
