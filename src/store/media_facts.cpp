/*
 * Keeps, per file path, ffprobe's container and codec names and the file's chapters, and reads
 * them back only while the file's size and modification time still match. record_media_facts
 * writes inside an operation its caller opens and commits; media_facts_for opens its own. The
 * facts row and the chapter rows share the path, and each write replaces both.
 */
#include "store/media_facts.hpp"

namespace store {

void create_media_facts(Connection& conn) {
    conn.exec(R"(CREATE TABLE IF NOT EXISTS media_facts (
        path TEXT PRIMARY KEY,
        size INTEGER NOT NULL,
        mtime_ns INTEGER NOT NULL,
        container TEXT NOT NULL DEFAULT '',
        video_codec TEXT NOT NULL DEFAULT '',
        audio_codec TEXT NOT NULL DEFAULT ''))");
    conn.exec(R"(CREATE TABLE IF NOT EXISTS media_chapters (
        path TEXT NOT NULL,
        number INTEGER NOT NULL,
        start REAL NOT NULL,
        end_time REAL NOT NULL,
        title TEXT NOT NULL DEFAULT '',
        PRIMARY KEY (path, number)))");
}

void record_media_facts(Operation& op, const FileStamp& file, const MediaFacts& facts) {
    op.prepare(
          "INSERT OR REPLACE INTO media_facts (path, size, mtime_ns, container, video_codec, audio_codec) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
        .bind(1, file.path)
        .bind(2, file.size)
        .bind(3, file.mtime_ns)
        .bind(4, facts.container)
        .bind(5, facts.video_codec)
        .bind(6, facts.audio_codec)
        .run();
    // Old chapters go first, so a file with fewer chapters now keeps none of the earlier ones, and
    // an empty list leaves no chapter rows.
    op.prepare("DELETE FROM media_chapters WHERE path = ?1").bind(1, file.path).run();
    auto chapter = op.prepare("INSERT INTO media_chapters (path, number, start, end_time, title) VALUES (?1, ?2, ?3, ?4, ?5)");
    for (std::size_t i = 0; i < facts.chapters.size(); ++i) {
        const auto& each = facts.chapters[i];
        // number is the chapter's zero-based place in the list, so three chapters are stored as 0,
        // 1, 2 and read back in that order.
        chapter.bind_view(1, file.path)
            .bind(2, static_cast<std::int64_t>(i))
            .bind(3, each.start)
            .bind(4, each.end)
            .bind_view(5, each.title)
            .run();
        chapter.reset();
    }
}

std::optional<MediaFacts> media_facts_for(const FileStamp& file) {
    Operation op;
    auto row = op.prepare(
        "SELECT container, video_codec, audio_codec FROM media_facts WHERE path = ?1 AND size = ?2 AND mtime_ns = ?3");
    row.bind(1, file.path).bind(2, file.size).bind(3, file.mtime_ns);
    // A changed size or modification time finds no row, as does a file never measured; the
    // operation is still committed before returning.
    if (!row.step()) {
        op.commit();
        return std::nullopt;
    }
    MediaFacts facts{.container = row.text("container"), .video_codec = row.text("video_codec"),
                     .audio_codec = row.text("audio_codec"), .chapters = {}};
    row.reset();
    auto chapters = op.prepare("SELECT start, end_time, title FROM media_chapters WHERE path = ?1 ORDER BY number");
    chapters.bind(1, file.path);
    while (chapters.step())
        facts.chapters.push_back({.start = chapters.real("start"), .end = chapters.real("end_time"), .title = chapters.text("title")});
    op.commit();
    return facts;
}

}  // namespace store
