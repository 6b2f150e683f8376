// What the service needs of the desktop window: whether one is open, and native file dialogs
// on it. The shell installs the real kit when it opens its window; without one (server-only
// mode, browser fallback) there is no window.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace app::service {

enum class DialogKind { ChooseFolder, OpenFiles };

struct FileFilter {
    std::string name;                   // e.g. "Video Files (*.mp4;*.mov)"
    std::vector<std::string> patterns;  // e.g. "*.mp4"
};

struct DialogRequest {
    DialogKind kind = DialogKind::ChooseFolder;
    std::string start_folder;
    bool multiple = false;
    std::vector<FileFilter> filters;
};

struct WindowKit {
    // The number of the application's open windows.
    std::function<std::size_t()> window_count;
    // Shows a dialog on the first window and waits for it, from any thread. Nothing when the
    // user cancelled; throws when the dialog cannot be shown.
    std::function<std::optional<std::vector<std::string>>(const DialogRequest&)> open_dialog;
};

void install_window_kit(WindowKit kit);
// The installed kit, or nothing.
std::optional<WindowKit> window_kit();

}  // namespace app::service
