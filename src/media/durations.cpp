#include "media/durations.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "media/thumbnails.hpp"
#include "media/tools.hpp"
#include "media/transcripts.hpp"
#include "store/measured_durations.hpp"
#include "store/store.hpp"

namespace media {

std::optional<store::FileStamp> stamp_of(const std::string& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    const std::int64_t mtime_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    return store::FileStamp{.path = path, .size = info.st_size, .mtime_ns = mtime_ns};
}

namespace {

// The videos whose files exist as regular files (links followed), each with what identifies
// its content; the others are skipped.
std::vector<store::VideoFile> present_videos(const std::string& root, const std::vector<store::VideoToMeasure>& videos) {
    std::vector<store::VideoFile> present;
    present.reserve(videos.size());
    for (const auto& video : videos) {
        std::string path = video.abs_override && !video.abs_override->empty()
                               ? *video.abs_override
                               : common::paths::join(root, video.rel_path);
        if (auto stamp = stamp_of(path)) present.push_back({.lesson_id = video.id, .file = std::move(*stamp)});
    }
    return present;
}

// Forgets the remembered durations of files inside the course folder that are gone, so the
// table does not keep a row for every file that was ever deleted or renamed.
void forget_missing_files(const std::string& root) {
    std::vector<std::string> gone;
    for (auto& path : store::measured_paths_under(root))
        if (!common::files::is_regular_file(path)) gone.push_back(std::move(path));
    store::forget_measured_durations(gone);
}

}  // namespace

void probe_durations(const std::string& course_id) {
    auto course = store::get_course(course_id);
    if (!course) return;
    const std::string root = course->root_path;
    const std::string cover = course->cover_lesson_id.value_or("");
    // Files measured before and unchanged since get their durations back at once; only the rest
    // go to ffprobe.
    const auto to_measure =
        store::restore_measured_durations(present_videos(root, store::videos_missing_duration(course_id)));
    forget_missing_files(root);
    MissingTools missing;
    for (const auto& video : to_measure) {
        // Without either program nothing can be measured: the rest wait for the next run.
        if (missing.all()) break;
        const Measurement measured = measure_video(video.file.path, missing);
        // A video that cannot be measured keeps 0 and is tried again by the next run.
        if (measured.seconds != 0.0)
            store::record_measured_duration(video, measured.seconds, measured.facts.value_or(store::MediaFacts{}));
    }
    // After the durations, so the cover is grabbed at a point taken from its measured length.
    if (!cover.empty() && !missing.ffmpeg) ensure_thumb(cover);
}

void probe_durations_in_background(const std::string& course_id) {
    try {
        std::thread([course_id] {
            try {
                probe_durations(course_id);
            } catch (...) {
                // A failing store operation ends the prober; what it stored before remains.
            }
            try {
                make_transcripts(course_id);
            } catch (...) {
                // The same: the transcripts made so far remain, the rest wait for the next run.
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread could be started: the durations are measured by the course's next prober.
    }
}

}  // namespace media
