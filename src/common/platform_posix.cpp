// Linux, macOS and the other POSIX systems: the user database, and no Windows calls.
#if !defined(_WIN32)

#include <pwd.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "common/platform.hpp"

namespace common {

namespace {

// With no user name, the entry of the real uid is looked up; otherwise the named user's. An entry
// that does not fit the 16384-byte buffer makes the call fail with ERANGE, which gives nothing.
std::optional<std::string> passwd_home(const char* user) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    int rc = user ? getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found)
                  : getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    return std::string(found->pw_dir);
}

}  // namespace

std::string home_dir() {
    if (auto home = env_nonempty("HOME")) return *home;
    // A non-empty HOME wins over the user database. "/" is the last resort, so the result is never
    // empty.
    return passwd_home(nullptr).value_or("/");
}

std::optional<std::string> home_dir_of(const std::string& user) { return passwd_home(user.c_str()); }

std::optional<std::string> windows_videos_dir() { return std::nullopt; }

namespace windows_api {

bool message_box(const std::string&, const std::string&, unsigned) { return false; }
bool set_process_dpi_awareness(int) { return false; }
bool set_process_dpi_aware() { return false; }

std::optional<std::string> registry_string(const std::string&, const std::string&, const std::string&) {
    // It throws rather than returning nothing, so that "no registry" stays distinct from "no such
    // value".
    throw std::runtime_error("the registry is not available on this system");
}

bool start_command_line(const std::string&) { return false; }
bool shell_open(const std::string&) { return false; }

}  // namespace windows_api

}  // namespace common

#endif
