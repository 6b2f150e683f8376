#include "store/measured_durations.hpp"

#include "store/media_facts.hpp"

namespace store {

void create_measured_durations(Connection& conn) {
    // Keyed by the path alone: a file measured again replaces what was known about it, so the
    // table holds one row for every file ever measured and no more.
    conn.exec(R"(CREATE TABLE IF NOT EXISTS measured_durations (
        path TEXT PRIMARY KEY,
        size INTEGER NOT NULL,
        mtime_ns INTEGER NOT NULL,
        duration REAL NOT NULL))");
}

std::vector<VideoFile> restore_measured_durations(const std::vector<VideoFile>& videos) {
    std::vector<VideoFile> unknown;
    Operation op;
    // A file measured before its container and codecs were kept is measured once more.
    auto known = op.prepare(
        "SELECT d.duration FROM measured_durations d JOIN media_facts f "
        "ON f.path = d.path AND f.size = d.size AND f.mtime_ns = d.mtime_ns "
        "WHERE d.path = ?1 AND d.size = ?2 AND d.mtime_ns = ?3");
    auto restore = op.prepare("UPDATE lessons SET duration = ?1 WHERE id = ?2");
    const ColumnIndex duration = known.index_of("duration");
    for (const auto& video : videos) {
        known.bind_view(1, video.file.path).bind(2, video.file.size).bind(3, video.file.mtime_ns);
        const double seconds = known.step() ? known.opt_real(duration).value_or(0.0) : 0.0;
        known.reset();
        if (seconds > 0) {
            restore.bind(1, seconds).bind_view(2, video.lesson_id).run();
            restore.reset();
        } else {
            unknown.push_back(video);
        }
    }
    op.commit();
    return unknown;
}

void record_measured_duration(const VideoFile& video, double seconds) {
    record_measured_duration(video, seconds, MediaFacts{});
}

void record_measured_duration(const VideoFile& video, double seconds, const MediaFacts& facts) {
    Operation op;
    op.prepare("UPDATE lessons SET duration = ?1 WHERE id = ?2").bind(1, seconds).bind(2, video.lesson_id).run();
    op.prepare("INSERT OR REPLACE INTO measured_durations (path, size, mtime_ns, duration) VALUES (?1, ?2, ?3, ?4)")
        .bind(1, video.file.path)
        .bind(2, video.file.size)
        .bind(3, video.file.mtime_ns)
        .bind(4, seconds)
        .run();
    record_media_facts(op, video.file, facts);
    op.commit();
}

std::vector<std::string> measured_paths_under(const std::string& folder) {
    // Every path inside the folder sorts between "folder/" and "folder0" ('0' follows '/'), so
    // the primary key's index finds them without reading the rest of the table.
    std::string base = folder;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    const std::string first = base == "/" ? base : base + "/";
    const std::string past = first.substr(0, first.size() - 1) + "0";
    std::vector<std::string> paths;
    Operation op;
    auto rows = op.prepare("SELECT path FROM measured_durations WHERE path >= ?1 AND path < ?2 ORDER BY path");
    rows.bind(1, first).bind(2, past);
    const ColumnIndex path = rows.index_of("path");
    while (rows.step()) paths.emplace_back(rows.text_view(path));
    op.commit();
    return paths;
}

void forget_measured_durations(const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    Operation op;
    for (const char* table : {"measured_durations", "media_facts", "media_chapters"}) {
        auto forget = op.prepare(std::string("DELETE FROM ") + table + " WHERE path = ?1");
        for (const auto& path : paths) {
            forget.bind_view(1, path).run();
            forget.reset();
        }
    }
    op.commit();
}

}  // namespace store
