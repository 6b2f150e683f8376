// What the library view shows of each course: video counts, percent, total and watched time,
// the resume point, and the counts behind the library's filters.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/rows.hpp"
#include "store/store.hpp"

namespace store {
namespace {

// Every figure is about visible videos. A lesson counts when it is not hidden itself and its own
// section (if that row exists) is not hidden; sections further up are not consulted.
//
// The figures and the resume candidates of every course come from one pass over the lessons,
// summed here rather than grouped in SQL: the rows of a course lie together, so the pass costs
// one comparison per row, where a grouped query sorts the whole table.

struct SectionFacts {
    bool hidden = false;
    std::optional<double> sort_order;
};
using SectionMap = std::unordered_map<std::string, SectionFacts>;

// Where a video stands in its course's resume order: its section's place (-1 at the top level
// or when the section row is missing), then its own. A null place comes first, as in SQL.
struct ResumeRank {
    std::optional<double> section_order;
    std::optional<double> lesson_order;

    bool operator<(const ResumeRank& other) const {
        if (section_order != other.section_order) return section_order < other.section_order;
        return lesson_order < other.lesson_order;
    }
};

struct Tally {
    std::int64_t video_total = 0;
    std::int64_t video_done = 0;
    double total_seconds = 0;
    double watched_seconds = 0;
    // The first unfinished visible video in resume order; the earlier row wins a tie.
    std::optional<ResumeRank> first_unfinished_rank;
    std::int64_t first_unfinished_rowid = 0;

    // Columns of one lesson row, looked up once per pass.
    struct Columns {
        ColumnIndex completed, duration, position, sort_order, rowid;
    };

    void add(const Statement& row, const Columns& at, std::optional<double> section_order) {
        const auto completed = row.opt_real(at.completed);
        const auto duration = row.opt_real(at.duration);
        const bool done = completed == 1.0;
        ++video_total;
        if (done) ++video_done;
        // A finished video counts whole, an unfinished one up to its position; a missing
        // duration (or a missing position of an unfinished one) adds nothing.
        if (duration) {
            total_seconds += *duration;
            if (done) watched_seconds += *duration;
            else if (auto position = row.opt_real(at.position)) watched_seconds += std::min(*position, *duration);
        }
        if (completed != 0.0) return;
        const ResumeRank rank{.section_order = section_order, .lesson_order = row.opt_real(at.sort_order)};
        if (!first_unfinished_rank || rank < *first_unfinished_rank) {
            first_unfinished_rank = rank;
            first_unfinished_rowid = row.opt_integer(at.rowid).value_or(0);
        }
    }
};
using TallyMap = std::unordered_map<std::string, Tally>;

// Which lessons a pass reads: one course through the course index, or the whole table in a
// single sweep when a whole library view is summed.
struct Scope {
    std::optional<std::string> course_id;
};

SectionMap read_sections(Operation& op, const Scope& scope) {
    std::string sql = "SELECT id, COALESCE(hidden, 0) != 0 AS hidden, sort_order FROM sections";
    if (scope.course_id) sql += " WHERE id IN (SELECT section_id FROM lessons WHERE course_id = ?1)";
    auto rows = op.prepare(sql);
    if (scope.course_id) rows.bind(1, *scope.course_id);
    const auto id_at = rows.index_of("id");
    const auto hidden_at = rows.index_of("hidden");
    const auto order_at = rows.index_of("sort_order");
    SectionMap sections;
    while (rows.step()) {
        sections.emplace(rows.text_view(id_at), SectionFacts{.hidden = rows.opt_integer(hidden_at) == 1,
                                                             .sort_order = rows.opt_real(order_at)});
    }
    return sections;
}

// Adds every visible video of the courses in `tallies` to its course's tally; lessons of other
// courses are passed over.
void tally_videos(Operation& op, const Scope& scope, TallyMap& tallies) {
    const SectionMap sections = read_sections(op, scope);
    std::string sql =
        "SELECT course_id, section_id, completed, duration, position, sort_order, rowid AS row FROM lessons "
        "WHERE kind = 'video' AND COALESCE(hidden, 0) = 0";
    if (scope.course_id) sql += " AND course_id = ?1";
    auto rows = op.prepare(sql);
    if (scope.course_id) rows.bind(1, *scope.course_id);
    const auto course_at = rows.index_of("course_id");
    const auto section_at = rows.index_of("section_id");
    const Tally::Columns columns{.completed = rows.index_of("completed"),
                                 .duration = rows.index_of("duration"),
                                 .position = rows.index_of("position"),
                                 .sort_order = rows.index_of("sort_order"),
                                 .rowid = rows.index_of("row")};

    // The rows of one course (and of one section) usually follow each other, so the last
    // look-up is kept and the maps are consulted only when the id changes.
    const SectionFacts no_section_row;
    std::string course_key;
    Tally* tally = nullptr;
    std::string section_key;
    const SectionFacts* section = nullptr;
    bool first = true;
    while (rows.step()) {
        const std::string_view course_id = rows.text_view(course_at);
        if (first || course_id != course_key) {
            course_key.assign(course_id);
            auto found = tallies.find(course_key);
            tally = found == tallies.end() ? nullptr : &found->second;
        }
        first = false;
        if (!tally) continue;
        std::optional<double> section_order = -1.0;
        if (const auto section_id = rows.opt_text_view(section_at)) {
            if (!section || *section_id != section_key) {
                section_key.assign(*section_id);
                auto found = sections.find(section_key);
                section = found == sections.end() ? &no_section_row : &found->second;
            }
            if (section->hidden) continue;
            if (section != &no_section_row) section_order = section->sort_order;
        }
        tally->add(rows, columns, section_order);
    }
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

constexpr const char* RESUME_COLUMNS = "SELECT id, rowid AS row, title, custom_title, position, duration FROM lessons ";

ResumePoint read_resume(const Statement& row) {
    return {.lesson_id = row.text("id"),
            .title = detail::display_title(row.opt_text("custom_title"), row.text("title")),
            .position = row.real("position"),
            .duration = row.real("duration")};
}

std::string json_integer_array(const std::vector<std::int64_t>& values) {
    std::string out = "[";
    for (auto value : values) {
        if (out.size() > 1) out += ',';
        out += std::to_string(value);
    }
    return out + "]";
}

// The resume point of each course: the last lesson saved, when it is still there and not
// hidden itself; otherwise the first unfinished visible video, section order first (top-level
// lessons count as -1, depth ignored), then lesson order. Two queries whatever the number of
// courses: one for the last lessons, one for the fallbacks that are needed.
void attach_resume_points(Operation& op, std::vector<CourseSummary>& courses, const TallyMap& tallies) {
    std::vector<std::string> last_ids;
    for (const auto& course : courses)
        if (course.last_lesson_id && !course.last_lesson_id->empty()) last_ids.push_back(*course.last_lesson_id);
    std::unordered_map<std::string, ResumePoint> last_points;
    if (!last_ids.empty()) {
        auto rows = op.prepare(std::string(RESUME_COLUMNS) +
                               "WHERE id IN (SELECT value FROM json_each(?1)) AND COALESCE(hidden, 0) = 0");
        rows.bind(1, detail::json_text_array(last_ids));
        while (rows.step()) {
            auto point = read_resume(rows);
            last_points.emplace(point.lesson_id, std::move(point));
        }
    }

    std::vector<std::int64_t> fallback_rows;
    for (auto& course : courses) {
        if (course.last_lesson_id) {
            if (auto found = last_points.find(*course.last_lesson_id); found != last_points.end()) {
                course.resume = found->second;
                continue;
            }
        }
        if (auto tally = tallies.find(course.id); tally != tallies.end() && tally->second.first_unfinished_rank)
            fallback_rows.push_back(tally->second.first_unfinished_rowid);
    }
    if (fallback_rows.empty()) return;
    std::unordered_map<std::int64_t, ResumePoint> fallbacks;
    auto rows = op.prepare(std::string(RESUME_COLUMNS) + "WHERE rowid IN (SELECT value FROM json_each(?1))");
    rows.bind(1, json_integer_array(fallback_rows));
    while (rows.step()) fallbacks.emplace(rows.integer("row"), read_resume(rows));
    for (auto& course : courses) {
        if (course.resume) continue;
        auto tally = tallies.find(course.id);
        if (tally == tallies.end() || !tally->second.first_unfinished_rank) continue;
        if (auto found = fallbacks.find(tally->second.first_unfinished_rowid); found != fallbacks.end())
            course.resume = found->second;
    }
}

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

void fill_figures(CourseSummary& course, const TallyMap& tallies) {
    if (auto found = tallies.find(course.id); found != tallies.end()) {
        course.video_total = found->second.video_total;
        course.video_done = found->second.video_done;
        course.total_seconds = found->second.total_seconds;
        course.watched_seconds = found->second.watched_seconds;
    }
    course.percent = percent_of(course.video_done, course.video_total);
}

TallyMap empty_tallies(const std::vector<CourseSummary>& courses) {
    TallyMap tallies;
    tallies.reserve(courses.size());
    for (const auto& course : courses) tallies.try_emplace(course.id);
    return tallies;
}

}  // namespace

std::vector<CourseSummary> list_courses(std::string_view view) {
    const bool archived_view = view == "archived";
    std::vector<CourseSummary> courses;
    Operation op;
    auto rows = op.prepare(std::string(COURSE_COLUMNS) + "WHERE archived = ?1 ORDER BY sort_order ASC, added_at DESC");
    rows.bind(1, archived_view ? 1 : 0);
    while (rows.step()) courses.push_back(read_course(rows));

    TallyMap tallies = empty_tallies(courses);
    if (!courses.empty()) tally_videos(op, Scope{}, tallies);
    for (auto& course : courses) fill_figures(course, tallies);
    if (!archived_view) attach_resume_points(op, courses, tallies);
    op.commit();
    return courses;
}

LibraryCounts counts() {
    LibraryCounts result;
    Operation op;
    TallyMap active;
    auto rows = op.prepare("SELECT id, archived FROM courses WHERE archived IN (0, 1)");
    while (rows.step()) {
        if (rows.integer("archived") == 1) ++result.archived;
        else active.try_emplace(rows.text("id"));
    }
    result.all = static_cast<std::int64_t>(active.size());
    if (!active.empty()) tally_videos(op, Scope{}, active);
    for (const auto& [id, tally] : active) {
        if (tally.video_done > 0 && tally.video_done < tally.video_total) ++result.in_progress;
        if (tally.video_total > 0 && tally.video_done >= tally.video_total) ++result.completed;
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
    std::vector<CourseSummary> course{read_course(row)};
    TallyMap tallies = empty_tallies(course);
    tally_videos(op, Scope{.course_id = course_id}, tallies);
    fill_figures(course.front(), tallies);
    attach_resume_points(op, course, tallies);
    op.commit();
    return std::move(course.front());
}

}  // namespace store
