// The native window: GTK 3 with a WebKitGTK web view showing the service's page.
#pragma once

#include <stdexcept>
#include <string>

namespace app::shell {

// Why the window could not be opened; `type_name` is what the user is told.
struct WindowFailure : std::runtime_error {
    explicit WindowFailure(const std::string& type) : std::runtime_error(type), type_name(type) {}
    std::string type_name;
};

// The failure raised when the kit does not take the icon; the window is then opened without one.
inline constexpr const char* ICON_REJECTED = "IconRejected";

// Opens one window titled "Dravik Zudev" showing `url`, sized from the first screen, and runs
// the window loop on the calling (main) thread until the user closes it. While it is open the
// service's native file dialogs attach to it. Throws WindowFailure when it cannot be opened.
void run_window(const std::string& url, const std::string& icon_path);

}  // namespace app::shell
