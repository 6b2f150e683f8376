// Helpers for the store tests: scan records built from a list of paths, rows written straight
// into the database where a test needs a state that no operation makes, and small queries.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/paths.hpp"
#include "scanner/scan.hpp"
#include "store/store.hpp"
#include "support/support.hpp"

namespace dz::test {

// Scan records for files given by "/"-separated paths, in the order given (which is list order):
// every folder on the way becomes a section the first time it is named, positions count per
// folder, ".mp4"/".mkv" are videos and everything else a resource. Relative paths use the
// separator of `os`.
inline scanner::ScanResult scan_of(const std::vector<std::string>& paths, common::Os os = common::Os::Linux) {
    scanner::ScanResult out;
    std::map<std::string, int> tmp_of;     // folder path ("/"-separated) to its section
    std::map<std::string, int> used_in;    // folder path ("" for the root) to positions used
    const char sep = common::path_separator(os);
    auto native = [sep](std::string path) {
        for (char& c : path)
            if (c == '/') c = sep;
        return path;
    };
    for (const auto& path : paths) {
        std::string folder;
        std::optional<int> parent;
        int depth = 0;
        std::size_t start = 0;
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
            std::string name = path.substr(start, slash - start);
            std::string sub = folder.empty() ? name : folder + "/" + name;
            if (!tmp_of.count(sub)) {
                scanner::ScannedSection section;
                section.tmp = static_cast<int>(out.sections.size()) + 1;
                section.parent = parent;
                section.title = name;
                section.rel_path = native(sub);
                section.depth = depth;
                section.sort_order = ++used_in[folder];
                out.sections.push_back(section);
                tmp_of[sub] = section.tmp;
            }
            parent = tmp_of[sub];
            folder = sub;
            ++depth;
            start = slash + 1;
        }
        scanner::ScannedLesson lesson;
        lesson.section_tmp = parent;
        lesson.raw_name = path.substr(start);
        auto parts = common::paths::split_ext(lesson.raw_name);
        lesson.title = std::string(parts.base);
        lesson.ext = std::string(parts.ext);
        lesson.kind = (lesson.ext == ".mp4" || lesson.ext == ".mkv") ? "video" : "resource";
        lesson.rel_path = native(path);
        lesson.sort_order = ++used_in[folder];
        out.lessons.push_back(lesson);
    }
    return out;
}

inline std::string create(const scanner::ScanResult& scan, const std::string& title = "Course",
                          const std::string& root = "/courses/c") {
    return store::create_course(title, root, scan.sections, scan.lessons);
}

// Text of the first column of the first row, or nothing (no row, or null).
inline std::optional<std::string> cell(const std::string& sql) {
    store::Operation op;
    auto st = op.prepare(sql);
    std::optional<std::string> value;
    if (st.step()) value = st.opt_text(st.column_name(0));
    op.commit();
    return value;
}

inline long long number(const std::string& sql) {
    auto value = cell(sql);
    return value ? std::stoll(*value) : 0;
}

inline void exec(const std::string& sql) {
    store::Operation op;
    op.exec(sql);
    op.commit();
}

// The id of the course's lesson (or section) whose rel_path is exactly this text.
inline std::string lesson_id(const std::string& course_id, const std::string& rel_path) {
    store::Operation op;
    auto st = op.prepare("SELECT id FROM lessons WHERE course_id = ?1 AND rel_path = ?2");
    st.bind(1, course_id).bind(2, rel_path);
    std::string id = st.step() ? st.text("id") : "";
    op.commit();
    return id;
}

inline std::string section_id(const std::string& course_id, const std::string& rel_path) {
    store::Operation op;
    auto st = op.prepare("SELECT id FROM sections WHERE course_id = ?1 AND rel_path = ?2");
    st.bind(1, course_id).bind(2, rel_path);
    std::string id = st.step() ? st.text("id") : "";
    op.commit();
    return id;
}

// Rows written directly, for states that only an old version or a hand edit would leave.
struct CourseRow {
    std::string id;
    std::string title = "Course";
    std::string root_path = "/courses/c";
    std::optional<std::string> last_lesson_id;
    int archived = 0;
    double sort_order = 0;
    std::string added_at = "2024-01-01T00:00:00+00:00";
};

struct SectionRow {
    std::string id;
    std::string course_id;
    std::optional<std::string> parent_id;
    std::string title = "Section";
    std::optional<std::string> custom_title;
    double sort_order = 0;
    int hidden = 0;
    int manual = 0;
    int depth = 0;
};

struct LessonRow {
    std::string id;
    std::string course_id;
    std::optional<std::string> section_id;
    std::string title = "Lesson";
    std::optional<std::string> custom_title;
    std::string kind = "video";
    std::optional<double> duration = 0;
    std::optional<double> position = 0;
    int completed = 0;
    double sort_order = 0;
    int hidden = 0;
    int manual = 0;
    std::optional<std::string> abs_override;
    std::string rel_path;  // the id when empty
};

inline void insert(const CourseRow& c) {
    store::Operation op;
    op.prepare("INSERT INTO courses (id, title, root_path, last_lesson_id, archived, sort_order, added_at) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
        .bind(1, c.id).bind(2, c.title).bind(3, c.root_path).bind(4, c.last_lesson_id).bind(5, c.archived)
        .bind(6, c.sort_order).bind(7, c.added_at).run();
    op.commit();
}

inline void insert(const SectionRow& s) {
    store::Operation op;
    op.prepare("INSERT INTO sections (id, course_id, parent_id, title, custom_title, rel_path, depth, sort_order, "
               "hidden, manual) VALUES (?1, ?2, ?3, ?4, ?5, ?1, ?6, ?7, ?8, ?9)")
        .bind(1, s.id).bind(2, s.course_id).bind(3, s.parent_id).bind(4, s.title).bind(5, s.custom_title)
        .bind(6, s.depth).bind(7, s.sort_order).bind(8, s.hidden).bind(9, s.manual).run();
    op.commit();
}

inline void insert(const LessonRow& l) {
    store::Operation op;
    op.prepare("INSERT INTO lessons (id, course_id, section_id, title, custom_title, raw_name, rel_path, kind, ext, "
               "duration, position, completed, sort_order, hidden, manual, abs_override) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?1, ?6, ?7, '.mp4', ?8, ?9, ?10, ?11, ?12, ?13, ?14)")
        .bind(1, l.id).bind(2, l.course_id).bind(3, l.section_id).bind(4, l.title).bind(5, l.custom_title)
        .bind(6, l.rel_path.empty() ? l.id : l.rel_path).bind(7, l.kind).bind(8, l.duration).bind(9, l.position)
        .bind(10, l.completed).bind(11, l.sort_order).bind(12, l.hidden).bind(13, l.manual)
        .bind(14, l.abs_override).run();
    op.commit();
}

inline bool thumb_exists(const std::string& lesson_id) {
    return fs::exists(fs::path(store::thumbs_dir()) / (lesson_id + ".jpg"));
}
inline void make_thumb(const std::string& lesson_id) {
    write_file(fs::path(store::thumbs_dir()) / (lesson_id + ".jpg"), "jpeg");
}

}  // namespace dz::test
