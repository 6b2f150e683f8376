// What the library view shows of each course: video counts, percent, total and watched time,
// the resume point, and the counts behind the library's filters.
#include <map>
#include <string>
#include <unordered_map>

#include "store/rows.hpp"
#include "store/store.hpp"

namespace store {
namespace {

// Every figure is about visible videos. A lesson counts when it is not hidden itself and its own
// section (if that row exists) is not hidden; sections further up are not consulted. The hidden
// sections are gathered once, which spares a look-up of every lesson's section row.
constexpr const char* VISIBLE_VIDEOS =
    "FROM lessons l WHERE l.course_id IN (SELECT value FROM json_each(?1)) AND l.kind = 'video' "
    "AND COALESCE(l.hidden, 0) = 0 AND (l.section_id IS NULL OR l.section_id NOT IN "
    "(SELECT id FROM sections WHERE COALESCE(hidden, 0) != 0 AND id IS NOT NULL)) ";

constexpr const char* PROGRESS_COLUMNS = "COUNT(*) AS video_total, SUM(l.completed = 1) AS video_done";

// A finished video counts whole, an unfinished one up to its position; a missing duration (or a
// missing position of an unfinished one) adds nothing.
constexpr const char* TIME_COLUMNS =
    "TOTAL(l.duration) AS total_seconds, "
    "TOTAL(CASE WHEN l.completed = 1 THEN l.duration ELSE MIN(l.position, l.duration) END) AS watched_seconds";

struct Figures {
    std::int64_t video_total = 0;
    std::int64_t video_done = 0;
    double total_seconds = 0;
    double watched_seconds = 0;
};
using FiguresMap = std::unordered_map<std::string, Figures>;

// One grouped query over every given course; a course without a visible video has no entry.
// The listing and a single course take progress and time from the same pass over the lessons.
FiguresMap course_figures_map(Operation& op, const std::vector<std::string>& ids, bool with_time) {
    FiguresMap figures;
    if (ids.empty()) return figures;
    std::string sql = std::string("SELECT l.course_id AS course_id, ") + PROGRESS_COLUMNS;
    if (with_time) sql += std::string(", ") + TIME_COLUMNS;
    sql += std::string(" ") + VISIBLE_VIDEOS + "GROUP BY l.course_id";
    auto rows = op.prepare(sql);
    rows.bind(1, detail::json_text_array(ids));
    figures.reserve(ids.size());
    while (rows.step()) {
        Figures& f = figures[rows.text("course_id")];
        f.video_total = rows.integer("video_total");
        f.video_done = rows.integer("video_done");
        if (with_time) {
            f.total_seconds = rows.real("total_seconds");
            f.watched_seconds = rows.real("watched_seconds");
        }
    }
    return figures;
}

// done * 100 / total rounded to the nearest whole number, halves to the even neighbour;
// exact in integers, so no tie is lost to floating point.
std::int64_t percent_of(std::int64_t done, std::int64_t total) {
    if (total <= 0) return 0;
    std::int64_t scaled = done * 100;
    std::int64_t quotient = scaled / total;
    std::int64_t twice_remainder = 2 * (scaled % total);
    if (twice_remainder > total || (twice_remainder == total && quotient % 2 != 0)) ++quotient;
    return quotient;
}

ResumePoint read_resume(const Statement& row) {
    return {.lesson_id = row.text("id"),
            .title = detail::display_title(row.opt_text("custom_title"), row.text("title")),
            .position = row.real("position"),
            .duration = row.real("duration")};
}

// The two resume look-ups, prepared once per operation and reused for every course.
class ResumeFinder {
public:
    explicit ResumeFinder(Operation& op)
        : last_(op.prepare("SELECT id, title, custom_title, position, duration FROM lessons "
                           "WHERE id = ?1 AND COALESCE(hidden, 0) = 0")),
          first_unfinished_(op.prepare(
              "SELECT l.id AS id, l.title AS title, l.custom_title AS custom_title, l.position AS position, "
              "l.duration AS duration "
              "FROM lessons l LEFT JOIN sections s ON s.id = l.section_id "
              "WHERE l.course_id = ?1 AND l.kind = 'video' AND l.completed = 0 "
              "AND COALESCE(l.hidden, 0) = 0 AND COALESCE(s.hidden, 0) = 0 "
              "ORDER BY CASE WHEN s.id IS NULL THEN -1 ELSE s.sort_order END, l.sort_order LIMIT 1")) {}

    // The last lesson saved, when it is still there and not hidden itself; otherwise the first
    // unfinished visible video, section order first (top-level lessons count as -1, depth
    // ignored), then lesson order.
    std::optional<ResumePoint> resume_for(const CourseSummary& course) {
        if (course.last_lesson_id && !course.last_lesson_id->empty()) {
            last_.reset();
            last_.bind(1, *course.last_lesson_id);
            if (last_.step()) return read_resume(last_);
        }
        first_unfinished_.reset();
        first_unfinished_.bind(1, course.id);
        if (first_unfinished_.step()) return read_resume(first_unfinished_);
        return std::nullopt;
    }

private:
    Statement last_;
    Statement first_unfinished_;
};

CourseSummary read_course(const Statement& row) {
    CourseSummary course;
    course.id = row.text("id");
    course.title = row.text("title");
    course.root_path = row.text("root_path");
    course.cover_lesson_id = row.opt_text("cover_lesson_id");
    course.last_lesson_id = row.opt_text("last_lesson_id");
    course.archived = row.integer("archived");
    course.sort_order = row.real("sort_order");
    course.notes = row.opt_text("notes");
    course.added_at = row.opt_text("added_at");
    course.scanned_at = row.opt_text("scanned_at");
    return course;
}

constexpr const char* COURSE_COLUMNS =
    "SELECT id, title, root_path, cover_lesson_id, last_lesson_id, archived, sort_order, notes, added_at, "
    "scanned_at FROM courses ";

void fill_figures(CourseSummary& course, const FiguresMap& figures) {
    if (auto found = figures.find(course.id); found != figures.end()) {
        course.video_total = found->second.video_total;
        course.video_done = found->second.video_done;
        course.total_seconds = found->second.total_seconds;
        course.watched_seconds = found->second.watched_seconds;
    }
    course.percent = percent_of(course.video_done, course.video_total);
}

}  // namespace

std::vector<CourseSummary> list_courses(std::string_view view) {
    const bool archived_view = view == "archived";
    std::vector<CourseSummary> courses;
    Operation op;
    auto rows = op.prepare(std::string(COURSE_COLUMNS) + "WHERE archived = ?1 ORDER BY sort_order ASC, added_at DESC");
    rows.bind(1, archived_view ? 1 : 0);
    while (rows.step()) courses.push_back(read_course(rows));

    std::vector<std::string> ids;
    ids.reserve(courses.size());
    for (const auto& course : courses) ids.push_back(course.id);
    auto figures = course_figures_map(op, ids, true);
    std::optional<ResumeFinder> resume;
    if (!archived_view) resume.emplace(op);
    for (auto& course : courses) {
        fill_figures(course, figures);
        if (resume) course.resume = resume->resume_for(course);
    }
    resume.reset();
    op.commit();
    return courses;
}

LibraryCounts counts() {
    LibraryCounts result;
    Operation op;
    std::vector<std::string> active;
    auto rows = op.prepare("SELECT id, archived FROM courses WHERE archived IN (0, 1)");
    while (rows.step()) {
        if (rows.integer("archived") == 1) ++result.archived;
        else active.push_back(rows.text("id"));
    }
    result.all = static_cast<std::int64_t>(active.size());
    for (const auto& [id, progress] : course_figures_map(op, active, false)) {
        if (progress.video_done > 0 && progress.video_done < progress.video_total) ++result.in_progress;
        if (progress.video_total > 0 && progress.video_done >= progress.video_total) ++result.completed;
    }
    op.commit();
    return result;
}

std::optional<CourseSummary> get_course(const std::string& course_id) {
    Operation op;
    auto row = op.prepare(std::string(COURSE_COLUMNS) + "WHERE id = ?1");
    row.bind(1, course_id);
    if (!row.step()) {
        op.commit();
        return std::nullopt;
    }
    CourseSummary course = read_course(row);
    const std::vector<std::string> ids{course.id};
    fill_figures(course, course_figures_map(op, ids, true));
    {
        ResumeFinder resume(op);
        course.resume = resume.resume_for(course);
    }
    op.commit();
    return course;
}

}  // namespace store
