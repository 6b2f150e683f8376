// The native window: GTK 3 with a WebKitGTK web view showing the service's page.
//
// The window lives in a module of its own (libdz_window.so) that the program loads only in
// window mode, so server-only mode never pays for loading GTK and WebKit.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "app/service/window_kit.hpp"

namespace app::shell {

// Why the window could not be opened; `type_name` is what the user is told.
struct WindowFailure : std::runtime_error {
    explicit WindowFailure(const std::string& type) : std::runtime_error(type), type_name(type) {}
    std::string type_name;
};

// The failure raised when the kit does not take the icon; the window is then opened without one.
inline constexpr const char* ICON_REJECTED = "IconRejected";

// What the program hands the window module.
struct WindowHost {
    std::string url;
    std::string icon_path;                                   // empty: no icon file
    std::string resource_base;                               // where icons/ may hold the app icon
    std::function<void(service::WindowKit)> install_kit;     // makes the dialogs reachable
};

// The module's entry point, looked up by this name. Opens one window titled "Dravik Zudev"
// showing host.url, sized from the first screen, and runs the window loop on the calling (main)
// thread until the user closes it. Returns true then; false with the failure's name when the
// window cannot be opened.
using WindowEntry = bool (*)(const WindowHost& host, std::string& failure);
inline constexpr const char* WINDOW_ENTRY = "dz_window_main";

// Loads the module and runs the window; throws WindowFailure when the module cannot be loaded
// or the window cannot be opened.
void run_window(const std::string& url, const std::string& icon_path);

}  // namespace app::shell
