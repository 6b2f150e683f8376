// Background enrichment and the safe-file rule: durations measured and cover pictures made
// behind the user's back, thumbnails cached, and which file a lesson may hand out.
#pragma once

#include <optional>
#include <string>

#include "common/platform.hpp"

namespace app::service {

// Measures every video of the course that has no duration yet, then makes sure its cover
// picture exists. A file measured before and unchanged since gets its duration back without
// ffprobe; a program found missing is not tried again within the run. Runs on the calling thread.
void probe_durations(const std::string& course_id);

// Whether the programs that measure durations and make pictures can be run; without ffmpeg
// there are no pictures, and without both there are no durations.
struct MediaTools {
    bool ffmpeg = false;
    bool ffprobe = false;
};
MediaTools media_tools();
// Starts probe_durations on a new background thread that never keeps the process alive.
void probe_durations_in_background(const std::string& course_id);

// The path of the lesson's thumbnail in the cache, made on demand (at most two at a time),
// or nothing.
std::optional<std::string> ensure_thumb(const std::string& lesson_id);

// True when `target` is `root` or lies inside it, by normalised path text.
bool contains(const std::string& root, const std::string& target, common::Os os = common::host_os());

// The path of an existing file that the lesson plays and that may be handed out (inside its
// course folder, or the lesson's own added file), or nothing.
std::optional<std::string> safe_lesson_file(const std::string& lesson_id);

}  // namespace app::service
