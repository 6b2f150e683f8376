#include "store/transcript_sources.hpp"

#include <filesystem>
#include <set>

namespace store {

void create_transcript_sources(Connection& conn) {
    // Lesson ids are never used again, so the row of a removed lesson is only read through a
    // join with the lessons and never mistaken for another's; forget_removed_transcript_sources
    // clears such rows out.
    conn.exec(R"(CREATE TABLE IF NOT EXISTS transcript_sources (
        lesson_id TEXT PRIMARY KEY,
        video TEXT NOT NULL,
        source TEXT NOT NULL))");
}

std::map<std::string, TranscriptSource> transcript_sources(const std::string& course_id) {
    std::map<std::string, TranscriptSource> known;
    Operation op;
    auto rows = op.prepare(
        "SELECT t.lesson_id, t.video, t.source FROM transcript_sources t JOIN lessons l ON l.id = t.lesson_id "
        "WHERE l.course_id = ?1");
    rows.bind(1, course_id);
    while (rows.step()) known[rows.text("lesson_id")] = {rows.text("video"), rows.text("source")};
    op.commit();
    return known;
}

namespace {

// Only a lesson that still exists gets a row; false when it is gone.
bool remember_source(Operation& op, const std::string& lesson_id, const TranscriptSource& made_from) {
    op.prepare(
          "INSERT OR REPLACE INTO transcript_sources (lesson_id, video, source) "
          "SELECT id, ?2, ?3 FROM lessons WHERE id = ?1")
        .bind(1, lesson_id)
        .bind(2, made_from.video)
        .bind(3, made_from.source)
        .run();
    return op.changes() > 0;
}

}  // namespace

std::vector<std::string> store_transcript_updates(const std::vector<TranscriptUpdate>& updates) {
    std::vector<std::string> gone;
    if (updates.empty()) return gone;
    Operation op;
    for (const auto& update : updates) {
        if (remember_source(op, update.lesson_id, update.made_from)) {
            if (update.lines) replace_transcript(op, update.lesson_id, *update.lines);
            continue;
        }
        replace_transcript(op, update.lesson_id, {});
        gone.push_back(update.lesson_id);
    }
    op.commit();
    return gone;
}

void forget_removed_transcript_sources() {
    Operation op;
    op.exec("DELETE FROM transcript_sources WHERE lesson_id NOT IN (SELECT id FROM lessons)");
    op.commit();
}

void remove_kept_tracks(const std::vector<std::string>& lesson_ids) {
    if (lesson_ids.empty()) return;
    const std::set<std::string, std::less<>> doomed(lesson_ids.begin(), lesson_ids.end());
    std::error_code error;
    // One pass over the folder whatever the number of lessons: a course removed at once may
    // have thousands.
    for (std::filesystem::directory_iterator it(transcripts_dir(), error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        const auto dot = name.find('.');
        if (dot == std::string::npos || !name.ends_with(".vtt") || !doomed.contains(std::string_view(name).substr(0, dot)))
            continue;
        std::error_code ignored;
        std::filesystem::remove(it->path(), ignored);
    }
}

}  // namespace store
