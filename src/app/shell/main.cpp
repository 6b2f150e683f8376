// The program's entry: load-time set-up, then server-only mode or the window.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/service/server.hpp"
#include "app/shell/startup.hpp"
#include "app/shell/window.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/platform.hpp"
#include "common/process.hpp"
#include "common/threads.hpp"
#include "store/db.hpp"
#include "store/search_index.hpp"

namespace {

using namespace app;

// Runs the service on a background thread that never keeps the process alive: the thread is
// detached, and the process ends when main returns.
void start_service_thread(int port, std::shared_ptr<std::promise<void>> ended) {
    std::thread([port, ended] {
        try {
            service::run_server(port);
        } catch (...) {
        }
        ended->set_value();
    }).detach();
}

void open_window_or_browser(const std::string& address, std::shared_future<void> service_ended) {
    std::string icon;
    const std::string icon_path = common::paths::join(service::resource_base(), "DravikZudev.ico");
    if (common::is_windows() && common::files::is_regular_file(icon_path)) icon = icon_path;
    try {
        try {
            shell::run_window(address, icon);
        } catch (const shell::WindowFailure& failure) {
            if (failure.type_name != shell::ICON_REJECTED) throw;
            shell::run_window(address, "");
        }
        return;
    } catch (const shell::WindowFailure& failure) {
        common::show_alert(shell::alert_text(shell::Alert::NoWindow, failure.type_name, address));
    } catch (const std::exception&) {
        common::show_alert(shell::alert_text(shell::Alert::NoWindow, "WindowError", address));
    }
    // The browser fallback serves until the process is ended from outside.
    common::spawn_detached({"xdg-open", address});
    service_ended.wait();
}

// A start-up failure as one line: the reasons the library and the system give may hold line
// breaks.
std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

// A library written before the search index existed gets it on a thread of its own: the window
// opens at once, and searches say the index is not ready until it is.
void build_search_index_in_background() {
    try {
        common::start_detached_thread([] {
            try {
                store::build_search_index();
            } catch (...) {
                // Left for the next start; searches keep saying the index is being built.
            }
        });
    } catch (...) {
    }
}

int run(bool server_mode) {
    shell::extend_search_path();
    shell::announce_packaged_ffmpeg(service::resource_base());

    store::init_db();
    build_search_index_in_background();

    if (server_mode) {
        std::cout << "Dravik Zudev (server mode) -> http://127.0.0.1:" << service::PORT << std::endl;
        service::run_server(service::PORT);
        return 0;
    }

    shell::enable_dpi_awareness();
    if (shell::webview2_missing()) {
        common::show_alert(shell::alert_text(shell::Alert::WebView2Missing));
        return 0;
    }
    const int port = shell::pick_port();
    if (port == 0) {
        common::show_alert(shell::alert_text(shell::Alert::NoPort));
        return 0;
    }
    auto ended = std::make_shared<std::promise<void>>();
    std::shared_future<void> service_ended = ended->get_future().share();
    start_service_thread(port, ended);
    const std::string address = shell::service_address(port);
    if (!shell::wait_ready(port)) {
        common::show_alert(shell::alert_text(shell::Alert::NotReady));
        return 0;
    }
    open_window_or_browser(address, service_ended);
    // The service, probers and downloads are cut off where they are: ending here without running
    // static destructors keeps them from touching state that is being torn down.
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    // Load-time set-up, in this order: the data directory, the search path, the resource base and
    // a packaged ffmpeg. The run mode comes first, since it decides how a failure is reported.
    const bool server_mode = shell::server_only(std::vector<std::string>(argv + 1, argv + argc));
    try {
        store::data_paths();
        return run(server_mode);
    } catch (const std::exception& failure) {
        // Nothing is half-started here: the store, if it was reached, is left as it was, and
        // the reason goes where this mode's user looks: the console, or an alert for a desktop
        // launch.
        if (server_mode) {
            std::cerr << "Dravik Zudev could not start: " << one_line(failure.what()) << std::endl;
        } else {
            common::show_alert(shell::alert_text(shell::Alert::StartFailed, one_line(failure.what())));
        }
        return 1;
    }
}
