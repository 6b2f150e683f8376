// The web-view runtime check and display scaling: the parts of start-up that only Windows needs.
#include "app/shell/startup.hpp"
#include "common/platform.hpp"

namespace app::shell {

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

bool webview2_missing() { return webview2_missing(common::host_os(), common::windows_api::registry_string); }

void enable_dpi_awareness() {
    if (!common::is_windows()) return;
    try {
        if (!common::windows_api::set_process_dpi_awareness(2)) common::windows_api::set_process_dpi_aware();
    } catch (...) {
    }
}

}  // namespace app::shell
