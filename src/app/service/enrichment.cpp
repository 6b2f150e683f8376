#include "app/service/enrichment.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>
#include <vector>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "scanner/media_tools.hpp"
#include "store/measured_durations.hpp"
#include "store/store.hpp"

namespace app::service {

namespace {

bool is_regular_file(const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<std::string> real_path(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
    return std::string(buffer);
}

// Bounds the ffmpeg thumbnail runs of the whole process. Never destroyed: detached probers may
// still hold a permit while the process exits.
std::counting_semaphore<2>& THUMB_SEM() {
    static auto& sem = *new std::counting_semaphore<2>(2);
    return sem;
}

class Permit {
public:
    Permit() { THUMB_SEM().acquire(); }
    ~Permit() { THUMB_SEM().release(); }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
};

// With two permits, two threads may be making the same lesson's picture at once; they would
// share a temporary file, whose name carries only the process id. A lock per lesson, held
// inside the permit, puts them one after the other, and the second then finds the picture.
class PictureGuards {
    struct Entry {
        std::mutex mutex;
        int users = 0;
    };
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;

public:
    class Hold {
    public:
        Hold(PictureGuards& guards, const std::string& lesson_id) : guards_(guards) {
            {
                std::lock_guard lock(guards_.mutex_);
                entry_ = guards_.entries_.try_emplace(lesson_id).first;
                ++entry_->second.users;
            }
            entry_->second.mutex.lock();
        }
        ~Hold() {
            entry_->second.mutex.unlock();
            std::lock_guard lock(guards_.mutex_);
            if (--entry_->second.users == 0) guards_.entries_.erase(entry_);
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        PictureGuards& guards_;
        std::map<std::string, Entry>::iterator entry_;
    };
};

PictureGuards& picture_guards() {
    static auto& guards = *new PictureGuards;
    return guards;
}

bool is_plain_id(const std::string& id) {
    if (id.empty()) return false;
    for (unsigned char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

}  // namespace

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
        struct stat info{};
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        const std::int64_t mtime_ns =
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
        present.push_back({.lesson_id = video.id,
                           .file = {.path = std::move(path), .size = info.st_size, .mtime_ns = mtime_ns}});
    }
    return present;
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
    scanner::MissingTools missing;
    for (const auto& video : to_measure) {
        // Without either program nothing can be measured: the rest wait for the next run.
        if (missing.all()) break;
        double seconds = scanner::probe_duration(video.file.path, missing);
        // A video that cannot be measured keeps 0 and is tried again by the next run.
        if (seconds != 0.0) store::record_measured_duration(video, seconds);
    }
    // After the durations, so the cover is grabbed at a point taken from its measured length.
    if (!cover.empty() && !missing.ffmpeg) ensure_thumb(cover);
}

MediaTools media_tools() {
    return {.ffmpeg = scanner::tool_available(scanner::ffmpeg_bin()),
            .ffprobe = scanner::tool_available(scanner::ffprobe_bin())};
}

void probe_durations_in_background(const std::string& course_id) {
    try {
        std::thread([course_id] {
            try {
                probe_durations(course_id);
            } catch (...) {
                // A failing store operation ends the prober; what it stored before remains.
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread could be started: the durations are measured by the course's next prober.
    }
}

std::optional<std::string> ensure_thumb(const std::string& lesson_id) {
    // Refused before any file or store access: no separator, drive colon or dot gets through.
    if (!is_plain_id(lesson_id)) return std::nullopt;
    const std::string thumb = common::paths::join(store::THUMBS_DIR(), lesson_id + ".jpg");
    // An existing picture is served as it is, without the store.
    if (is_regular_file(thumb)) return thumb;

    auto lesson = store::get_lesson(lesson_id);
    if (!lesson || lesson->kind != "video" || !lesson->abs_path || lesson->abs_path->empty()) return std::nullopt;
    const std::string video = *lesson->abs_path;
    if (!is_regular_file(video)) return std::nullopt;
    const double hint = lesson->duration * 0.1;

    Permit permit;
    PictureGuards::Hold hold(picture_guards(), lesson_id);
    // Another request or prober may have made it while this one waited.
    if (is_regular_file(thumb)) return thumb;
    if (scanner::make_thumbnail(video, thumb, hint)) return thumb;
    return std::nullopt;
}

bool contains(const std::string& root, const std::string& target, common::Os os) {
    auto fold = [os](const std::string& path) {
        std::string normal = common::paths::absolute(path, os);
        return common::is_windows(os) ? common::text::lower(normal) : normal;
    };
    std::string folded_root = fold(root);
    const std::string folded_target = fold(target);
    if (folded_target == folded_root) return true;
    const char separator = common::path_separator(os);
    while (!folded_root.empty() && common::paths::is_separator(folded_root.back(), os)) folded_root.pop_back();
    return folded_target.size() > folded_root.size() &&
           folded_target.compare(0, folded_root.size(), folded_root) == 0 &&
           folded_target[folded_root.size()] == separator;
}

std::optional<std::string> safe_lesson_file(const std::string& lesson_id) {
    auto lesson = store::get_lesson(lesson_id);
    if (!lesson || !lesson->abs_path || lesson->abs_path->empty()) return std::nullopt;
    const std::string raw = *lesson->abs_path;

    // A file the user added by hand may lie anywhere.
    if (lesson->manual != 0 && lesson->abs_override && !lesson->abs_override->empty())
        return is_regular_file(raw) ? std::optional(raw) : std::nullopt;

    if (!lesson->root_path || lesson->root_path->empty()) return std::nullopt;
    const std::string& root = *lesson->root_path;
    // A link inside the course folder may point anywhere; a path that climbs out through ".."
    // is refused unless its real path leads back inside. The real path is resolved only when
    // needed: this runs for every range request of the player.
    std::optional<std::optional<std::string>> resolved;
    auto real = [&]() -> const std::optional<std::string>& {
        if (!resolved) resolved = real_path(raw);
        return *resolved;
    };
    if (!contains(root, raw) && !(real() && contains(root, *real()))) return std::nullopt;
    if (is_regular_file(raw)) return raw;
    if (real() && is_regular_file(*real())) return real();
    return std::nullopt;
}

}  // namespace app::service
