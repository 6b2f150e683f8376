/*
 * Holds what route handlers share for reading requests and writing answers. A JSON body passes
 * three gates in order: a JSON Content-Type, raw text nested no deeper than MAX_JSON_DEPTH, and a
 * parsed value that is an object or false-like. Each answer form sets a status, a body and one
 * Content-Type.
 */
#include "app/service/http.hpp"

#include "common/text.hpp"

namespace app::service {

std::optional<std::string> Call::query(const char* name) const {
    // Absent gives nullopt, which stays distinct from a parameter given empty.
    if (!http.has_param(name)) return std::nullopt;
    return http.get_param_value(name);
}

namespace {

bool names_json_type(const httplib::Request& req) {
    std::string type = req.get_header_value("Content-Type");
    // Parameters after ';' are cut off and case is ignored, so "Application/JSON; charset=utf-8"
    // counts as JSON.
    type = type.substr(0, type.find(';'));
    type = common::text::ascii_lower(common::text::trim(type));
    if (type == "application/json") return true;
    const std::string prefix = "application/", suffix = "+json";
    // Any application/...+json type also counts, e.g. application/vnd.api+json; the length test
    // keeps the prefix and suffix from overlapping.
    return type.size() > prefix.size() + suffix.size() - 1 && type.rfind(prefix, 0) == 0 &&
           type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool Call::declares_json() const { return names_json_type(http); }

bool nested_deeper_than(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

json Call::json_body() const {
    // Depth is checked before parsing, so a deeply nested body never reaches the parser.
    if (!declares_json() || nested_deeper_than(body, MAX_JSON_DEPTH)) return json::object();
    json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
    // A parse failure, null, false, 0, "", [] or {} all give {}; a true-like non-object such as
    // [1] or 5 is refused.
    if (parsed.is_discarded() || !truthy(parsed)) return json::object();
    if (!parsed.is_object()) throw BadRequest("request body is not an object");
    return parsed;
}

bool truthy(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return false;
        case json::value_t::boolean: return value.get<bool>();
        case json::value_t::number_integer: return value.get<std::int64_t>() != 0;
        case json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
        case json::value_t::number_float: return value.get<double>() != 0.0;
        case json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object: return !value.empty();
        // The remaining types, binary and discarded, count as true.
        default: return true;
    }
}

const json& member(const json& object, const char* name) {
    // A static null lets the result be returned by reference whether or not the member exists.
    static const json null_value;
    if (!object.is_object()) return null_value;
    auto found = object.find(name);
    return found == object.end() ? null_value : *found;
}

std::string dump_json(const json& value) {
    // The output is compact, non-ASCII stays UTF-8, and invalid UTF-8 bytes are replaced instead
    // of throwing.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void send_json(httplib::Response& res, const json& value, int status) { send_json_text(res, dump_json(value), status); }

void send_json_text(httplib::Response& res, std::string text, int status) {
    res.status = status;
    // As set_content does, but without copying a text that may be tens of MiB.
    res.body = std::move(text);
    auto [first, last] = res.headers.equal_range("Content-Type");
    // Headers form a multimap, so earlier Content-Type entries are removed to leave exactly one.
    res.headers.erase(first, last);
    res.set_header("Content-Type", "application/json");
}

void send_ok(httplib::Response& res) { send_json(res, json{{"ok", true}}); }

void send_error(httplib::Response& res, int status, const std::string& message) {
    send_json(res, json{{"error", message}}, status);
}

void add_page_guards(httplib::Response& res) {
    res.set_header("Content-Security-Policy", PAGE_CONTENT_POLICY);
    res.set_header("X-Content-Type-Options", "nosniff");
}

void send_plain(httplib::Response& res, int status) {
    const char* text = "Error";
    // Statuses other than these five answer with the bare word Error.
    switch (status) {
        case 403: text = "403 Forbidden"; break;
        case 404: text = "404 Not Found"; break;
        case 405: text = "405 Method Not Allowed"; break;
        case 413: text = "413 Payload Too Large"; break;
        case 500: text = "500 Internal Server Error"; break;
        default: break;
    }
    res.status = status;
    res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

}  // namespace app::service
