// The course organizer's edits: order, move, rename, hide and restore, remove, and add sections
// and outside files. Only the database changes (and the thumbnail of a deleted added lesson);
// the user's files are never touched.
#include "common/paths.hpp"
#include "common/text.hpp"
#include "store/store.hpp"

namespace store {
namespace {

// The user's title, trimmed; nothing left means the scanned title shows again.
std::optional<std::string> custom_title_from(const std::optional<std::string>& title) {
    if (!title) return std::nullopt;
    std::string trimmed = common::text::trim(*title);
    if (trimmed.empty()) return std::nullopt;
    return stored_title(trimmed);
}

bool set_column(const std::string& sql_update, const std::string& id, const std::optional<std::string>& text) {
    Operation op;
    op.prepare(sql_update).bind(1, text).bind(2, id).run();
    bool existed = op.changes() > 0;
    op.commit();
    return existed;
}

bool set_flag(const std::string& sql_update, const std::string& id, bool flag) {
    Operation op;
    op.prepare(sql_update).bind(1, flag ? 1 : 0).bind(2, id).run();
    bool existed = op.changes() > 0;
    op.commit();
    return existed;
}

}  // namespace

bool order_lessons(const std::string& course_id, const std::optional<std::string>& section_id,
                   const std::vector<std::string>& lesson_ids) {
    // An id of no lesson of this course changes nothing but still uses up its position.
    Operation op;
    auto update = op.prepare("UPDATE lessons SET section_id = ?1, sort_order = ?2 WHERE id = ?3 AND course_id = ?4");
    for (std::size_t i = 0; i < lesson_ids.size(); ++i) {
        update.reset();
        update.bind(1, section_id)
            .bind(2, static_cast<std::int64_t>(i))
            .bind(3, lesson_ids[i])
            .bind(4, course_id)
            .run();
    }
    op.commit();
    return true;
}

bool order_sections(const std::string& course_id, const std::vector<std::string>& section_ids) {
    Operation op;
    auto update = op.prepare("UPDATE sections SET sort_order = ?1 WHERE id = ?2 AND course_id = ?3");
    for (std::size_t i = 0; i < section_ids.size(); ++i) {
        update.reset();
        update.bind(1, static_cast<std::int64_t>(i)).bind(2, section_ids[i]).bind(3, course_id).run();
    }
    op.commit();
    return true;
}

bool rename_lesson(const std::string& lesson_id, const std::optional<std::string>& title) {
    return set_column("UPDATE lessons SET custom_title = ?1 WHERE id = ?2", lesson_id, custom_title_from(title));
}

bool rename_section(const std::string& section_id, const std::optional<std::string>& title) {
    return set_column("UPDATE sections SET custom_title = ?1 WHERE id = ?2", section_id, custom_title_from(title));
}

bool set_lesson_hidden(const std::string& lesson_id, bool hidden) {
    return set_flag("UPDATE lessons SET hidden = ?1 WHERE id = ?2", lesson_id, hidden);
}

bool set_section_hidden(const std::string& section_id, bool hidden) {
    return set_flag("UPDATE sections SET hidden = ?1 WHERE id = ?2", section_id, hidden);
}

bool remove_lesson(const std::string& lesson_id) {
    Operation op;
    auto lesson = op.prepare("SELECT manual FROM lessons WHERE id = ?1");
    lesson.bind(1, lesson_id);
    if (!lesson.step()) {
        op.commit();
        return false;
    }
    const bool manual = lesson.integer("manual") == 1;
    lesson.reset();
    if (manual) {
        // An added lesson goes for good, with its notes and, once committed, its thumbnail.
        op.prepare("DELETE FROM lessons WHERE id = ?1").bind(1, lesson_id).run();
        op.prepare("DELETE FROM notes WHERE lesson_id = ?1").bind(1, lesson_id).run();
        delete_transcripts(op, {lesson_id});
        op.after_commit([lesson_id] { remove_thumbnails({lesson_id}); });
    } else {
        // A scanned lesson is only hidden, so the next re-scan does not bring it back.
        op.prepare("UPDATE lessons SET hidden = 1 WHERE id = ?1").bind(1, lesson_id).run();
    }
    op.commit();
    return true;
}

bool remove_section(const std::string& section_id) {
    Operation op;
    auto section = op.prepare("SELECT manual, parent_id FROM sections WHERE id = ?1");
    section.bind(1, section_id);
    if (!section.step()) {
        op.commit();
        return false;
    }
    const bool manual = section.integer("manual") == 1;
    const std::optional<std::string> parent_id = section.opt_text("parent_id");
    section.reset();
    if (manual) {
        // Everything the section held moves up one level, hidden rows too, keeping its order,
        // flags and stored depth.
        op.prepare("UPDATE lessons SET section_id = ?1 WHERE section_id = ?2").bind(1, parent_id).bind(2, section_id).run();
        op.prepare("UPDATE sections SET parent_id = ?1 WHERE parent_id = ?2").bind(1, parent_id).bind(2, section_id).run();
        op.prepare("DELETE FROM sections WHERE id = ?1").bind(1, section_id).run();
    } else {
        op.prepare("UPDATE sections SET hidden = 1 WHERE id = ?1").bind(1, section_id).run();
    }
    op.commit();
    return true;
}

NewSection add_section(const std::string& course_id, const std::optional<std::string>& title,
                       const std::optional<std::string>& parent_id) {
    NewSection added{.id = uid(), .title = ""};
    // A title of blanks becomes the empty text; only a missing one becomes "New section".
    added.title = stored_title(common::text::trim(title && !title->empty() ? *title : std::string("New section")));

    Operation op;
    std::int64_t depth = 0;
    if (parent_id && !parent_id->empty()) {
        auto parent = op.prepare("SELECT depth FROM sections WHERE id = ?1");
        parent.bind(1, *parent_id);
        if (parent.step()) depth = parent.integer("depth") + 1;
        parent.reset();
    }
    // After every section of the course, at any depth.
    auto highest = op.prepare("SELECT MAX(sort_order) AS highest FROM sections WHERE course_id = ?1");
    highest.bind(1, course_id);
    highest.step();
    const auto top = highest.opt_real("highest");
    const double sort_order = top ? *top + 1 : 0.0;
    highest.reset();

    op.prepare(
          "INSERT INTO sections (id, course_id, parent_id, title, custom_title, rel_path, depth, sort_order, hidden, "
          "manual) VALUES (?1, ?2, ?3, ?4, NULL, NULL, ?5, ?6, 0, 1)")
        .bind(1, added.id)
        .bind(2, course_id)
        .bind(3, parent_id)
        .bind(4, added.title)
        .bind(5, depth)
        .bind(6, sort_order)
        .run();
    op.commit();
    return added;
}

std::string add_manual_lesson(const std::string& course_id, const std::optional<std::string>& section_id,
                              const std::string& abs_path, const std::string& title, const std::string& kind,
                              const std::string& ext) {
    const std::string id = uid();
    Operation op;
    // After every lesson of the same place, hidden, scanned and added alike; IS matches a null
    // section only with the top level.
    auto highest = op.prepare(
        "SELECT MAX(sort_order) AS highest FROM lessons WHERE course_id = ?1 AND section_id IS ?2");
    highest.bind(1, course_id).bind(2, section_id);
    highest.step();
    const auto top = highest.opt_real("highest");
    const double sort_order = top ? *top + 1 : 0.0;
    highest.reset();

    op.prepare(
          "INSERT INTO lessons (id, course_id, section_id, title, custom_title, raw_name, rel_path, kind, ext, "
          "duration, position, completed, completed_at, sort_order, hidden, manual, abs_override) "
          "VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6, ?7, ?8, 0, 0, 0, NULL, ?9, 0, 1, ?10)")
        .bind(1, id)
        .bind(2, course_id)
        .bind(3, section_id)
        .bind(4, title)
        .bind(5, std::string(common::paths::last_component(abs_path)))
        .bind(6, "manual:" + id)
        .bind(7, kind)
        .bind(8, ext)
        .bind(9, sort_order)
        .bind(10, abs_path)
        .run();
    op.commit();
    return id;
}

}  // namespace store
