// The page's preferences, kept in the data directory so that they outlive the page's own
// storage (which belongs to one port): a closed set of keys, each value checked before any
// is stored.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "app/service/server.hpp"
#include "common/limits.hpp"
#include "store/store.hpp"

namespace app::service {

namespace {

using namespace common::limits;

// Preferences that hold one value, and what each is when never set.
const json& defaults() {
    static const json values{{"speed", 1.0}, {"volume", 1.0}, {"muted", false}, {"captions", true}};
    return values;
}
// Preferences that hold one value per course, stored under "<key>:<course id>".
constexpr const char* PER_COURSE[] = {"course_speed", "collapsed"};

bool is_speed(const json& value) {
    return value.is_number() && std::isfinite(value.get<double>()) && value.get<double>() >= MIN_PLAYBACK_SPEED &&
           value.get<double>() <= MAX_PLAYBACK_SPEED;
}

bool is_id(const std::string& id) { return !id.empty() && id.size() <= MAX_PREF_ID_BYTES; }

bool is_section_list(const json& value) {
    if (!value.is_array() || value.size() > MAX_COLLAPSED_SECTIONS) return false;
    for (const auto& id : value)
        if (!id.is_string() || !is_id(id.get<std::string>())) return false;
    return true;
}

bool valid_single(const std::string& key, const json& value) {
    if (key == "speed") return is_speed(value);
    if (key == "volume") return value.is_number() && value.get<double>() >= 0 && value.get<double>() <= 1;
    return value.is_boolean();  // muted, captions
}

[[noreturn]] void refuse_value(const std::string& key) { throw BadRequest("Bad value for preference \"" + key + "\""); }

// The changes a request asks for, checked in full before anything is stored: a value, or
// nothing to remove a course's own value (null, or an empty list of collapsed sections).
std::map<std::string, std::optional<std::string>> requested_changes(const json& body) {
    std::map<std::string, std::optional<std::string>> changes;
    for (const auto& [key, value] : body.items()) {
        if (defaults().contains(key)) {
            if (!valid_single(key, value)) refuse_value(key);
            changes[key] = value.dump();
            continue;
        }
        if (std::find(std::begin(PER_COURSE), std::end(PER_COURSE), key) == std::end(PER_COURSE))
            throw BadRequest("Unknown preference \"" + key + "\"");
        if (!value.is_object()) refuse_value(key);
        for (const auto& [course_id, course_value] : value.items()) {
            if (!is_id(course_id)) refuse_value(key);
            const bool valid = key == "course_speed" ? course_value.is_null() || is_speed(course_value)
                                                     : course_value.is_null() || is_section_list(course_value);
            if (!valid) refuse_value(key);
            const bool removes = course_value.is_null() || (course_value.is_array() && course_value.empty());
            changes[key + ":" + course_id] = removes ? std::nullopt : std::optional(course_value.dump());
        }
    }
    return changes;
}

json current_prefs() {
    json answer = defaults();
    for (const char* key : PER_COURSE) answer[key] = json::object();
    for (const auto& [key, text] : store::read_prefs()) {
        json value = json::parse(text, nullptr, false);
        if (value.is_discarded()) continue;
        const auto colon = key.find(':');
        if (colon == std::string::npos) {
            if (answer.contains(key)) answer[key] = value;
        } else if (answer.contains(key.substr(0, colon))) {
            answer[key.substr(0, colon)][key.substr(colon + 1)] = value;
        }
    }
    return answer;
}

void api_prefs(Call& call) { send_json(call.res, json{{"prefs", current_prefs()}}); }

void api_save_prefs(Call& call) {
    if (!call.declares_json()) throw BadRequest("Preferences are sent as a JSON object");
    if (nested_deeper_than(call.body, MAX_JSON_DEPTH)) throw BadRequest("Preferences are sent as a JSON object");
    const json body = json::parse(call.body, nullptr, false);
    if (!body.is_object()) throw BadRequest("Preferences are sent as a JSON object");
    const auto changes = requested_changes(body);
    if (!changes.empty()) store::write_prefs(changes);
    send_json(call.res, json{{"prefs", current_prefs()}});
}

}  // namespace

void add_prefs_routes(Router& router) {
    router.get("/api/prefs", api_prefs);
    router.post("/api/prefs", api_save_prefs);
}

}  // namespace app::service
