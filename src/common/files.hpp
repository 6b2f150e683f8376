// Files on this machine: facts asked of the system (links followed), an owned descriptor,
// writing and copying, and the rule for a path lying inside a folder.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/platform.hpp"

namespace common::files {

// True when `path` names a regular file (a link to one counts).
bool is_regular_file(const std::string& path);

// True when `path` names a folder (a link to one counts).
bool is_dir(const std::string& path);

// The canonical path with every link resolved, or nothing when it does not exist.
std::optional<std::string> real_path(const std::string& path);

// True when `target` is `root` or lies inside it, by normalised path text; on Windows letters
// are compared without case.
bool contains(const std::string& root, const std::string& target, Os os = host_os());

// An open file descriptor, closed when its owner goes. Empty (-1) until given one.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Closes now and reports whether the last writes reached the file system.
    bool close();
    // Closes the descriptor it holds, if any, and is empty afterwards.
    void reset() {
        if (fd >= 0) close();
    }
};

// Writes everything; 0, or the errno of the write that failed.
int write_all(int fd, const char* data, std::size_t length);

// How a copy ended. `error` is the errno of the step that failed.
struct CopyResult {
    enum class Outcome { Copied, SourceUnreadable, Failed };
    Outcome outcome = Outcome::Copied;
    int error = 0;
    explicit operator bool() const { return outcome == Outcome::Copied; }
};

// Copies a regular file to a new file `target` with its permission bits and access and
// modification times, inside the kernel where it can. SourceUnreadable when the source cannot
// be opened or is no regular file (nothing is made); Failed when the target cannot be made or a
// read or write fails part way, and then no part of the copy is left behind.
CopyResult copy_file_with_times(const std::string& source, const std::string& target);

}  // namespace common::files
