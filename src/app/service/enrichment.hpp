// Background enrichment and the safe-file rule: durations measured and cover pictures made
// behind the user's back, thumbnails cached, and which file a lesson may hand out.
#pragma once

#include <optional>
#include <string>

#include "common/platform.hpp"

namespace app::service {

// Measures every video of the course that has no duration yet, then makes sure its cover
// picture exists. Runs on the calling thread.
void probe_durations(const std::string& course_id);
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
