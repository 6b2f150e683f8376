// Start-up pieces of the desktop shell: the run mode, the search path, the packaged ffmpeg,
// the loopback port, the readiness wait, the window size, the alert texts (shown by
// common::show_alert) and the checks that only Windows needs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform.hpp"

namespace app::shell {

inline constexpr const char* WINDOW_TITLE = "Dravik Zudev";
inline constexpr int WANTED_WIDTH = 1240, WANTED_HEIGHT = 860;
inline constexpr int MIN_WIDTH = 900, MIN_HEIGHT = 620;
// Where users get the web-view runtime the window needs on Windows; a setting, shown in one alert.
inline constexpr const char* WEBVIEW2_URL = "https://go.microsoft.com/fwlink/p/?LinkId=2124703";

bool server_only(const std::vector<std::string>& args);

// PATH with "/opt/homebrew/bin", then "/usr/local/bin" put in front when they exist and the
// text does not hold them already.
std::string extended_search_path(std::optional<std::string> path,
                                 const std::function<bool(const std::string&)>& is_dir);
void extend_search_path();  // off Windows, on the process's own environment

// Points DRAVIK_FFMPEG at an ffmpeg shipped in ffmpeg_bin/ under the resource base, unless the
// variable exists already (even empty).
void announce_packaged_ffmpeg(const std::string& base);

// A port that could just be bound on 127.0.0.1: 8086, else one the system chooses; 0 if neither.
int pick_port();
// True as soon as 127.0.0.1:port accepts a connection; false after `seconds`.
bool wait_ready(int port, double seconds = 20.0);

struct Size {
    int width, height;
    friend bool operator==(const Size&, const Size&) = default;
};
// The starting size for the first screen's size, or the wanted size when it is unknown.
constexpr Size window_size(std::optional<Size> screen) {
    if (!screen) return {WANTED_WIDTH, WANTED_HEIGHT};
    auto clamp = [](int floor, int wanted, int available) {
        int fitted = wanted < available ? wanted : available;
        return fitted > floor ? fitted : floor;
    };
    return {clamp(MIN_WIDTH, WANTED_WIDTH, screen->width - 80), clamp(MIN_HEIGHT, WANTED_HEIGHT, screen->height - 120)};
}

// StartFailed: start-up itself failed (the data directory or the database); failure_name is the
// reason.
enum class Alert { WebView2Missing, NoPort, NotReady, NoWindow, StartFailed };
std::string alert_text(Alert which, const std::string& failure_name = {}, const std::string& address = {});

// Windows registry reads behind a function: (root "HKLM"/"HKCU", key path, value name) -> value.
using RegistryReader = std::function<std::optional<std::string>(const std::string&, const std::string&,
                                                                const std::string&)>;
// True only when the web-view runtime is certainly missing; always false off Windows.
bool webview2_missing(common::Os os, const RegistryReader& read);
bool webview2_missing();

// Asks Windows to render sharply at any display scaling; nothing elsewhere.
void enable_dpi_awareness();

std::string service_address(int port);

}  // namespace app::shell
