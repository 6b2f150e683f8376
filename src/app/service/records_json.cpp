/*
 * Gives nlohmann::json the conversions for store records, found by argument-dependent lookup
 * because they live in namespace store. Each overload writes fixed keys. nullable turns an empty
 * optional into JSON null, so a key is present whether or not the value is. Nested records such as
 * the resume point, a section's lessons and its child sections go through these same overloads, so
 * one call on a section serialises its whole subtree.
 */
#include "app/service/records_json.hpp"

namespace store {

using nlohmann::json;

namespace {
// T must itself be convertible to json; for ResumePoint this is the overload below.
template <typename T>
json nullable(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}
}  // namespace

void to_json(json& out, const ResumePoint& resume) {
    out = {{"lesson_id", resume.lesson_id},
           {"title", resume.title},
           {"position", resume.position},
           {"duration", resume.duration}};
}

// "resume" becomes a nested object via the ResumePoint overload, or null when there is none.
void to_json(json& out, const CourseSummary& c) {
    out = {{"id", c.id},
           {"title", c.title},
           {"root_path", c.root_path},
           {"cover_lesson_id", nullable(c.cover_lesson_id)},
           {"last_lesson_id", nullable(c.last_lesson_id)},
           {"archived", c.archived},
           {"sort_order", c.sort_order},
           {"notes", nullable(c.notes)},
           {"added_at", nullable(c.added_at)},
           {"scanned_at", nullable(c.scanned_at)},
           {"video_total", c.video_total},
           {"video_done", c.video_done},
           {"percent", c.percent},
           {"total_seconds", c.total_seconds},
           {"watched_seconds", c.watched_seconds},
           {"resume", nullable(c.resume)}};
}

void to_json(json& out, const LibraryCounts& counts) {
    out = {{"all", counts.all},
           {"in_progress", counts.in_progress},
           {"completed", counts.completed},
           {"archived", counts.archived}};
}

// The tree's lesson form carries only rel_path, unlike LessonRecord, which adds root and absolute
// paths.
void to_json(json& out, const LessonEntry& l) {
    out = {{"id", l.id},
           {"course_id", l.course_id},
           {"section_id", nullable(l.section_id)},
           {"title", l.title},
           {"custom_title", nullable(l.custom_title)},
           {"rel_path", l.rel_path},
           {"kind", l.kind},
           {"ext", nullable(l.ext)},
           {"duration", l.duration},
           {"position", l.position},
           {"completed", l.completed},
           {"sort_order", l.sort_order},
           {"hidden", l.hidden},
           {"manual", l.manual}};
}

// Kept apart from to_json so that a section can be sent without its lessons and sub-sections.
json section_fields(const SectionNode& s) {
    return {{"id", s.id},
            {"course_id", s.course_id},
            {"parent_id", nullable(s.parent_id)},
            {"title", s.title},
            {"custom_title", nullable(s.custom_title)},
            {"rel_path", nullable(s.rel_path)},
            {"depth", s.depth},
            {"sort_order", s.sort_order},
            {"hidden", s.hidden},
            {"manual", s.manual}};
}

// Assigning the vectors converts each element: lessons through the LessonEntry overload, children
// back through this one, so the JSON nesting follows the section depth.
void to_json(json& out, const SectionNode& s) {
    out = section_fields(s);
    out["lessons"] = s.lessons;
    out["children"] = s.children;
}

void to_json(json& out, const LessonRecord& l) {
    out = {{"id", l.id},
           {"course_id", l.course_id},
           {"section_id", nullable(l.section_id)},
           {"title", l.title},
           {"raw_name", nullable(l.raw_name)},
           {"rel_path", l.rel_path},
           {"kind", l.kind},
           {"ext", nullable(l.ext)},
           {"duration", l.duration},
           {"position", l.position},
           {"completed", l.completed},
           {"completed_at", nullable(l.completed_at)},
           {"sort_order", l.sort_order},
           {"hidden", l.hidden},
           {"manual", l.manual},
           {"abs_override", nullable(l.abs_override)},
           {"custom_title", nullable(l.custom_title)},
           {"root_path", nullable(l.root_path)},
           {"abs_path", nullable(l.abs_path)}};
}

// "t" and "lesson_id" are null for a note with no time or one attached to the course itself.
void to_json(json& out, const NoteRecord& n) {
    out = {{"id", n.id},
           {"course_id", n.course_id},
           {"lesson_id", nullable(n.lesson_id)},
           {"t", nullable(n.t)},
           {"body", n.body},
           {"created_at", nullable(n.created_at)}};
}

// Only the id and title are sent for a newly added section.
void to_json(json& out, const NewSection& s) { out = {{"id", s.id}, {"title", s.title}}; }

}  // namespace store
