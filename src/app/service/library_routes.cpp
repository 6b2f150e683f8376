// The library and its courses: list, add from a folder, open, edit, re-scan, remove, and
// whether a course's folder can be reached.
#include "app/service/records_json.hpp"
#include "app/service/request_paths.hpp"
#include "app/service/request_values.hpp"
#include "app/service/server.hpp"
#include "app/service/tree_json.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "media/durations.hpp"
#include "media/tools.hpp"
#include "scanner/scan.hpp"
#include "scanner/titles.hpp"
#include "store/store.hpp"

namespace app::service {

namespace {

bool has_video(const scanner::ScanResult& scanned) {
    for (const auto& lesson : scanned.lessons)
        if (lesson.kind == "video") return true;
    return false;
}

// The course with its tree beside it; `course` is null when the course went meanwhile.
std::string course_with_tree(const std::string& course_id, bool show_hidden) {
    auto course = store::get_course(course_id);
    auto tree = store::get_course_tree(course_id, show_hidden);
    return tree_answer(json{{"course", course ? json(*course) : json(nullptr)}}, tree);
}

void api_courses(Call& call) {
    const std::string view = call.query("view").value_or("all");
    auto courses = store::list_courses(view);
    auto counts = store::counts();
    // The page tells the user when durations and pictures cannot be made at all.
    const auto tools = media::media_tools();
    send_json(call.res, json{{"courses", courses},
                             {"counts", counts},
                             {"media_tools", {{"ffmpeg", tools.ffmpeg}, {"ffprobe", tools.ffprobe}}}});
}

void api_add_course(Call& call) {
    const json body = call.json_body();
    const std::string cleaned = clean_path(member(body, "path"));
    if (cleaned.empty()) return send_error(call.res, 400, "No folder given");
    const std::string root = expand_path(cleaned);
    if (!common::files::is_dir(root)) return send_error(call.res, 400, "That folder doesn't exist or isn't reachable");

    auto scanned = scanner::scan(root);
    if (!has_video(scanned)) return send_error(call.res, 400, "No videos found in that folder");

    std::string title = common::text::trim(text_or_nothing(member(body, "title"), "title").value_or(""));
    if (title.empty()) title = scanner::course_title_from_path(root);

    const std::string course_id = store::create_course(title, root, scanned.sections, scanned.lessons);
    // The prober starts once the answer's figures are read: on a large course its first pass
    // (a status call per video under the store lock) would otherwise hold up the answer.
    auto course = store::get_course(course_id);
    media::probe_durations_in_background(course_id);
    send_json(call.res, json{{"course", course ? json(*course) : json(nullptr)}});
}

void api_course(Call& call) {
    const std::string& course_id = call.param();
    auto course = store::get_course(course_id);
    if (!course) return send_plain(call.res, 404);
    auto tree = store::get_course_tree(course_id, call.query("hidden") == "1");
    send_json_text(call.res, tree_answer(json{{"course", *course}}, tree));
}

// title and notes: present means stored, as trimmed text, a false-like value as "".
std::optional<std::string> text_change(const json& body, const char* name) {
    if (!body.contains(name)) return std::nullopt;
    return common::text::trim(text_or_nothing(body.at(name), name).value_or(""));
}

void api_update_course(Call& call) {
    const json body = call.json_body();
    store::CourseUpdate change;
    change.title = text_change(body, "title");
    change.notes = text_change(body, "notes");
    if (body.contains("archived")) change.archived = truthy(body.at("archived")) ? 1 : 0;
    // The store refuses an empty change and an unknown course alike.
    if (!store::update_course(call.param(), change)) return send_plain(call.res, 404);
    auto course = store::get_course(call.param());
    send_json(call.res, json{{"course", course ? json(*course) : json(nullptr)}});
}

void api_rescan(Call& call) {
    const std::string& course_id = call.param();
    auto course = store::get_course(course_id);
    if (!course) return send_plain(call.res, 404);
    if (!common::files::is_dir(course->root_path))
        return send_error(call.res, 400, "Course folder not found. Has it moved or is the drive disconnected?");
    auto scanned = scanner::scan(course->root_path);
    store::rescan_course(course_id, scanned.sections, scanned.lessons);
    media::probe_durations_in_background(course_id);
    send_json_text(call.res, course_with_tree(course_id, false));
}

void api_delete_course(Call& call) {
    if (!store::delete_course(call.param())) return send_plain(call.res, 404);
    send_ok(call.res);
}

void api_folder_status(Call& call) {
    auto course = store::get_course(call.param());
    if (!course) return send_plain(call.res, 404);
    send_json(call.res, json{{"online", common::files::is_dir(course->root_path)}, {"root_path", course->root_path}});
}

}  // namespace

void add_library_routes(Router& router) {
    router.get("/api/courses", api_courses);
    router.post("/api/courses", api_add_course);
    router.get("/api/course/<course_id>", api_course);
    router.post("/api/course/<course_id>", api_update_course);
    router.post("/api/course/<course_id>/rescan", api_rescan);
    router.post("/api/course/<course_id>/delete", api_delete_course);
    router.get("/api/course/<course_id>/folder-status", api_folder_status);
}

}  // namespace app::service
