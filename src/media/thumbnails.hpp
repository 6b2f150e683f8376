// Cover pictures cached in the data folder, made on demand with ffmpeg.
#pragma once

#include <optional>
#include <string>

namespace media {

// The path of the lesson's thumbnail in the cache, made on demand (at most two at a time),
// or nothing.
std::optional<std::string> ensure_thumb(const std::string& lesson_id);

}  // namespace media
