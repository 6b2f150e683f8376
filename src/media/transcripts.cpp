#include "media/transcripts.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <unordered_map>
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

bool is_paired_subtitle(const store::LessonEntry& lesson) {
    return lesson.kind == "resource" && lesson.ext &&
           std::find(std::begin(PAIRED_SUBTITLE_EXTS), std::end(PAIRED_SUBTITLE_EXTS), *lesson.ext) !=
               std::end(PAIRED_SUBTITLE_EXTS);
}

// The subtitle files among the lessons of one section, by the video names they pair with: a
// file "Intro.en" pairs with the videos "Intro.en" and "Intro". Looked up rather than compared
// with every sibling, which made a folder of a thousand videos cost a million comparisons.
class SubtitlesBeside {
public:
    explicit SubtitlesBeside(const std::vector<store::LessonEntry>& siblings) {
        for (const auto& sibling : siblings) {
            if (!is_paired_subtitle(sibling)) continue;
            const std::string_view name = base_name(sibling.rel_path);
            by_video_name_[name].push_back(&sibling);
            for (std::size_t dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1))
                by_video_name_[name.substr(0, dot)].push_back(&sibling);
        }
    }

    // In the siblings' order.
    std::vector<store::LessonEntry> of(const store::LessonEntry& video) const {
        std::vector<store::LessonEntry> found;
        if (video.rel_path.starts_with("manual:")) return found;
        if (auto match = by_video_name_.find(base_name(video.rel_path)); match != by_video_name_.end())
            for (const auto* subtitle : match->second) found.push_back(*subtitle);
        return found;
    }

private:
    std::unordered_map<std::string_view, std::vector<const store::LessonEntry*>> by_video_name_;
};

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
    std::vector<std::pair<const store::LessonEntry*, const std::vector<store::LessonEntry>*>> videos;
    store::CourseTree tree;
};

void collect(const std::vector<store::LessonEntry>& lessons, CourseVideos& into) {
    for (const auto& lesson : lessons)
        if (lesson.kind == "video") into.videos.emplace_back(&lesson, &lessons);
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

// Brings one video's kept tracks up to date with its files, and tells what its transcript
// should now hold and be made from; nothing when that is what is stored. A program found
// missing is not started again for the rest of the pass.
std::optional<store::TranscriptUpdate> refresh_video(const std::string& root, const store::LessonEntry& video,
                                                     const SubtitlesBeside& beside,
                                                     const std::optional<store::TranscriptSource>& known,
                                                     MissingTools& missing) {
    const auto path = video_path(root, video);
    if (!path) return std::nullopt;
    const auto video_stamp = file_stamp(*path);
    // A video that is not there now keeps what it had until it is back.
    if (!video_stamp) return std::nullopt;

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
    for (const auto& subtitle : beside.of(video)) {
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

    if (known && *known == made) return std::nullopt;
    store::TranscriptUpdate update{.lesson_id = video.id, .lines = std::nullopt, .made_from = made};
    if (!known || known->source != made.source) {
        if (paired_path) {
            update.lines = transcript_lines(*paired_path, format);
        } else if (track) {
            update.lines = transcript_lines(common::paths::join(store::transcripts_dir(), track->file_name()),
                                            SubtitleFormat::WebVtt);
        } else {
            update.lines.emplace();
        }
    }
    return update;
}

// The updates of a pass, stored a batch at a time: one operation per video made the first pass
// over a large course write to the database a hundred thousand times. A batch stays small
// enough that a position save waiting for it is not held up noticeably, and young enough that
// a transcript appears soon after its video was read, where reading each video takes a while.
class UpdateBatch {
public:
    void add(store::TranscriptUpdate update) {
        if (updates_.empty()) first_added_ = std::chrono::steady_clock::now();
        lines_ += update.lines ? update.lines->size() : 0;
        updates_.push_back(std::move(update));
        if (updates_.size() >= MAX_UPDATES || lines_ >= MAX_LINES ||
            std::chrono::steady_clock::now() - first_added_ >= MAX_WAIT)
            flush();
    }

    void flush() {
        // A lesson removed while this run worked on it: what was made for it goes too.
        store::remove_kept_tracks(store::store_transcript_updates(updates_));
        updates_.clear();
        lines_ = 0;
    }

private:
    static constexpr std::size_t MAX_UPDATES = 256;
    static constexpr std::size_t MAX_LINES = 4000;
    static constexpr auto MAX_WAIT = std::chrono::milliseconds(200);
    std::vector<store::TranscriptUpdate> updates_;
    std::size_t lines_ = 0;
    std::chrono::steady_clock::time_point first_added_;
};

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
    std::unordered_map<const std::vector<store::LessonEntry>*, SubtitlesBeside> beside;
    UpdateBatch batch;
    for (const auto& [video, siblings] : course_videos.videos) {
        const auto found = known.find(video->id);
        const auto& subtitles = beside.try_emplace(siblings, *siblings).first->second;
        auto update = refresh_video(course_videos.root, *video, subtitles,
                                    found == known.end() ? std::nullopt : std::optional(found->second), missing);
        if (update) batch.add(std::move(*update));
    }
    batch.flush();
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
    return SubtitlesBeside(siblings).of(video);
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
