#include <dlfcn.h>

#include <filesystem>

#include "app/service/server.hpp"
#include "app/shell/window.hpp"

namespace app::shell {

namespace {

// Beside the program in the build tree; in lib/dravik-zudev under the prefix when installed.
std::string module_path() {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path exe_dir = fs::read_symlink("/proc/self/exe", error).parent_path();
    for (fs::path candidate : {exe_dir / "libdz_window.so", exe_dir / "../lib/dravik-zudev/libdz_window.so"})
        if (fs::exists(candidate, error)) return candidate.lexically_normal().string();
    return "libdz_window.so";
}

}  // namespace

void run_window(const std::string& url, const std::string& icon_path) {
    // Kept loaded for the life of the process: the window's threads and callbacks live in it.
    void* module = ::dlopen(module_path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) throw WindowFailure("WindowKitUnavailable");
    auto entry = reinterpret_cast<WindowEntry>(::dlsym(module, WINDOW_ENTRY));
    if (entry == nullptr) throw WindowFailure("WindowKitUnavailable");
    WindowHost host{url, icon_path, service::resource_base(), service::install_window_kit};
    std::string failure;
    if (!entry(host, failure)) throw WindowFailure(failure);
}

}  // namespace app::shell
