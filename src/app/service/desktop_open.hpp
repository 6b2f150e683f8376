// Handing a file to the desktop: show it in the file manager, or open it in its default
// application. Never through a command interpreter; the started program is not waited for.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/platform.hpp"

namespace app::service {

// How the system is asked, decided by the platform alone so that every form can be checked here.
struct DesktopRequest {
    enum class Form {
        Program,           // a program started with an argument list
        WindowsCommandLine,// a process started from one command line (the file manager)
        WindowsShellOpen,  // the Windows shell's default-application open of a file
    };
    Form form = Form::Program;
    std::vector<std::string> argv;  // Program
    std::string text;               // WindowsCommandLine: the command line; WindowsShellOpen: the file
    friend bool operator==(const DesktopRequest&, const DesktopRequest&) = default;
};

DesktopRequest desktop_request(const std::string& path, bool reveal, common::Os os = common::host_os());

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
bool open_path(const std::string& path, bool reveal = false, common::Os os = common::host_os(),
               const DesktopLauncher& launcher = system_launcher());

}  // namespace app::service
