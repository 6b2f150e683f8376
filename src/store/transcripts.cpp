#include "store/transcripts.hpp"

namespace store {

void create_transcripts(Connection& conn) {
    // An integer key of its own: the text index refers to lines by rowid, and only an explicit
    // integer key keeps its values through a VACUUM.
    conn.exec(R"(CREATE TABLE IF NOT EXISTS transcript_lines (
        id INTEGER PRIMARY KEY,
        lesson_id TEXT NOT NULL,
        start REAL NOT NULL,
        "end" REAL NOT NULL,
        text TEXT NOT NULL))");
    conn.exec("CREATE INDEX IF NOT EXISTS idx_transcript_lines_lesson ON transcript_lines(lesson_id, start)");
    // The index reads the text from the table instead of keeping a second copy of every line.
    // Folding case and accents makes "cafe" find "Café". The first one and two letters of every
    // word are indexed as well: a word being typed is matched as the start of longer words, and
    // without these the first letters of it would make the index gather the rows of every word
    // they begin (half the index for some letters) before the first row is found.
    conn.exec(R"(CREATE VIRTUAL TABLE IF NOT EXISTS transcript_fts USING fts5(
        text, content='transcript_lines', content_rowid='id', prefix='1 2',
        tokenize='unicode61 remove_diacritics 2'))");
    // An index over outside content must be told both the old and the new text of every change.
    conn.exec(R"(CREATE TRIGGER IF NOT EXISTS transcript_lines_indexed AFTER INSERT ON transcript_lines BEGIN
        INSERT INTO transcript_fts(rowid, text) VALUES (new.id, new.text);
    END)");
    conn.exec(R"(CREATE TRIGGER IF NOT EXISTS transcript_lines_unindexed AFTER DELETE ON transcript_lines BEGIN
        INSERT INTO transcript_fts(transcript_fts, rowid, text) VALUES ('delete', old.id, old.text);
    END)");
    conn.exec(R"(CREATE TRIGGER IF NOT EXISTS transcript_lines_reindexed AFTER UPDATE OF text ON transcript_lines BEGIN
        INSERT INTO transcript_fts(transcript_fts, rowid, text) VALUES ('delete', old.id, old.text);
        INSERT INTO transcript_fts(rowid, text) VALUES (new.id, new.text);
    END)");
}

void replace_transcript(Operation& op, const std::string& lesson_id, const std::vector<TranscriptLine>& lines) {
    op.prepare("DELETE FROM transcript_lines WHERE lesson_id = ?1").bind(1, lesson_id).run();
    auto insert = op.prepare(R"(INSERT INTO transcript_lines (lesson_id, start, "end", text) VALUES (?1, ?2, ?3, ?4))");
    for (const auto& line : lines) {
        insert.bind_view(1, lesson_id).bind(2, line.start).bind(3, line.end).bind_view(4, line.text).run();
        insert.reset();
    }
}

bool replace_transcript(const std::string& lesson_id, const std::vector<TranscriptLine>& lines) {
    Operation op;
    replace_transcript(op, lesson_id, lines);
    op.commit();
    return true;
}

std::vector<TranscriptLine> get_transcript(const std::string& lesson_id) {
    std::vector<TranscriptLine> lines;
    Operation op;
    auto rows = op.prepare(
        R"(SELECT start, "end", text FROM transcript_lines WHERE lesson_id = ?1 ORDER BY start, id)");
    rows.bind(1, lesson_id);
    const auto start = rows.index_of("start"), end = rows.index_of("end"), text = rows.index_of("text");
    while (rows.step())
        lines.push_back({.start = rows.opt_real(start).value_or(0),
                         .end = rows.opt_real(end).value_or(0),
                         .text = std::string(rows.text_view(text))});
    op.commit();
    return lines;
}

void delete_transcripts(Operation& op, const std::vector<std::string>& lesson_ids) {
    auto remove = op.prepare("DELETE FROM transcript_lines WHERE lesson_id = ?1");
    for (const auto& id : lesson_ids) {
        remove.bind_view(1, id).run();
        remove.reset();
    }
}

}  // namespace store
