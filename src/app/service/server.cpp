#include "app/service/server.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/service/file_answers.hpp"
#include "app/service/listener.hpp"
#include "app/service/media_fast_path.hpp"
#include "common/files.hpp"
#include "common/limits.hpp"
#include "common/paths.hpp"

namespace app::service {

namespace fs = std::filesystem;

namespace {

std::string executable_dir() {
    std::error_code error;
    auto exe = fs::read_symlink("/proc/self/exe", error);
    if (error) return common::paths::current_dir();
    return exe.parent_path().string();
}

}  // namespace

const std::string& resource_base() {
    static const std::string base = [] {
        std::string exe_dir = executable_dir();
        if (common::files::is_dir(exe_dir + "/templates")) return exe_dir;
        // An installed program keeps its resources in the shared data folder of its prefix.
        std::string installed = common::paths::normalize(exe_dir + "/../share/dravik-zudev");
        if (common::files::is_dir(installed + "/templates")) return installed;
        return exe_dir;
    }();
    return base;
}

std::string template_dir() { return common::paths::join(resource_base(), "templates"); }
std::string static_dir() { return common::paths::join(resource_base(), "static"); }

// ---- Route table ----

namespace {

// The parts of a path between its slashes, the empty text before the leading one included, so
// "/a//b/" gives "", "a", "", "b", "".
std::vector<std::string_view> path_parts(std::string_view path) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        std::size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

}  // namespace

// Matching part by part instead of by regular expression: every request of the player walks
// this table, and a table of regular expressions cost more than the rest of a range answer.
void Router::add(const std::string& method, const std::string& pattern, Handler handler, bool streaming) {
    Route route{method, {}, std::move(handler), streaming};
    for (std::string_view part : path_parts(pattern)) {
        const bool is_name = part.size() > 2 && part.front() == '<' && part.back() == '>';
        if (!is_name && part.find_first_of("<>") != std::string_view::npos)
            throw std::logic_error("a route's <name> must be a whole path part: " + pattern);
        route.parts.push_back(is_name ? std::nullopt : std::optional<std::string>(part));
    }
    routes_.push_back(std::move(route));
}

std::optional<std::vector<std::string>> Router::match(const Route& route, std::string_view path) {
    const auto parts = path_parts(path);
    if (parts.size() != route.parts.size()) return std::nullopt;
    std::vector<std::string> values;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!route.parts[i]) {
            if (parts[i].empty()) return std::nullopt;
            values.emplace_back(parts[i]);
        } else if (*route.parts[i] != parts[i]) {
            return std::nullopt;
        }
    }
    return values;
}

void Router::get(const std::string& pattern, Handler handler) { add("GET", pattern, std::move(handler), false); }
void Router::post(const std::string& pattern, Handler handler) { add("POST", pattern, std::move(handler), false); }
void Router::post_streaming(const std::string& pattern, Handler handler) {
    add("POST", pattern, std::move(handler), true);
}

namespace {

using common::limits::MAX_DROPPED_BODY;
using common::limits::MAX_JSON_BODY;

bool read_whole_body(const httplib::ContentReader& reader, std::string& body) {
    bool too_large = false;
    std::size_t dropped = 0;
    reader([&](const char* data, std::size_t length) {
        if (!too_large && body.size() + length <= MAX_JSON_BODY) {
            body.append(data, length);
            return true;
        }
        too_large = true;
        body = std::string();
        dropped += length;
        return dropped <= MAX_DROPPED_BODY;
    });
    return !too_large;
}

// GET /static/<file>: a file of the static folder.
void serve_static(const httplib::Request& req, httplib::Response& res) {
    std::string relative = req.path.substr(std::string_view("/static/").size());
    // Assets are small and always fetched whole: ranges are left to the media routes.
    if (!serve_from_folder(req, res, static_dir(), relative, FileOptions{.ranges = false})) send_plain(res, 404);
}

// The page and its assets: every answer on these paths, errors included, carries the page's
// content rules.
bool is_page_path(const std::string& path) { return path == "/" || path.rfind("/static/", 0) == 0; }

// The framework answers a Range header itself on any answer with a body, even a list of
// thousands of ranges of the page. Only the media routes serve ranges, and they read the header
// themselves, so the framework's parsed ranges are dropped for every route.
void drop_framework_ranges(const httplib::Request& req) { const_cast<httplib::Request&>(req).ranges.clear(); }

}  // namespace

void Router::dispatch(const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader* reader) const {
    drop_framework_ranges(req);
    answer(req, res, reader);
    if (is_page_path(req.path)) add_page_guards(res);
}

void Router::answer(const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader* reader) const {
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    bool path_known = false;
    for (const auto& route : routes_) {
        auto values = match(route, req.path);
        if (!values) continue;
        path_known = true;
        if (route.method != method) continue;
        Call call{req, res, std::move(*values), {}, nullptr};
        try {
            if (route.streaming) {
                call.reader = reader;
            } else if (reader != nullptr && !read_whole_body(*reader, call.body)) {
                return send_plain(res, 413);
            } else if (reader == nullptr) {
                call.body = req.body;
            }
            route.handler(call);
        } catch (const BadRequest& refused) {
            // The one place a refusal of the client's input becomes an answer.
            res = httplib::Response{};
            send_error(res, 400, refused.what());
        } catch (...) {
            // A failure the handler did not handle answers 500; the service goes on serving.
            res = httplib::Response{};
            send_plain(res, 500);
        }
        return;
    }
    if (path_known) return send_plain(res, 405);
    if (req.path.rfind("/static/", 0) == 0) {
        if (method != "GET") return send_plain(res, 405);
        try {
            return serve_static(req, res);
        } catch (...) {
            res = httplib::Response{};
            return send_plain(res, 500);
        }
    }
    send_plain(res, 404);
}

// ---- Request guard ----

bool host_allowed(std::string_view host) {
    host = host.substr(0, host.find(':'));
    return host == "127.0.0.1" || host == "localhost";
}

int guard_request(const httplib::Request& req, int port) {
    if (!host_allowed(req.get_header_value("Host"))) return 403;
    // A page of another site may post to the loopback address; only this service's own page
    // may change anything. Browsers name the origin of every cross-site request that can.
    if (req.method != "GET" && req.method != "HEAD" && req.has_header("Origin")) {
        const std::string origin = req.get_header_value("Origin");
        const std::string suffix = ":" + std::to_string(port);
        if (origin != "http://127.0.0.1" + suffix && origin != "http://localhost" + suffix) return 403;
    }
    return 0;
}

Router make_router() {
    Router router;
    add_page_routes(router);
    add_library_routes(router);
    add_upload_routes(router);
    add_link_import_routes(router);
    add_picker_routes(router);
    add_organizer_routes(router);
    add_lesson_routes(router);
    add_learning_routes(router);
    add_notes_export_routes(router);
    add_prefs_routes(router);
    add_media_routes(router);
    add_transcript_routes(router);
    add_search_routes(router);
    return router;
}

// ---- Running ----

void configure_service(LoopbackServer& server, int port, bool direct_media) {
    auto router = std::make_shared<const Router>(make_router());
    server.set_pre_routing_handler([port](const httplib::Request& req, httplib::Response& res) {
        if (int status = guard_request(req, port)) {
            send_plain(res, status);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    httplib::Server::Handler plain = [router](const httplib::Request& req, httplib::Response& res) {
        router->dispatch(req, res, nullptr);
    };
    httplib::Server::HandlerWithContentReader streamed =
        [router](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
            router->dispatch(req, res, &reader);
        };
    server.Get(".*", plain);
    server.Post(".*", plain);
    server.Post(".*", streamed);
    server.Put(".*", plain);
    server.Put(".*", streamed);
    server.Patch(".*", plain);
    server.Patch(".*", streamed);
    server.Delete(".*", plain);
    server.Delete(".*", streamed);
    server.Options(".*", plain);
    if (direct_media) server.set_direct_answerer(answer_media_request);
}

void run_server(int port) {
    LoopbackServer server;
    configure_service(server, port);
    server.listen_on_loopback(port);
    server.serve_connections();
}

}  // namespace app::service
