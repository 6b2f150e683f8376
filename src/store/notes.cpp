// Notes on lessons, optionally pinned to a moment of the video.
#include "store/store.hpp"

namespace store {
namespace {

NoteRecord read_note(const Statement& row) {
    return {.id = row.text("id"),
            .course_id = row.text("course_id"),
            .lesson_id = row.opt_text("lesson_id"),
            .t = row.opt_real("t"),
            .body = row.text("body"),
            .created_at = row.opt_text("created_at")};
}

// The notes whose `column` (a fixed column name, never a client's text) holds `value`, in the
// order the player shows them: pinned notes first by their moment, then the rest; the time of
// writing breaks ties (as text, which sorts stamps chronologically), and the row order settles
// notes written within the same microsecond.
std::vector<NoteRecord> notes_in_player_order(const char* column, const std::string& value) {
    std::vector<NoteRecord> notes;
    Operation op;
    auto rows = op.prepare(std::string("SELECT id, course_id, lesson_id, t, body, created_at FROM notes WHERE ") +
                           column + " = ?1 ORDER BY t IS NULL, t, created_at, rowid");
    rows.bind(1, value);
    while (rows.step()) notes.push_back(read_note(rows));
    op.commit();
    return notes;
}

}  // namespace

std::vector<NoteRecord> list_notes(const std::string& /*course_id*/, const std::string& lesson_id) {
    return notes_in_player_order("lesson_id", lesson_id);
}

std::vector<NoteRecord> list_course_notes(const std::string& course_id) {
    return notes_in_player_order("course_id", course_id);
}

NoteRecord add_note(const std::string& course_id, const std::string& lesson_id, const std::string& body,
                    std::optional<double> t) {
    NoteRecord note{.id = uid(), .course_id = course_id, .lesson_id = lesson_id, .t = t, .body = body,
                    .created_at = now()};
    Operation op;
    op.prepare("INSERT INTO notes (id, course_id, lesson_id, t, body, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
        .bind(1, note.id)
        .bind(2, note.course_id)
        .bind(3, note.lesson_id)
        .bind(4, note.t)
        .bind(5, note.body)
        .bind(6, note.created_at)
        .run();
    op.commit();
    return note;
}

bool update_note(const std::string& note_id, const std::string& body) {
    Operation op;
    op.prepare("UPDATE notes SET body = ?1 WHERE id = ?2").bind(1, body).bind(2, note_id).run();
    bool existed = op.changes() > 0;
    op.commit();
    return existed;
}

bool delete_note(const std::string& note_id) {
    Operation op;
    op.prepare("DELETE FROM notes WHERE id = ?1").bind(1, note_id).run();
    bool existed = op.changes() > 0;
    op.commit();
    return existed;
}

}  // namespace store
