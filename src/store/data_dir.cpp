#include "store/data_dir.hpp"

#include <filesystem>
#include <system_error>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace store {

namespace fs = std::filesystem;

#if defined(_WIN32)

// The data directory lies under the user's own application-data folder, whose access list
// already keeps other accounts out and is inherited by everything created in it.
void prepare_data_dir(const std::string&, const std::string& thumbs_dir, const std::string&) {
    fs::create_directories(thumbs_dir);
}

#else

namespace {

constexpr mode_t PRIVATE_FOLDER = 0700;
constexpr mode_t PRIVATE_FILE = 0600;
constexpr mode_t OTHERS = 077;

[[noreturn]] void fail(const std::string& what, const std::string& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path);
}

// Creates the folder owner-only; the mode is set after mkdir so that the umask has no say.
// Returns false when it already existed.
bool make_private_folder(const std::string& path) {
    if (::mkdir(path.c_str(), PRIVATE_FOLDER) != 0) {
        if (errno == EEXIST) return false;
        fail("mkdir", path);
    }
    if (::chmod(path.c_str(), PRIVATE_FOLDER) != 0) fail("chmod", path);
    return true;
}

// An existing data directory is the folder the library lives in, so it becomes owner-only,
// including one that the user chose. A shared sticky folder such as /tmp is left alone:
// making it private would lock every other account out of it, and the entries made below
// are owner-only on their own.
void tighten_data_folder(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    if ((info.st_mode & S_ISVTX) || (info.st_mode & 07777) == PRIVATE_FOLDER) return;
    ::chmod(path.c_str(), PRIVATE_FOLDER);
}

// Entries inside the data directory are tightened by name without following a symbolic link,
// so nothing outside the data directory is ever changed. They are never opened: closing a
// descriptor of a database file would drop the locks SQLite holds on it in this process.
void tighten_entry(const std::string& path, mode_t wanted_type, mode_t most) {
    struct stat info {};
    if (::fstatat(AT_FDCWD, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
    if ((info.st_mode & S_IFMT) != wanted_type) return;
    const mode_t mode = info.st_mode & 07777;
    if ((mode & ~most) == 0) return;
    ::fchmodat(AT_FDCWD, path.c_str(), mode & most, 0);
}

// A new database file is made owner-only before SQLite first opens it; SQLite creates the
// write-ahead log and shared-memory files with the mode of the database file.
void make_private_database(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PRIVATE_FILE);
    if (fd < 0) {
        if (errno == EEXIST) return;
        fail("create", path);
    }
    const bool made_private = ::fchmod(fd, PRIVATE_FILE) == 0;
    const int saved_errno = errno;
    ::close(fd);
    errno = saved_errno;
    if (!made_private) fail("chmod", path);
}

}  // namespace

void prepare_data_dir(const std::string& data_dir, const std::string& thumbs_dir, const std::string& db_path) {
    // Folders above the data directory are ordinary folders of the user's and keep the usual
    // modes.
    const fs::path parent = fs::path(data_dir).parent_path();
    if (!parent.empty()) fs::create_directories(parent);
    if (!make_private_folder(data_dir)) tighten_data_folder(data_dir);
    if (!make_private_folder(thumbs_dir)) tighten_entry(thumbs_dir, S_IFDIR, PRIVATE_FOLDER);
    make_private_database(db_path);
    for (const char* suffix : {"", "-wal", "-shm"}) tighten_entry(db_path + suffix, S_IFREG, PRIVATE_FILE);
}

#endif

}  // namespace store
