// What every route handler works with: the call (request, path parts, body) and the answer forms.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/limits.hpp"

namespace app::service {

using nlohmann::json;

using common::limits::MAX_JSON_DEPTH;

// Whether the JSON text opens more than `limit` arrays or objects inside one another. Brackets
// inside strings do not count; the text need not be valid JSON.
bool nested_deeper_than(std::string_view text, std::size_t limit);

struct Call {
    const httplib::Request& http;
    httplib::Response& res;
    std::vector<std::string> params;                  // the path's angle-bracket parts, decoded
    std::string body;                                 // whole body, for routes that read JSON
    const httplib::ContentReader* reader = nullptr;   // for routes that stream their body

    const std::string& param(std::size_t i = 0) const { return params.at(i); }
    std::optional<std::string> query(const char* name) const;
    // The request body by the service's rule: parsed only under a JSON content type; unparsable
    // (nested deeper than MAX_JSON_DEPTH included) or false-like values give {}; any other value
    // that is not an object is refused with BadRequest.
    json json_body() const;
    // Whether the request names a JSON content type, the condition for its body to be read.
    bool declares_json() const;
};

// A request the handler refuses because of what the client sent (a value of the wrong type, a
// list that is not a list): the route table answers it with 400 and {"error": what()}. Thrown
// before anything is stored or made, so a refusal changes nothing.
struct BadRequest : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A failure of the service itself, not of the request; the route table answers it, like every
// other exception a handler lets out, with the framework's plain 500.
struct HandlerFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// JSON truthiness: false, null, 0, "", [] and {} are false; everything else is true.
bool truthy(const json& value);
// The member of an object, or null when absent.
const json& member(const json& object, const char* name);

// Answer forms. JSON is written as UTF-8; bytes that are not UTF-8 (file names) become U+FFFD.
std::string dump_json(const json& value);
void send_json(httplib::Response& res, const json& value, int status = 200);
void send_json_text(httplib::Response& res, std::string text, int status = 200);  // text already JSON
void send_ok(httplib::Response& res);
void send_error(httplib::Response& res, int status, const std::string& message);
// The framework's plain pages: 403, 404, 405, 500.
void send_plain(httplib::Response& res, int status);

// The content rules of the page and its assets: everything it loads comes from this service
// (the player's subtitles from blob: URLs, the style sheet's small pictures from data: URLs), no
// other site may frame it, and no answer is read as another type than the one it declares.
inline constexpr const char* PAGE_CONTENT_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "media-src 'self' blob:; connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";
void add_page_guards(httplib::Response& res);

}  // namespace app::service
