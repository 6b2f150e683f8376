// The records the store hands out. Column names double as JSON member names at the service edge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace store {

struct ResumePoint {
    std::string lesson_id;
    std::string title;  // display title
    double position = 0;
    double duration = 0;
};

struct CourseSummary {
    // The course row.
    std::string id;
    std::string title;
    std::string root_path;
    std::optional<std::string> cover_lesson_id;
    std::optional<std::string> last_lesson_id;
    std::int64_t archived = 0;
    double sort_order = 0;
    std::optional<std::string> notes;
    std::optional<std::string> added_at;
    std::optional<std::string> scanned_at;
    // Computed over the visible video lessons.
    std::int64_t video_total = 0;
    std::int64_t video_done = 0;
    std::int64_t percent = 0;
    double total_seconds = 0;
    double watched_seconds = 0;
    std::optional<ResumePoint> resume;
};

struct LibraryCounts {
    std::int64_t all = 0;
    std::int64_t in_progress = 0;
    std::int64_t completed = 0;
    std::int64_t archived = 0;
};

struct LessonEntry {
    std::string id;
    std::string course_id;
    std::optional<std::string> section_id;
    std::string title;  // display title
    std::optional<std::string> custom_title;
    std::string rel_path;
    std::string kind;
    std::optional<std::string> ext;
    double duration = 0;
    double position = 0;
    std::int64_t completed = 0;
    double sort_order = 0;
    std::int64_t hidden = 0;
    std::int64_t manual = 0;
};

struct SectionNode {
    std::string id;
    std::string course_id;
    std::optional<std::string> parent_id;
    std::string title;  // display title
    std::optional<std::string> custom_title;
    std::optional<std::string> rel_path;
    std::int64_t depth = 0;
    double sort_order = 0;
    std::int64_t hidden = 0;
    std::int64_t manual = 0;
    std::vector<LessonEntry> lessons;
    std::vector<SectionNode> children;
};

struct CourseTree {
    std::vector<SectionNode> sections;
    std::vector<LessonEntry> root_lessons;
};

struct LessonRecord {
    std::string id;
    std::string course_id;
    std::optional<std::string> section_id;
    std::string title;  // display title
    std::optional<std::string> raw_name;
    std::string rel_path;
    std::string kind;
    std::optional<std::string> ext;
    double duration = 0;
    double position = 0;
    std::int64_t completed = 0;
    std::optional<std::string> completed_at;
    double sort_order = 0;
    std::int64_t hidden = 0;
    std::int64_t manual = 0;
    std::optional<std::string> abs_override;
    std::optional<std::string> custom_title;
    std::optional<std::string> root_path;  // the course folder; none when the course row is gone
    std::optional<std::string> abs_path;   // the file the lesson plays; none when it cannot be formed
};

struct VideoToMeasure {
    std::string id;
    std::string rel_path;
    std::optional<std::string> abs_override;
};

struct NoteRecord {
    std::string id;
    std::string course_id;
    std::optional<std::string> lesson_id;
    std::optional<double> t;
    std::string body;
    std::optional<std::string> created_at;
};

struct NewSection {
    std::string id;
    std::string title;
};

// Fields of a course that update_course may change; only these six can ever reach SQL.
struct CourseUpdate {
    std::optional<std::string> title;
    std::optional<std::string> notes;
    std::optional<std::int64_t> archived;
    std::optional<double> sort_order;
    std::optional<std::optional<std::string>> last_lesson_id;   // inner none stores null
    std::optional<std::optional<std::string>> cover_lesson_id;
    bool empty() const {
        return !title && !notes && !archived && !sort_order && !last_lesson_id && !cover_lesson_id;
    }
};

}  // namespace store
