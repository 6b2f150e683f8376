// The course organizer: order and move lessons, order sections, add sections and outside files,
// rename, remove and restore sections and lessons. Only the library changes, never a file.
#include <filesystem>

#include "app/service/records_json.hpp"
#include "app/service/request_paths.hpp"
#include "app/service/request_values.hpp"
#include "app/service/server.hpp"
#include "app/service/tree_json.hpp"
#include "common/files.hpp"
#include "common/limits.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "media/durations.hpp"
#include "scanner/titles.hpp"
#include "store/store.hpp"

namespace app::service {

namespace {

namespace fs = std::filesystem;

using common::limits::MAX_ADDED_PATHS;

// An id list: absent or false-like is empty; false-like elements are dropped and take no
// position; every other element is used in text form, whether or not it names a row.
std::vector<std::string> id_list(const json& value) {
    if (!truthy(value)) return {};
    if (!value.is_array()) throw BadRequest("ids must be a list");
    std::vector<std::string> ids;
    for (const auto& element : value) {
        if (!truthy(element)) continue;
        if (element.is_string()) ids.push_back(element.get<std::string>());
        else if (element.is_number()) ids.push_back(element.dump());
        else ids.emplace_back();  // true, a list or an object names no row; it only takes its place
    }
    return ids;
}

// A section reference: false-like is the top level of the course.
std::optional<std::string> section_ref(const json& value, const char* name) {
    if (!truthy(value)) return std::nullopt;
    if (!value.is_string()) throw BadRequest(std::string(name) + " must be a section id or null");
    return value.get<std::string>();
}

void api_order_lessons(Call& call) {
    const json body = call.json_body();
    auto ids = id_list(member(body, "ids"));
    auto section = section_ref(member(body, "section_id"), "section_id");
    store::order_lessons(call.param(), section, ids);
    send_ok(call.res);
}

void api_order_sections(Call& call) {
    auto ids = id_list(member(call.json_body(), "ids"));
    store::order_sections(call.param(), ids);
    send_ok(call.res);
}

void api_add_section(Call& call) {
    const std::string& course_id = call.param();
    if (!store::get_course(course_id)) return send_plain(call.res, 404);
    const json body = call.json_body();
    const std::string title = text_or_nothing(member(body, "title"), "title").value_or("New section");
    auto parent = section_ref(member(body, "parent_id"), "parent_id");
    send_json(call.res, json{{"section", store::add_section(course_id, title, parent)}});
}

// The body's paths that hold something besides white space, in order, at most MAX_ADDED_PATHS.
std::vector<std::string> path_list(const json& value) {
    if (!truthy(value)) return {};
    if (!value.is_array()) throw BadRequest("paths must be a list");
    std::vector<std::string> paths;
    for (const auto& element : value) {
        if (!element.is_string()) continue;
        const auto& text = element.get_ref<const std::string&>();
        if (common::text::trim(text).empty()) continue;
        paths.push_back(text);
        if (paths.size() == MAX_ADDED_PATHS) break;
    }
    return paths;
}

// Adds one outside file as a lesson; false when it is not a file of a lesson kind.
bool add_outside_file(const std::string& course_id, const std::optional<std::string>& section,
                      const std::string& given) {
    const std::string path = expand_path(clean_path(given));
    if (!common::files::is_regular_file(path)) return false;
    const auto name = common::paths::last_component(path);
    const auto [base, raw_ext] = common::paths::split_ext(name);
    const std::string ext = common::text::lower(raw_ext);
    std::string kind;
    if (scanner::VIDEO_EXTS.count(ext)) kind = "video";
    else if (scanner::RESOURCE_EXTS.count(ext)) kind = "resource";
    else return false;
    store::add_manual_lesson(course_id, section, path, scanner::clean_title(base), kind, ext);
    return true;
}

void api_add_videos(Call& call) {
    const std::string& course_id = call.param();
    if (!store::get_course(course_id)) return send_plain(call.res, 404);
    const json body = call.json_body();
    auto paths = path_list(member(body, "paths"));
    auto section = section_ref(member(body, "section_id"), "section_id");
    int added = 0;
    for (const auto& path : paths)
        if (add_outside_file(course_id, section, path)) ++added;
    if (added > 0) media::probe_durations_in_background(course_id);
    auto tree = store::get_course_tree(course_id, call.query("hidden") == "1");
    send_json_text(call.res, tree_answer(json{{"added", added}}, tree));
}

template <typename Rename>
void rename_route(Call& call, Rename rename) {
    auto title = text_or_nothing(member(call.json_body(), "title"), "title");
    if (!rename(call.param(), title)) return send_plain(call.res, 404);
    send_ok(call.res);
}

void api_rename_section(Call& call) { rename_route(call, store::rename_section); }
void api_rename_lesson(Call& call) { rename_route(call, store::rename_lesson); }

void api_remove_section(Call& call) {
    if (!store::remove_section(call.param())) return send_plain(call.res, 404);
    send_ok(call.res);
}

void api_remove_lesson(Call& call) {
    if (!store::remove_lesson(call.param())) return send_plain(call.res, 404);
    send_ok(call.res);
}

// Restoring answers ok whether or not the id named a row.
void api_restore_section(Call& call) {
    store::set_section_hidden(call.param(), false);
    send_ok(call.res);
}

void api_restore_lesson(Call& call) {
    store::set_lesson_hidden(call.param(), false);
    send_ok(call.res);
}

}  // namespace

void add_organizer_routes(Router& router) {
    router.post("/api/course/<course_id>/order-lessons", api_order_lessons);
    router.post("/api/course/<course_id>/order-sections", api_order_sections);
    router.post("/api/course/<course_id>/section", api_add_section);
    router.post("/api/course/<course_id>/add-videos", api_add_videos);
    router.post("/api/section/<section_id>/rename", api_rename_section);
    router.post("/api/section/<section_id>/remove", api_remove_section);
    router.post("/api/section/<section_id>/restore", api_restore_section);
    router.post("/api/lesson/<lesson_id>/rename", api_rename_lesson);
    router.post("/api/lesson/<lesson_id>/remove", api_remove_lesson);
    router.post("/api/lesson/<lesson_id>/restore", api_restore_lesson);
}

}  // namespace app::service
