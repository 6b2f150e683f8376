#include "store/measured_durations.hpp"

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
    auto known = op.prepare("SELECT duration FROM measured_durations WHERE path = ?1 AND size = ?2 AND mtime_ns = ?3");
    auto restore = op.prepare("UPDATE lessons SET duration = ?1 WHERE id = ?2");
    const ColumnIndex duration = known.index_of("duration");
    for (const auto& video : videos) {
        known.bind_view(1, video.file.path).bind(2, video.file.size).bind(3, video.file.mtime_ns);
        const auto seconds = known.step() ? known.opt_real(duration) : std::nullopt;
        known.reset();
        if (seconds && *seconds > 0) {
            restore.bind(1, *seconds).bind_view(2, video.lesson_id).run();
            restore.reset();
        } else {
            unknown.push_back(video);
        }
    }
    op.commit();
    return unknown;
}

void record_measured_duration(const VideoFile& video, double seconds) {
    Operation op;
    op.prepare("UPDATE lessons SET duration = ?1 WHERE id = ?2").bind(1, seconds).bind(2, video.lesson_id).run();
    op.prepare("INSERT OR REPLACE INTO measured_durations (path, size, mtime_ns, duration) VALUES (?1, ?2, ?3, ?4)")
        .bind(1, video.file.path)
        .bind(2, video.file.size)
        .bind(3, video.file.mtime_ns)
        .bind(4, seconds)
        .run();
    op.commit();
}

}  // namespace store
