// Alerts, the web-view runtime check and display scaling: the parts of start-up that differ
// by system.
#include <iostream>
#include <nlohmann/json.hpp>

#include "app/shell/startup.hpp"
#include "app/shell/windows_api.hpp"
#include "common/limits.hpp"
#include "common/process.hpp"

namespace app::shell {

std::string osascript_script(const std::string& message, const std::string& title) {
    auto literal = [](const std::string& text) {
        return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    return "display dialog " + literal(message) + " with title " + literal(title) +
           " buttons {\"OK\"} with icon caution";
}

namespace {

void print_alert(const std::string& message) {
    try {
        std::cout << message << std::endl;
    } catch (...) {
    }
}

// One OK button, a warning icon, above all other windows.
constexpr unsigned MB_OK_WARNING_TOPMOST = 0x40030;

}  // namespace

void show_alert(const std::string& message, const std::string& title, common::Os os) {
    try {
        if (os == common::Os::MacOS) {
            common::RunOptions options;
            options.timeout_seconds = common::limits::ALERT_TIMEOUT_SECONDS;
            auto run = common::run_process({"osascript", "-e", osascript_script(message, title)}, options);
            if (run.started && !run.timed_out) return;
        } else if (os == common::Os::Windows) {
            if (windows_api::message_box(message, title, MB_OK_WARNING_TOPMOST)) return;
        }
    } catch (...) {
    }
    print_alert(message);
}

bool webview2_missing(common::Os os, const RegistryReader& read) {
    if (os != common::Os::Windows) return false;
    const std::string client = "Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
    const std::pair<const char*, std::string> keys[] = {
        {"HKLM", "SOFTWARE\\WOW6432Node\\" + client},
        {"HKLM", "SOFTWARE\\" + client},
        {"HKCU", "SOFTWARE\\" + client},
    };
    try {
        for (const auto& [root, key] : keys) {
            // A key or value that is missing reads as nothing: go on with the next key.
            auto version = read(root, key, "pv");
            if (version && !version->empty() && *version != "0.0.0.0") return false;
        }
        return true;
    } catch (...) {
        // Without registry access the runtime counts as installed: only a certain miss stops us.
        return false;
    }
}

bool webview2_missing() { return webview2_missing(common::host_os(), windows_api::registry_string); }

void enable_dpi_awareness() {
    if (!common::is_windows()) return;
    try {
        if (!windows_api::set_process_dpi_awareness(2)) windows_api::set_process_dpi_aware();
    } catch (...) {
    }
}

}  // namespace app::shell
