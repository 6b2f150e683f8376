// Per-system facts as values, so the Windows and macOS rules can be exercised on any host.
#pragma once

#include <optional>
#include <string>

namespace common {

enum class Os { Linux, MacOS, Windows };

// The system this program was built for.
constexpr Os host_os() {
#if defined(_WIN32)
    return Os::Windows;
#elif defined(__APPLE__)
    return Os::MacOS;
#else
    return Os::Linux;
#endif
}

constexpr bool is_windows(Os os = host_os()) { return os == Os::Windows; }
constexpr char path_separator(Os os = host_os()) { return os == Os::Windows ? '\\' : '/'; }

// Environment lookups: unset and empty are told apart, since some rules treat them alike
// and others do not.
std::optional<std::string> env(const char* name);
std::optional<std::string> env_nonempty(const char* name);

// The user's home folder ($HOME, else the password database); for another user, that user's.
std::string home_dir();
std::optional<std::string> home_dir_of(const std::string& user);

}  // namespace common
