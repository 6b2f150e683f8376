#include "media/transcripts.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>

#include "common/limits.hpp"
#include "common/paths.hpp"
#include "media/durations.hpp"
#include "media/subtitle_tracks.hpp"
#include "media/subtitles.hpp"
#include "media/tools.hpp"
#include "store/store.hpp"
#include "store/transcript_sources.hpp"

namespace media {

namespace {

std::string_view base_name(std::string_view rel_path) {
    const auto slash = rel_path.find_last_of("/\\");
    std::string_view last = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
    const auto dot = last.rfind('.');
    return dot != std::string_view::npos && dot > 0 ? last.substr(0, dot) : last;
}

// "<path>|<size>|<modification time in ns>", or nothing when the file is not a regular file.
std::optional<std::string> file_stamp(const std::string& path) {
    const auto stamp = stamp_of(path);
    if (!stamp) return std::nullopt;
    return stamp->path + "|" + std::to_string(stamp->size) + "|" + std::to_string(stamp->mtime_ns);
}

std::optional<std::string> read_small_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(common::limits::MAX_SUBTITLE_FILE_BYTES + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > common::limits::MAX_SUBTITLE_FILE_BYTES) return std::nullopt;
    return bytes;
}

std::vector<store::TranscriptLine> transcript_lines(const std::string& path, std::optional<SubtitleFormat> format) {
    std::vector<store::TranscriptLine> lines;
    auto bytes = read_small_file(path);
    if (!bytes) return lines;
    for (auto& cue : parse_subtitles(*bytes, format))
        lines.push_back({.start = cue.start, .end = cue.end, .text = std::move(cue.text)});
    return lines;
}

struct CourseVideos {
    std::string root;
    // Each video with the lessons beside it.
    std::vector<std::pair<store::LessonEntry, const std::vector<store::LessonEntry>*>> videos;
    store::CourseTree tree;
};

void collect(const std::vector<store::LessonEntry>& lessons, CourseVideos& into) {
    for (const auto& lesson : lessons)
        if (lesson.kind == "video") into.videos.emplace_back(lesson, &lessons);
}

void collect(const std::vector<store::SectionNode>& sections, CourseVideos& into) {
    for (const auto& section : sections) {
        collect(section.lessons, into);
        collect(section.children, into);
    }
}

std::optional<std::string> video_path(const std::string& root, const store::LessonEntry& video) {
    if (video.manual != 0) return store::lesson_abs_path(video.id);
    return common::paths::join(root, video.rel_path);
}

// Brings one video's kept tracks and transcript up to date with its files. A program found
// missing is not started again for the rest of the pass.
void refresh_video(const std::string& root, const store::LessonEntry& video, const std::vector<store::LessonEntry>& siblings,
                   const std::optional<store::TranscriptSource>& known, MissingTools& missing) {
    const auto path = video_path(root, video);
    if (!path) return;
    const auto video_stamp = file_stamp(*path);
    // A video that is not there now keeps what it had until it is back.
    if (!video_stamp) return;

    store::TranscriptSource made{.video = known ? known->video : "", .source = ""};
    if (made.video != *video_stamp) {
        if (auto tracks = list_text_tracks(*path, missing)) {
            if (tracks->empty()) {
                store::remove_kept_tracks({video.id});
                made.video = *video_stamp;
            } else if (!missing.ffmpeg) {
                const auto extraction = extract_tracks(*path, video.id, *tracks);
                if (extraction == Extraction::NoProgram) {
                    missing.ffmpeg = true;
                } else {
                    // A file ffmpeg fails on fails again until it changes: it is not tried
                    // again, and tracks kept from an earlier version of it would not match it.
                    if (extraction == Extraction::Failed) store::remove_kept_tracks({video.id});
                    made.video = *video_stamp;
                }
            }
        }
        // Without ffprobe or ffmpeg, the video is tried again by the next run.
    }

    std::optional<std::string> paired_path;
    std::optional<SubtitleFormat> format;
    for (const auto& subtitle : paired_subtitles(video, siblings)) {
        std::string candidate = common::paths::join(root, subtitle.rel_path);
        if (auto stamp = file_stamp(candidate)) {
            made.source = "file|" + *stamp;
            paired_path = std::move(candidate);
            format = subtitle_format_of(subtitle.ext.value_or(""));
            break;
        }
    }
    std::optional<KeptTrack> track;
    if (!paired_path) {
        const auto kept = kept_tracks(video.id);
        if (!kept.empty()) {
            track = kept.front();
            made.source = "track|" + track->file_name() + "|" + made.video;
        } else {
            made.source = "none";
        }
    }

    if (!known || known->source != made.source) {
        std::vector<store::TranscriptLine> lines;
        if (paired_path) {
            lines = transcript_lines(*paired_path, format);
        } else if (track) {
            lines = transcript_lines(common::paths::join(store::transcripts_dir(), track->file_name()),
                                     SubtitleFormat::WebVtt);
        }
        if (!store::replace_transcript(video.id, lines)) return;
    }
    if (!known || *known != made) {
        // The lesson was removed while this run worked on it: what was made for it goes too.
        if (!store::remember_transcript_source(video.id, made)) {
            store::replace_transcript(video.id, {});
            store::remove_kept_tracks({video.id});
        }
    }
}

void transcripts_pass(const std::string& course_id) {
    auto course = store::get_course(course_id);
    if (!course) return;
    CourseVideos course_videos;
    course_videos.root = course->root_path;
    // Hidden lessons too: a lesson shown again should have its transcript ready.
    course_videos.tree = store::get_course_tree(course_id, true);
    collect(course_videos.tree.root_lessons, course_videos);
    collect(course_videos.tree.sections, course_videos);
    const auto known = store::transcript_sources(course_id);
    MissingTools missing;
    for (const auto& [video, siblings] : course_videos.videos) {
        const auto found = known.find(video.id);
        refresh_video(course_videos.root, video, *siblings,
                      found == known.end() ? std::nullopt : std::optional(found->second), missing);
    }
    store::forget_removed_transcript_sources();
}

// The courses whose transcripts are being made, each with whether another run was asked for
// meanwhile. Never destroyed: detached runs may still use it while the process exits.
struct RunningCourses {
    std::mutex mutex;
    std::map<std::string, bool> again;
};
RunningCourses& running_courses() {
    static auto& running = *new RunningCourses;
    return running;
}

}  // namespace

std::vector<store::LessonEntry> paired_subtitles(const store::LessonEntry& video, const std::vector<store::LessonEntry>& siblings) {
    std::vector<store::LessonEntry> found;
    if (video.rel_path.starts_with("manual:")) return found;
    const std::string_view base = base_name(video.rel_path);
    for (const auto& other : siblings) {
        if (other.kind != "resource" || !other.ext) continue;
        if (std::find(std::begin(PAIRED_SUBTITLE_EXTS), std::end(PAIRED_SUBTITLE_EXTS), *other.ext) ==
            std::end(PAIRED_SUBTITLE_EXTS))
            continue;
        const std::string_view name = base_name(other.rel_path);
        if (name == base || (name.size() > base.size() && name.starts_with(base) && name[base.size()] == '.'))
            found.push_back(other);
    }
    return found;
}

void make_transcripts(const std::string& course_id) {
    auto& running = running_courses();
    {
        std::lock_guard lock(running.mutex);
        auto [entry, first] = running.again.try_emplace(course_id, false);
        if (!first) {
            entry->second = true;
            return;
        }
    }
    auto finish = [&] {
        std::lock_guard lock(running.mutex);
        bool again = std::exchange(running.again[course_id], false);
        if (!again) running.again.erase(course_id);
        return !again;
    };
    for (;;) {
        try {
            transcripts_pass(course_id);
        } catch (...) {
            std::lock_guard lock(running.mutex);
            running.again.erase(course_id);
            throw;
        }
        if (finish()) return;
    }
}

}  // namespace media
