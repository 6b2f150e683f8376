// A course as the nested tree the course view and the organizer show, single lessons with the
// file they play, playback state, and editing or deleting a course.
#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/paths.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"

namespace store {
namespace {

bool is_hidden(std::int64_t flag) { return flag != 0; }

// Fills a node from one row of the section query in get_course_tree, so every column read here
// must be in that SELECT. The hidden and manual flags keep their stored integers, and is_hidden
// treats any nonzero value as hidden.
SectionNode read_section_node(const Statement& row) {
    SectionNode node;
    node.id = row.text("id");
    node.course_id = row.text("course_id");
    node.parent_id = row.opt_text("parent_id");
    node.custom_title = row.opt_text("custom_title");
    node.title = detail::display_title(node.custom_title, row.text("title"));
    node.rel_path = row.opt_text("rel_path");
    node.depth = row.integer("depth");
    node.sort_order = row.real("sort_order");
    node.hidden = row.integer("hidden");
    node.manual = row.integer("manual");
    return node;
}

// Fills an entry from one row of the lesson query in get_course_tree; the same rule holds, since
// each column it reads must be selected there.
LessonEntry read_lesson_entry(const Statement& row) {
    LessonEntry entry;
    entry.id = row.text("id");
    entry.course_id = row.text("course_id");
    entry.section_id = row.opt_text("section_id");
    entry.custom_title = row.opt_text("custom_title");
    entry.title = detail::display_title(entry.custom_title, row.text("title"));
    entry.rel_path = row.text("rel_path");
    entry.kind = row.text("kind");
    entry.ext = row.opt_text("ext");
    entry.duration = row.real("duration");
    entry.position = row.real("position");
    entry.completed = row.integer("completed");
    entry.sort_order = row.real("sort_order");
    entry.hidden = row.integer("hidden");
    entry.manual = row.integer("manual");
    return entry;
}

// Builds the tree from the rows read, outside the store lock. Every section has exactly one
// parent id, so walking down from the top reaches each section at most once; sections whose
// parent is missing (or hidden, when hidden items are left out) are simply never reached.
class TreeAssembler {
public:
    // by_id_ receives every section, hidden or not, so place can still find a lesson's hidden
    // section and drop the lesson instead of returning it as a top-level lesson. Only visible
    // sections go into top_ or children_of_. A hidden section and everything below it is therefore
    // never assembled.
    TreeAssembler(std::vector<SectionNode> sections, bool show_hidden)
        : sections_(std::move(sections)), show_hidden_(show_hidden) {
        for (std::size_t i = 0; i < sections_.size(); ++i) {
            by_id_.emplace(sections_[i].id, i);
            if (!show_hidden_ && is_hidden(sections_[i].hidden)) continue;
            // A child whose parent id names no section of this course lands under a key that
            // assemble never looks up, so it is left out.
            if (sections_[i].parent_id) children_of_[*sections_[i].parent_id].push_back(i);
            else top_.push_back(i);
        }
    }

    // Places one lesson; gives it back when it belongs at the top level of the course.
    std::optional<LessonEntry> place(LessonEntry lesson) {
        if (!show_hidden_ && is_hidden(lesson.hidden)) return std::nullopt;
        // A lesson with no section id, or with an id that matches none of this course's sections,
        // is given back to become a root lesson.
        auto found = lesson.section_id ? by_id_.find(*lesson.section_id) : by_id_.end();
        if (found == by_id_.end()) return lesson;
        SectionNode& section = sections_[found->second];
        // A lesson whose section is hidden is dropped; it is not moved up to the top level.
        if (show_hidden_ || !is_hidden(section.hidden)) section.lessons.push_back(std::move(lesson));
        return std::nullopt;
    }

    // Must come after every call to place: assemble moves each node, with the lessons placed in
    // it, out of sections_.
    std::vector<SectionNode> assemble() { return assemble(top_); }

private:
    // The stable sort keeps sections with equal sort_order in the order the query returned them.
    // Each index is reached at most once, so moving sections_[i] out never leaves a moved-from
    // node to be read again.
    std::vector<SectionNode> assemble(std::vector<std::size_t> group) {
        std::stable_sort(group.begin(), group.end(), [this](std::size_t a, std::size_t b) {
            return sections_[a].sort_order < sections_[b].sort_order;
        });
        std::vector<SectionNode> nodes;
        nodes.reserve(group.size());
        for (std::size_t i : group) {
            SectionNode node = std::move(sections_[i]);
            if (auto children = children_of_.find(node.id); children != children_of_.end())
                node.children = assemble(std::move(children->second));
            nodes.push_back(std::move(node));
        }
        return nodes;
    }

    // Holds every section read for the course, including hidden ones; the maps and top_ refer to
    // sections by their index here.
    std::vector<SectionNode> sections_;
    bool show_hidden_;
    std::unordered_map<std::string, std::size_t> by_id_;
    // Maps a parent id to the indexes of its visible children; assemble moves each list out as it
    // descends.
    std::unordered_map<std::string, std::vector<std::size_t>> children_of_;
    // Indexes of the visible sections that have no parent id.
    std::vector<std::size_t> top_;
};

}  // namespace

// Reads both tables inside one operation that ends with the inner block. Sorting and assembly then
// happen after that operation has ended.
CourseTree get_course_tree(const std::string& course_id, bool show_hidden) {
    std::vector<SectionNode> sections;
    std::vector<LessonEntry> lessons;
    // The real() read of sort_order cannot tell null from a number, so each lesson's null flag is
    // kept beside it for the sort below.
    std::vector<bool> order_is_null;
    {
        Operation op;
        auto section_rows = op.prepare(
            "SELECT id, course_id, parent_id, title, custom_title, rel_path, depth, sort_order, hidden, manual "
            "FROM sections WHERE course_id = ?1 ORDER BY sort_order");
        section_rows.bind(1, course_id);
        while (section_rows.step()) sections.push_back(read_section_node(section_rows));
        // Lessons are put in order below, outside the lock: sorting whole rows in SQL costs more.
        auto lesson_rows = op.prepare(
            "SELECT id, course_id, section_id, title, custom_title, rel_path, kind, ext, duration, position, "
            "completed, sort_order, hidden, manual FROM lessons WHERE course_id = ?1");
        lesson_rows.bind(1, course_id);
        while (lesson_rows.step()) {
            lessons.push_back(read_lesson_entry(lesson_rows));
            order_is_null.push_back(lesson_rows.is_null("sort_order"));
        }
        op.commit();
    }

    // Ascending sort order as the database orders it (a null first), equal ones as read.
    std::vector<std::size_t> order(lessons.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // A null sorts before any number, and two nulls compare equal. For example, sort orders [2,
    // null, 1] give the order [1, 2, 0].
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (order_is_null[a] || order_is_null[b]) return order_is_null[a] && !order_is_null[b];
        return lessons[a].sort_order < lessons[b].sort_order;
    });

    // Lessons are placed in sorted order, so each section's list and root_lessons come out already
    // ordered.
    TreeAssembler assembler(std::move(sections), show_hidden);
    CourseTree tree;
    for (std::size_t i : order)
        if (auto top = assembler.place(std::move(lessons[i]))) tree.root_lessons.push_back(std::move(*top));
    tree.sections = assembler.assemble();
    return tree;
}

// An empty change returns false without opening an operation. Otherwise the result is true only
// when a course row with this id was updated.
bool update_course(const std::string& course_id, const CourseUpdate& change) {
    if (change.empty()) return false;
    // Column names come only from this fixed list; values are always bound.
    std::string sql = "UPDATE courses SET ";
    // Placeholders are numbered in the order the columns are added, and the binds below must
    // follow that same order. For example, a title and archived change give "UPDATE courses SET
    // title = ?1, archived = ?2 WHERE id = ?3".
    int index = 0;
    auto add = [&](const char* column) {
        if (index > 0) sql += ", ";
        sql += column;
        sql += " = ?" + std::to_string(++index);
    };
    if (change.title) add("title");
    if (change.notes) add("notes");
    if (change.archived) add("archived");
    if (change.sort_order) add("sort_order");
    if (change.last_lesson_id) add("last_lesson_id");
    if (change.cover_lesson_id) add("cover_lesson_id");
    sql += " WHERE id = ?" + std::to_string(++index);

    Operation op;
    auto update = op.prepare(sql);
    int at = 0;
    // The title is cut to its first MAX_TITLE_LENGTH code points before it is stored.
    if (change.title) update.bind(++at, stored_title(*change.title));
    if (change.notes) update.bind(++at, *change.notes);
    if (change.archived) update.bind(++at, *change.archived);
    if (change.sort_order) update.bind(++at, *change.sort_order);
    if (change.last_lesson_id) update.bind(++at, *change.last_lesson_id);
    if (change.cover_lesson_id) update.bind(++at, *change.cover_lesson_id);
    update.bind(++at, course_id);
    update.run();
    bool existed = op.changes() > 0;
    op.commit();
    return existed;
}

// Lesson ids are collected before the lesson rows are deleted, because the transcripts and
// thumbnails are found by those ids. All of the deletes share one operation.
bool delete_course(const std::string& course_id) {
    Operation op;
    std::vector<std::string> lesson_ids;
    auto ids = op.prepare("SELECT id FROM lessons WHERE course_id = ?1");
    ids.bind(1, course_id);
    while (ids.step()) lesson_ids.push_back(ids.text("id"));

    op.prepare("DELETE FROM courses WHERE id = ?1").bind(1, course_id).run();
    bool existed = op.changes() > 0;
    // Rows that carry the id go also when the course row was already missing.
    for (const char* table : {"sections", "lessons", "notes"})
        op.prepare(std::string("DELETE FROM ") + table + " WHERE course_id = ?1").bind(1, course_id).run();
    delete_transcripts(op, lesson_ids);
    // The ids move into the callback, so lesson_ids is empty from here on.
    op.after_commit([ids = std::move(lesson_ids)] { remove_thumbnails(ids); });
    op.commit();
    return existed;
}

// Both reads share one operation. root_path stays empty when the course row is missing.
std::optional<LessonRecord> get_lesson(const std::string& lesson_id, common::Os os) {
    LessonRecord lesson;
    {
        Operation op;
        auto row = op.prepare("SELECT * FROM lessons WHERE id = ?1");
        row.bind(1, lesson_id);
        // The operation is committed on this path as well, so a missing lesson still ends its
        // operation before returning.
        if (!row.step()) {
            op.commit();
            return std::nullopt;
        }
        lesson.id = row.text("id");
        lesson.course_id = row.text("course_id");
        lesson.section_id = row.opt_text("section_id");
        lesson.title = row.text("title");
        lesson.raw_name = row.opt_text("raw_name");
        lesson.rel_path = row.text("rel_path");
        lesson.kind = row.text("kind");
        lesson.ext = row.opt_text("ext");
        lesson.duration = row.real("duration");
        lesson.position = row.real("position");
        lesson.completed = row.integer("completed");
        lesson.completed_at = row.opt_text("completed_at");
        lesson.sort_order = row.real("sort_order");
        lesson.hidden = row.integer("hidden");
        lesson.manual = row.integer("manual");
        lesson.abs_override = row.opt_text("abs_override");
        lesson.custom_title = row.opt_text("custom_title");

        auto course = op.prepare("SELECT root_path FROM courses WHERE id = ?1");
        course.bind(1, lesson.course_id);
        if (course.step()) lesson.root_path = course.opt_text("root_path");
        op.commit();
    }

    lesson.title = detail::display_title(lesson.custom_title, std::move(lesson.title));
    // A non-empty abs_override wins. Otherwise a non-empty root_path is joined with rel_path
    // according to os, and with neither, abs_path stays empty.
    if (lesson.abs_override && !lesson.abs_override->empty())
        lesson.abs_path = lesson.abs_override;
    else if (lesson.root_path && !lesson.root_path->empty())
        lesson.abs_path = common::paths::join(*lesson.root_path, lesson.rel_path, os);
    return lesson;
}

// Returns nothing both for an unknown lesson and for a lesson whose path cannot be formed.
std::optional<std::string> lesson_abs_path(const std::string& lesson_id, common::Os os) {
    auto lesson = get_lesson(lesson_id, os);
    if (!lesson) return std::nullopt;
    return lesson->abs_path;
}

// Besides the position, this makes the lesson its course's last_lesson_id and adds the watched
// reports, all in one operation. It returns false for an unknown lesson and writes nothing in that
// case.
bool set_position(const std::string& lesson_id, double position, const std::vector<WatchReport>& watched) {
    Operation op;
    auto lesson = op.prepare("SELECT course_id FROM lessons WHERE id = ?1");
    lesson.bind(1, lesson_id);
    if (!lesson.step()) {
        op.commit();
        return false;
    }
    std::string course_id = lesson.text("course_id");
    // A negative position, or one that is not a number, is stored as 0; there is no upper bound.
    double stored = position > 0 ? position : 0.0;
    // For example, NaN fails the comparison above and is stored as 0, while 5400.5 is stored as
    // given.
    op.prepare("UPDATE lessons SET position = ?1 WHERE id = ?2").bind(1, stored).bind(2, lesson_id).run();
    op.prepare("UPDATE courses SET last_lesson_id = ?1 WHERE id = ?2").bind(1, lesson_id).bind(2, course_id).run();
    add_watch_reports(op, course_id, watched);
    op.commit();
    return true;
}

bool set_completed(const std::string& lesson_id, bool completed, const std::string& day) {
    Operation op;
    auto lesson = op.prepare("SELECT course_id, completed FROM lessons WHERE id = ?1");
    lesson.bind(1, lesson_id);
    if (!lesson.step()) {
        op.commit();
        return false;
    }
    const std::string course_id = lesson.text("course_id");
    const bool was_completed = lesson.integer("completed") != 0;
    lesson.reset();
    auto update = op.prepare("UPDATE lessons SET completed = ?1, completed_at = ?2 WHERE id = ?3");
    update.bind(1, completed);
    // Marking an already completed lesson complete again still refreshes completed_at. Clearing
    // completion sets it to null.
    if (completed) update.bind(2, now());
    else update.bind(2, std::nullopt);
    update.bind(3, lesson_id).run();
    // Marking a completed lesson complete again is no new completion.
    if (completed != was_completed) note_completion(op, course_id, lesson_id, day, completed);
    op.commit();
    return true;
}

// Writes even when no lesson has this id, and does not report whether a row matched. Infinite and
// negative values are stored as given.
void set_duration(const std::string& lesson_id, std::optional<double> duration) {
    // Nothing measured stays 0, so the lesson remains among the videos to measure.
    double stored = duration && !std::isnan(*duration) ? *duration : 0.0;
    Operation op;
    op.prepare("UPDATE lessons SET duration = ?1 WHERE id = ?2").bind(1, stored).bind(2, lesson_id).run();
    op.commit();
}

// Matches null as well as 0, so a lesson whose measurement failed, which set_duration stores as 0,
// is offered again on the next call.
std::vector<VideoToMeasure> videos_missing_duration(const std::string& course_id) {
    std::vector<VideoToMeasure> videos;
    Operation op;
    auto rows = op.prepare(
        "SELECT id, rel_path, abs_override FROM lessons "
        "WHERE course_id = ?1 AND kind = 'video' AND (duration IS NULL OR duration = 0)");
    rows.bind(1, course_id);
    while (rows.step())
        videos.push_back({.id = rows.text("id"), .rel_path = rows.text("rel_path"),
                          .abs_override = rows.opt_text("abs_override")});
    op.commit();
    return videos;
}

}  // namespace store
