// The loopback HTTP service: its resource folders, the route table, the host guard and the
// function that runs it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/service/http.hpp"

namespace app::service {

inline constexpr int PORT = 8086;
// The build's project version (CMakeLists.txt), shown on the page.
inline constexpr const char* APP_VERSION = DZ_APP_VERSION;

// The folder under which templates/, static/, ffmpeg_bin/ and the icon lie: beside the
// program in the build tree, share/dravik-zudev when installed. Fixed once.
const std::string& resource_base();
std::string template_dir();
std::string static_dir();

using Handler = std::function<void(Call&)>;

// The route table. Patterns are written with <name> for a whole path part that matches any
// non-empty text without "/"; every other part is literal.
class Router {
public:
    void get(const std::string& pattern, Handler handler);
    void post(const std::string& pattern, Handler handler);
    // A POST whose handler reads the body itself through call.reader (multipart uploads).
    void post_streaming(const std::string& pattern, Handler handler);

    // Answers the request: its route, 405 for a known path with another method, the static
    // route, or a bare 404.
    void dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) const;

private:
    struct Route {
        std::string method;
        // One entry per path part; std::nullopt stands for a <name> part.
        std::vector<std::optional<std::string>> parts;
        Handler handler;
        bool streaming = false;
    };
    // The values of the route's <name> parts when `path` matches it.
    static std::optional<std::vector<std::string>> match(const Route& route, std::string_view path);
    void add(const std::string& method, const std::string& pattern, Handler handler, bool streaming);
    void answer(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) const;
    std::vector<Route> routes_;
};

// Whether a request's Host header (empty when it has none) names this machine's loopback
// service: 127.0.0.1 or localhost, any port.
bool host_allowed(std::string_view host);

// The request hook: only requests addressed to 127.0.0.1 or localhost (any port) pass, and
// requests that change state must come from this service's own page when they name an origin.
// Returns the status to refuse with, or 0 to let the request through.
int guard_request(const httplib::Request& req, int port);

// Builds the route table with every route of the service, in registration order.
Router make_router();

class LoopbackServer;
// Makes `server` the service of `port`: the request guard, every route, and (with
// `direct_media`) the player's file requests answered on the connection itself
// (media_fast_path.hpp).
void configure_service(LoopbackServer& server, int port, bool direct_media = true);

// Runs the service on 127.0.0.1:port (listener.hpp); returns only when it stops. Throws
// ListenError when the port cannot be bound.
void run_server(int port = PORT);

// Registration of each group of routes, one per file.
void add_page_routes(Router& router);
void add_library_routes(Router& router);
void add_upload_routes(Router& router);
void add_link_import_routes(Router& router);
void add_picker_routes(Router& router);
void add_organizer_routes(Router& router);
void add_lesson_routes(Router& router);
void add_learning_routes(Router& router);
void add_notes_export_routes(Router& router);
void add_prefs_routes(Router& router);
void add_media_routes(Router& router);
void add_transcript_routes(Router& router);
void add_search_routes(Router& router);

}  // namespace app::service
