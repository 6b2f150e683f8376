/*
 * Gives each Windows call a body on systems without it: the three calls return false, and the
 * registry read throws.
 */
#include "app/shell/windows_api.hpp"

#include <stdexcept>

namespace app::shell::windows_api {

bool message_box(const std::string&, const std::string&, unsigned) { return false; }
bool set_process_dpi_awareness(int) { return false; }
bool set_process_dpi_aware() { return false; }

// Throws rather than returning nothing, because nothing already means a missing key or value.
std::optional<std::string> registry_string(const std::string&, const std::string&, const std::string&) {
    throw std::runtime_error("the registry is not available on this system");
}

}  // namespace app::shell::windows_api
