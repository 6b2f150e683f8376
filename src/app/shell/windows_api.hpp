// The few Windows calls the shell makes, behind functions of our own. On other systems each
// reports that the call cannot be made, which every caller already handles as a failure.
#pragma once

#include <optional>
#include <string>

namespace app::shell::windows_api {

// MessageBoxW without owner window. False when it cannot be shown.
bool message_box(const std::string& message, const std::string& title, unsigned style);
// SetProcessDpiAwareness of shcore; false when the library or function is missing.
bool set_process_dpi_awareness(int value);
// SetProcessDPIAware of user32; false when missing.
bool set_process_dpi_aware();
// Reads a string value of a registry key; root is "HKLM" or "HKCU". Nothing when the key or
// value is missing; throws when registry access is not available at all.
std::optional<std::string> registry_string(const std::string& root, const std::string& key, const std::string& value);

}  // namespace app::shell::windows_api
