/*
 * Holds one process-wide window kit behind a mutex: installing replaces any earlier kit, and
 * reading returns a copy, or nothing before any install.
 */
#include "app/service/window_kit.hpp"

#include <mutex>

namespace app::service {

namespace {
std::mutex kit_lock;
std::optional<WindowKit>& installed() {
    static std::optional<WindowKit> kit;
    return kit;
}
}  // namespace

void install_window_kit(WindowKit kit) {
    std::lock_guard guard(kit_lock);
    installed() = std::move(kit);
}

std::optional<WindowKit> window_kit() {
    std::lock_guard guard(kit_lock);
    return installed();
}

}  // namespace app::service
