#include "common/files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/paths.hpp"
#include "common/text.hpp"

namespace common::files {

bool is_regular_file(const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_dir(const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::optional<std::string> real_path(const std::string& path) {
    // Let realpath allocate: a caller's buffer caps the answer at PATH_MAX, and a deep folder
    // can resolve to more than that.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

bool contains(const std::string& root, const std::string& target, Os os) {
    auto fold = [os](const std::string& path) {
        std::string normal = paths::absolute(path, os);
        return is_windows(os) ? text::lower(normal) : normal;
    };
    std::string folded_root = fold(root);
    const std::string folded_target = fold(target);
    if (folded_target == folded_root) return true;
    const char separator = path_separator(os);
    while (!folded_root.empty() && paths::is_separator(folded_root.back(), os)) folded_root.pop_back();
    return folded_target.size() > folded_root.size() &&
           folded_target.compare(0, folded_root.size(), folded_root) == 0 &&
           folded_target[folded_root.size()] == separator;
}

bool Fd::close() {
    int rc = ::close(fd);
    fd = -1;
    return rc == 0;
}

int write_all(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return 0;
}

namespace {

bool kernel_copy_refused(int error) {
    return error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP || error == EPERM ||
           error == EBADF;
}

// Copies the rest of `in` to `out` through their file positions: copy_file_range (which may
// share extents), else sendfile, else read and write. 0, or the errno of the step that failed.
int copy_content(int in, int out) {
    constexpr std::size_t step = 1u << 30;
    bool try_range = true, try_sendfile = true;
    std::vector<char> buffer;
    while (true) {
        ssize_t moved = -1;
        if (try_range) {
            moved = ::copy_file_range(in, nullptr, out, nullptr, step, 0);
            if (moved < 0 && kernel_copy_refused(errno)) {
                try_range = false;
                continue;
            }
        } else if (try_sendfile) {
            moved = ::sendfile(out, in, nullptr, step);
            if (moved < 0 && kernel_copy_refused(errno)) {
                try_sendfile = false;
                continue;
            }
        } else {
            if (buffer.empty()) buffer.resize(1u << 20);
            moved = ::read(in, buffer.data(), buffer.size());
            if (moved > 0)
                if (int error = write_all(out, buffer.data(), static_cast<std::size_t>(moved))) return error;
        }
        if (moved == 0) return 0;
        if (moved < 0 && errno != EINTR) return errno;
    }
}

// Fills a newly made file from `in`, with the source's permission bits and times. 0, or the
// errno of the step that failed.
int fill_copy(int in, Fd& out, const struct stat& info) {
    if (int error = copy_content(in, out.fd)) return error;
    // Times last: any write after them would move the modification time again.
    const timespec times[2] = {info.st_atim, info.st_mtim};
    if (::fchmod(out.fd, info.st_mode & 07777) != 0 || ::futimens(out.fd, times) != 0) return errno;
    // A full disk or quota may be reported only when the file is closed.
    return out.close() ? 0 : errno;
}

}  // namespace

CopyResult copy_file_with_times(const std::string& source, const std::string& target) {
    using Outcome = CopyResult::Outcome;
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return {Outcome::SourceUnreadable, errno};
    struct stat info{};
    if (::fstat(in.fd, &info) != 0) return {Outcome::SourceUnreadable, errno};
    if (!S_ISREG(info.st_mode)) return {Outcome::SourceUnreadable, EINVAL};
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.fd < 0) return {Outcome::Failed, errno};
    if (int error = fill_copy(in.fd, out, info)) {
        // Made here, so removed here: a partly written copy would look like a damaged video.
        ::unlink(target.c_str());
        return {Outcome::Failed, error};
    }
    return {};
}

}  // namespace common::files

