// Windows: the shell's known folders, the registry, dialogs, display scaling and starting
// programs through the shell. Text crosses into the wide-character calls as UTF-16.
#if defined(_WIN32)

#include <windows.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include "common/platform.hpp"

namespace common {

namespace {

// Two calls: the first measures the length in UTF-16 units, the second fills the string. Empty
// input returns early, and a failed measure gives an empty string.
std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
    return out;
}

// With -1 as the length, the count includes the terminating null, so the string gets size - 1
// characters; size <= 1 means empty text or a failure. The terminator written last lands in the
// string's own trailing null.
std::string narrow(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<std::size_t>(size - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace

std::string home_dir() {
    if (auto home = env_nonempty("HOME")) return *home;
    return env_nonempty("USERPROFILE").value_or("C:\\");
}

// Windows keeps no user database that names another account's profile by its name.
std::optional<std::string> home_dir_of(const std::string&) { return std::nullopt; }

std::optional<std::string> windows_videos_dir() {
    PWSTR folder = nullptr;
    std::optional<std::string> found;
    if (SHGetKnownFolderPath(FOLDERID_Videos, 0, nullptr, &folder) == S_OK && folder != nullptr) {
        std::string path = narrow(folder);
        if (!path.empty()) found = std::move(path);
    }
    // The buffer is freed whether or not the call succeeded; folder is still null if nothing was
    // allocated.
    CoTaskMemFree(folder);
    return found;
}

namespace windows_api {

bool message_box(const std::string& message, const std::string& title, unsigned style) {
    return MessageBoxW(nullptr, wide(message).c_str(), wide(title).c_str(), style) != 0;
}

bool set_process_dpi_awareness(int value) {
    // shcore is loaded at run time, so the program still starts where it is missing; it is freed
    // again right after the one call.
    HMODULE shcore = LoadLibraryW(L"shcore.dll");
    if (shcore == nullptr) return false;
    using SetAwareness = HRESULT(WINAPI*)(int);
    auto set = reinterpret_cast<SetAwareness>(GetProcAddress(shcore, "SetProcessDpiAwareness"));
    const bool done = set != nullptr && SUCCEEDED(set(value));
    FreeLibrary(shcore);
    return done;
}

bool set_process_dpi_aware() {
    // GetModuleHandleW takes no reference, so no FreeLibrary is needed; it gives null when user32
    // is not loaded in the process.
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    if (user32 == nullptr) return false;
    using SetAware = BOOL(WINAPI*)();
    auto set = reinterpret_cast<SetAware>(GetProcAddress(user32, "SetProcessDPIAware"));
    return set != nullptr && set() != FALSE;
}

std::optional<std::string> registry_string(const std::string& root, const std::string& key, const std::string& value) {
    // Any root other than "HKLM", including a misspelled one, reads HKEY_CURRENT_USER.
    HKEY hive = root == "HKLM" ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    const std::wstring wide_key = wide(key), wide_value = wide(value);
    DWORD bytes = 0;
    // With no buffer, the first call only reports the size in bytes.
    if (RegGetValueW(hive, wide_key.c_str(), wide_value.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    // One extra wide character beyond the reported size ensures a terminator. A value that grows
    // between the two calls makes the second one fail, which gives nothing.
    std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
    if (RegGetValueW(hive, wide_key.c_str(), wide_value.c_str(), RRF_RT_REG_SZ, nullptr, text.data(), &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    return narrow(text.c_str());
}

bool start_command_line(const std::string& command_line) {
    std::wstring line = wide(command_line);  // CreateProcessW may write into it
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    // Both handles are closed at once; the started process keeps running and is never waited for.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

bool shell_open(const std::string& path) {
    // Values above 32 mean success; the result is an integer dressed as a handle.
    auto result = ShellExecuteW(nullptr, L"open", wide(path).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace windows_api

}  // namespace common

#endif
