// What the player uses while a lesson plays: the lesson with its notes, the position, completion,
// showing the file in the desktop's own programs, and the notes themselves.
#include "app/service/learning_values.hpp"
#include "app/service/lesson_files.hpp"
#include "app/service/records_json.hpp"
#include "app/service/request_values.hpp"
#include "app/service/server.hpp"
#include "common/files.hpp"
#include "common/limits.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"
#include "media/durations.hpp"
#include "store/media_facts.hpp"
#include "store/store.hpp"

namespace app::service {

namespace {

using common::limits::MAX_NOTE_LENGTH;

// What the page needs to know of the file to play it: container, codecs and chapters, as
// measured for the file as it is now; null when it was not measured (yet).
json media_json(const std::optional<std::string>& path) {
    if (!path) return nullptr;
    auto stamp = media::stamp_of(*path);
    auto facts = stamp ? store::media_facts_for(*stamp) : std::nullopt;
    if (!facts) return nullptr;
    json chapters = json::array();
    for (const auto& chapter : facts->chapters)
        chapters.push_back({{"start", chapter.start}, {"end", chapter.end}, {"title", chapter.title}});
    return {{"container", facts->container}, {"video_codec", facts->video_codec},
            {"audio_codec", facts->audio_codec}, {"chapters", chapters}};
}

void api_lesson(Call& call) {
    const std::string& lesson_id = call.param();
    auto lesson = store::get_lesson(lesson_id);
    if (!lesson) return send_plain(call.res, 404);
    json answer = *lesson;
    // The page learns whether the file can be played, never where it lies.
    answer["online"] = lesson->abs_path && common::files::is_regular_file(*lesson->abs_path);
    answer["media"] = lesson->kind == "video" ? media_json(lesson->abs_path) : json(nullptr);
    for (const char* hidden : {"abs_path", "root_path", "abs_override"}) answer.erase(hidden);
    answer["notes"] = store::list_notes(lesson->course_id, lesson_id);
    send_json(call.res, json{{"lesson", answer}});
}

// The JSON reader refuses a number beyond the range of a double (1e999), which would make the
// whole body read as empty and store 0; such a body carries a position that is not finite.
bool holds_number_out_of_range(const Call& call) {
    if (!call.declares_json()) return false;
    try {
        [[maybe_unused]] json parsed = json::parse(call.body);
    } catch (const json::out_of_range& error) {
        return error.id == 406;
    } catch (const json::exception&) {
    }
    return false;
}

void api_position(Call& call) {
    const json body = call.json_body();
    if (body.empty() && holds_number_out_of_range(call)) return send_error(call.res, 400, "bad position");
    const json& value = member(body, "position");
    std::optional<double> position = truthy(value) ? seconds_value(value) : 0.0;
    if (!position) return send_error(call.res, 400, "bad position");
    if (!store::set_position(call.param(), *position, watch_reports(body))) return send_plain(call.res, 404);
    send_ok(call.res);
}

void api_complete(Call& call) {
    const json body = call.json_body();
    const bool completed = !body.contains("completed") || truthy(body.at("completed"));
    if (!store::set_completed(call.param(), completed, learner_day(body))) return send_plain(call.res, 404);
    send_ok(call.res);
}

void hand_to_desktop(Call& call, bool reveal) {
    auto file = safe_lesson_file(call.param());
    if (!file) return send_error(call.res, 404, "File not found");
    if (!common::open_path(*file, reveal))
        return send_error(call.res, 500, reveal ? "Couldn't reveal the file" : "Couldn't open the file");
    send_ok(call.res);
}

void api_reveal(Call& call) { hand_to_desktop(call, true); }
void api_open(Call& call) { hand_to_desktop(call, false); }

// The note text: trimmed, "" when absent or false-like; a true-like value that is not text
// is refused.
std::string note_text(const json& body) {
    return common::text::trim(text_or_nothing(member(body, "body"), "body").value_or(""));
}

void api_add_note(Call& call) {
    const std::string& lesson_id = call.param();
    auto lesson = store::get_lesson(lesson_id);
    if (!lesson) return send_plain(call.res, 404);
    const json body = call.json_body();
    const std::string text = note_text(body);
    if (text.empty()) return send_error(call.res, 400, "Empty note");
    // A time that cannot be read, or is not finite, leaves the note without one.
    const json& t = member(body, "t");
    const std::optional<double> time = t.is_null() ? std::nullopt : seconds_value(t);
    auto note = store::add_note(lesson->course_id, lesson_id, common::text::cut(text, MAX_NOTE_LENGTH), time);
    send_json(call.res, json{{"note", note}});
}

void api_update_note(Call& call) {
    const std::string text = note_text(call.json_body());
    if (text.empty()) return send_error(call.res, 400, "Empty note");
    if (!store::update_note(call.param(), common::text::cut(text, MAX_NOTE_LENGTH))) return send_plain(call.res, 404);
    send_ok(call.res);
}

void api_delete_note(Call& call) {
    if (!store::delete_note(call.param())) return send_plain(call.res, 404);
    send_ok(call.res);
}

}  // namespace

void add_lesson_routes(Router& router) {
    router.get("/api/lesson/<lesson_id>", api_lesson);
    router.post("/api/lesson/<lesson_id>/position", api_position);
    router.post("/api/lesson/<lesson_id>/complete", api_complete);
    router.post("/api/lesson/<lesson_id>/reveal", api_reveal);
    router.post("/api/lesson/<lesson_id>/open", api_open);
    router.post("/api/lesson/<lesson_id>/notes", api_add_note);
    router.post("/api/note/<note_id>", api_update_note);
    router.post("/api/note/<note_id>/delete", api_delete_note);
}

}  // namespace app::service
