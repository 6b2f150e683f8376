// The per-system rules, each a function of the system as a value.
#include "common/platform.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/limits.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace common {

// Returns the value as it is, so a variable set to the empty string gives an empty string, not
// nothing.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// A variable that is set but empty counts as unset; for example, HOME="" makes home_dir fall back
// to the system's record.
std::optional<std::string> env_nonempty(const char* name) {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

// ---- The data folder ----

std::string app_data_dir(Os os) {
    // A non-empty DRAVIK_ZUDEV_DATA wins on every system and os plays no part in it; the path is
    // made absolute after ~ is expanded.
    if (auto custom = env_nonempty("DRAVIK_ZUDEV_DATA")) {
        // The variable names the data directory itself; nothing is appended to it.
        return paths::absolute(paths::expand_user(*custom));
    }
    std::string base;
    switch (os) {
        case Os::MacOS:
            base = paths::expand_user("~/Library/Application Support", os);
            break;
        case Os::Windows:
            // The order is LOCALAPPDATA, then APPDATA, then the home folder; an empty variable is
            // skipped like an unset one.
            if (auto local = env_nonempty("LOCALAPPDATA")) base = *local;
            else if (auto roaming = env_nonempty("APPDATA")) base = *roaming;
            else base = home_dir();
            break;
        case Os::Linux:
            if (auto xdg = env_nonempty("XDG_DATA_HOME")) base = *xdg;
            else base = paths::expand_user("~/.local/share", os);
            break;
    }
    // Every Os value sets base, and the application's own folder, named by APP_NAME, is joined
    // beneath it.
    return paths::join(base, APP_NAME, os);
}

// ---- The user's videos folder ----

namespace {

// A user-dirs.dirs value: double-quoted with backslash escapes, or bare.
std::string unquote_user_dir(std::string_view value) {
    // A bare value is trimmed; a quoted one is taken character by character after its opening
    // quote. A backslash keeps the next character literally, the closing quote ends the value, and
    // anything after it is dropped. Example: "$HOME/My \"Clips\"" # x gives $HOME/My "Clips". An
    // unterminated quote takes the rest of the line.
    if (value.empty() || value.front() != '"') return std::string(text::trim(value));
    std::string out;
    for (std::size_t i = 1; i < value.size(); ++i) {
        if (value[i] == '"') break;
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out.push_back(value[i]);
    }
    return out;
}

}  // namespace

std::optional<std::string> xdg_videos_dir_from(std::string_view user_dirs_text, const std::string& home) {
    std::optional<std::string> value;
    std::istringstream lines{std::string(user_dirs_text)};
    // Spaces and tabs before the key are skipped; a comment line starts with # and so never
    // matches.
    for (std::string line; std::getline(lines, line);) {
        std::string_view rest = line;
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        constexpr std::string_view key = "XDG_VIDEOS_DIR=";
        if (rest.substr(0, key.size()) != key) continue;
        // Like the shell that sources this file, the last assignment wins.
        value = unquote_user_dir(rest.substr(key.size()));
    }
    if (!value) return std::nullopt;
    std::string path;
    constexpr std::string_view home_var = "$HOME";
    // $HOME counts only as a whole first component: "$HOME/Clips" becomes home + "/Clips", while
    // "$HOMEX/a" falls through to the absolute check, fails it, and gives nothing.
    if (value->rfind(home_var, 0) == 0 && (value->size() == home_var.size() || (*value)[home_var.size()] == '/'))
        path = home + value->substr(home_var.size());
    else if (!value->empty() && value->front() == '/')
        path = *value;
    else
        return std::nullopt;  // the file allows only these two forms
    // Both sides are normalized, so that spelling differences normalize removes cannot hide a
    // videos folder equal to the home folder.
    path = paths::normalize(path, Os::Linux);
    // A videos folder set to the home folder itself means the user turned it off.
    if (path == paths::normalize(home, Os::Linux)) return std::nullopt;
    return path;
}

std::optional<std::string> xdg_videos_dir() {
    const std::string home = home_dir();
    // An XDG_CONFIG_HOME that is unset, empty or relative is ignored in favour of ~/.config.
    std::string config = env_nonempty("XDG_CONFIG_HOME").value_or("");
    if (config.empty() || config.front() != '/') config = paths::join(home, ".config");
    std::ifstream file(paths::join(config, "user-dirs.dirs"), std::ios::binary);
    // A missing or unreadable file means no configured folder, and user_videos_dir falls back to
    // Videos in the home folder.
    if (!file) return std::nullopt;
    std::ostringstream content;
    content << file.rdbuf();
    return xdg_videos_dir_from(content.str(), home);
}

std::string user_videos_dir(Os os, const VideosFolders& folders) {
    switch (os) {
        case Os::MacOS: return paths::join(folders.home, "Movies", os);
        case Os::Windows:
            // An empty result from the system counts as none and falls through to the fallback.
            if (folders.windows_known && !folders.windows_known->empty()) return *folders.windows_known;
            break;
        case Os::Linux:
            if (folders.xdg && !folders.xdg->empty()) return *folders.xdg;
            break;
    }
    // Reached only on Windows and Linux. Example: on Linux with home /home/u and no XDG setting,
    // the result is /home/u/Videos.
    return paths::join(folders.home, "Videos", os);
}

std::string user_videos_dir() {
    // Only the host's own source is asked; the other optional stays empty.
    VideosFolders folders{home_dir(), std::nullopt, std::nullopt};
    if (host_os() == Os::Windows) folders.windows_known = windows_videos_dir();
    if (host_os() == Os::Linux) folders.xdg = xdg_videos_dir();
    return user_videos_dir(host_os(), folders);
}

// ---- Handing a file to the desktop ----

DesktopRequest desktop_request(const std::string& path, bool reveal, Os os) {
    using Form = DesktopRequest::Form;
    switch (os) {
        case Os::MacOS:
            // -R asks open to show the file selected in its folder rather than open it.
            if (reveal) return {Form::Program, {"open", "-R", path}, {}};
            return {Form::Program, {"open", path}, {}};
        case Os::Windows:
            // explorer takes its selection only in this form; the quotes keep the path whole.
            if (reveal) return {Form::WindowsCommandLine, {}, "explorer /select,\"" + path + "\""};
            return {Form::WindowsShellOpen, {}, path};
        case Os::Linux:
        default:
            // The freedesktop opener cannot select a file, so the file manager shows its folder.
            if (reveal) return {Form::Program, {"xdg-open", std::string(paths::parent(path, os))}, {}};
            return {Form::Program, {"xdg-open", path}, {}};
    }
}

const DesktopLauncher& system_launcher() {
    // Built once, on the first call; the reference stays valid for the rest of the program.
    static const DesktopLauncher launcher{spawn_detached, windows_api::start_command_line, windows_api::shell_open};
    return launcher;
}

// Any exception, from building the request or from a launcher member (an empty std::function
// throws bad_function_call), becomes false.
bool open_path(const std::string& path, bool reveal, Os os, const DesktopLauncher& launcher) {
    try {
        const DesktopRequest request = desktop_request(path, reveal, os);
        switch (request.form) {
            case DesktopRequest::Form::Program: return launcher.start_program(request.argv);
            case DesktopRequest::Form::WindowsCommandLine: return launcher.start_command_line(request.text);
            case DesktopRequest::Form::WindowsShellOpen: return launcher.shell_open(request.text);
        }
    } catch (...) {
    }
    // Reached after a caught exception, or for a form value outside the enum.
    return false;
}

// ---- Alerts ----

std::string osascript_script(const std::string& message, const std::string& title) {
    // A JSON string literal doubles as an AppleScript one, with quotes and backslashes escaped.
    // ensure_ascii is false, so non-ASCII text stays as UTF-8, and the replace handler substitutes
    // invalid UTF-8 instead of throwing.
    auto literal = [](const std::string& text) {
        return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    return "display dialog " + literal(message) + " with title " + literal(title) +
           " buttons {\"OK\"} with icon caution";
}

namespace {

// A failure to write is swallowed, so show_alert cannot throw from here.
void print_alert(const std::string& message) {
    try {
        std::cout << message << std::endl;
    } catch (...) {
    }
}

// One OK button, a warning icon, above all other windows.
constexpr unsigned MB_OK_WARNING_TOPMOST = 0x40030;

}  // namespace

// The message is printed whenever the native alert is not shown: on Linux, on failure, on a
// time-out, or after an exception.
void show_alert(const std::string& message, const std::string& title, Os os) {
    try {
        if (os == Os::MacOS) {
            RunOptions options;
            options.timeout_seconds = limits::ALERT_TIMEOUT_SECONDS;
            auto run = run_process({"osascript", "-e", osascript_script(message, title)}, options);
            // The exit code is not checked, so a dialog that ran and closed counts as shown. A
            // dialog still open at ALERT_TIMEOUT_SECONDS is killed, and the message is printed
            // instead.
            if (run.started && !run.timed_out) return;
        } else if (os == Os::Windows) {
            // False off Windows, or when MessageBoxW returns 0.
            if (windows_api::message_box(message, title, MB_OK_WARNING_TOPMOST)) return;
        }
    } catch (...) {
    }
    print_alert(message);
}

}  // namespace common
