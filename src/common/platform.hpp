// Per-system facts behind one header: which system this is, the user's folders, where the data
// lives, how a file is handed to the desktop, alerts, and the few Windows calls.
//
// Rules take the system as a value, so the Windows and macOS ones can be exercised on any host.
// They live in platform.cpp; what only one family of systems can ask lives in a source of its
// own (platform_posix.cpp, platform_windows.cpp), and the other family's source says that the
// call cannot be made, which every caller handles as a failure.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The name this application goes by in the system's folders and dialogs.
inline constexpr const char* APP_NAME = "Dravik Zudev";

// ---- Environment and home ----

// Environment lookups: unset and empty are told apart, since some rules treat them alike
// and others do not.
std::optional<std::string> env(const char* name);
std::optional<std::string> env_nonempty(const char* name);

// The user's home folder ($HOME, else the system's record of the user); for another user, that
// user's, where the system can tell.
std::string home_dir();
std::optional<std::string> home_dir_of(const std::string& user);

// ---- The data folder ----

// The data directory: DRAVIK_ZUDEV_DATA when set (it names the folder itself), else the
// application's folder in the system's place for application data.
std::string app_data_dir(Os os = host_os());

// ---- The user's videos folder ----

// The Videos known folder as the Windows shell reports it (it may be redirected, e.g. to
// OneDrive); nothing when the shell gives nothing, and always nothing off Windows.
std::optional<std::string> windows_videos_dir();

// The videos folder of the XDG user-dirs setting (XDG_VIDEOS_DIR in user-dirs.dirs under
// $XDG_CONFIG_HOME, else ~/.config), when one is configured and is not the home folder itself.
std::optional<std::string> xdg_videos_dir();
// The same rule on the text of a user-dirs.dirs file, for the given home folder.
std::optional<std::string> xdg_videos_dir_from(std::string_view user_dirs_text, const std::string& home);

// The user's videos folder, by system: Movies on macOS, the shell's Videos folder on Windows,
// the configured XDG videos folder elsewhere; "Videos" in the home folder when the system
// names none.
struct VideosFolders {
    std::string home;
    std::optional<std::string> windows_known;  // windows_videos_dir()
    std::optional<std::string> xdg;            // xdg_videos_dir()
};
std::string user_videos_dir(Os os, const VideosFolders& folders);
std::string user_videos_dir();

// ---- Handing a file to the desktop ----
// Show it in the file manager, or open it in its default application. Never through a command
// interpreter; the started program is not waited for.

// How the system is asked, decided by the platform alone so that every form can be checked here.
struct DesktopRequest {
    enum class Form {
        Program,            // a program started with an argument list
        WindowsCommandLine, // a process started from one command line (the file manager)
        WindowsShellOpen,   // the Windows shell's default-application open of a file
    };
    Form form = Form::Program;
    std::vector<std::string> argv;  // Program
    std::string text;               // WindowsCommandLine: the command line; WindowsShellOpen: the file
    friend bool operator==(const DesktopRequest&, const DesktopRequest&) = default;
};

DesktopRequest desktop_request(const std::string& path, bool reveal, Os os = host_os());

// What carries a request out. Each call answers whether the system accepted it.
struct DesktopLauncher {
    std::function<bool(const std::vector<std::string>&)> start_program;
    std::function<bool(const std::string&)> start_command_line;
    std::function<bool(const std::string&)> shell_open;
};

// This system's launcher: programs are started detached and reaped; the Windows calls report
// failure where Windows is not.
const DesktopLauncher& system_launcher();

// True when the system was asked to reveal (or open) the file; false when that failed. Never throws.
bool open_path(const std::string& path, bool reveal = false, Os os = host_os(),
               const DesktopLauncher& launcher = system_launcher());

// ---- Alerts ----

// The macOS dialog script: message and title written as JSON string literals.
std::string osascript_script(const std::string& message, const std::string& title);
// Shows the message natively where the system has a way, else prints it; never fails.
void show_alert(const std::string& message, const std::string& title = APP_NAME, Os os = host_os());

// ---- The Windows calls ----
// Behind functions of our own; off Windows each reports that the call cannot be made.
namespace windows_api {

// MessageBoxW without owner window. False when it cannot be shown.
bool message_box(const std::string& message, const std::string& title, unsigned style);
// SetProcessDpiAwareness of shcore; false when the library or function is missing.
bool set_process_dpi_awareness(int value);
// SetProcessDPIAware of user32; false when missing.
bool set_process_dpi_aware();
// Reads a string value of a registry key; root is "HKLM" or "HKCU". Nothing when the key or
// value is missing; throws when registry access is not available at all.
std::optional<std::string> registry_string(const std::string& root, const std::string& key, const std::string& value);
// CreateProcessW with one command line; false when the process was not started.
bool start_command_line(const std::string& command_line);
// ShellExecuteW "open" on a file; false when the shell refused.
bool shell_open(const std::string& path);

}  // namespace windows_api

}  // namespace common
