#include "app/service/desktop_open.hpp"

#include "common/paths.hpp"
#include "common/process.hpp"

namespace app::service {

DesktopRequest desktop_request(const std::string& path, bool reveal, common::Os os) {
    using Form = DesktopRequest::Form;
    switch (os) {
        case common::Os::MacOS:
            if (reveal) return {Form::Program, {"open", "-R", path}, {}};
            return {Form::Program, {"open", path}, {}};
        case common::Os::Windows:
            // explorer takes its selection only in this form; the quotes keep the path whole.
            if (reveal) return {Form::WindowsCommandLine, {}, "explorer /select,\"" + path + "\""};
            return {Form::WindowsShellOpen, {}, path};
        case common::Os::Linux:
        default:
            // The freedesktop opener cannot select a file, so the file manager shows its folder.
            if (reveal) return {Form::Program, {"xdg-open", std::string(common::paths::parent(path, os))}, {}};
            return {Form::Program, {"xdg-open", path}, {}};
    }
}

namespace {

// The Windows calls (CreateProcessW with the command line, ShellExecuteW "open") exist only
// there; elsewhere they report failure.
bool windows_command_line(const std::string&) { return false; }
bool windows_shell_open(const std::string&) { return false; }

}  // namespace

const DesktopLauncher& system_launcher() {
    static const DesktopLauncher launcher{common::spawn_detached, windows_command_line, windows_shell_open};
    return launcher;
}

bool open_path(const std::string& path, bool reveal, common::Os os, const DesktopLauncher& launcher) {
    try {
        const DesktopRequest request = desktop_request(path, reveal, os);
        switch (request.form) {
            case DesktopRequest::Form::Program: return launcher.start_program(request.argv);
            case DesktopRequest::Form::WindowsCommandLine: return launcher.start_command_line(request.text);
            case DesktopRequest::Form::WindowsShellOpen: return launcher.shell_open(request.text);
        }
    } catch (...) {
    }
    return false;
}

}  // namespace app::service
