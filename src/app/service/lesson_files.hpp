// Which file a lesson may hand out: the rule behind the media route.
#pragma once

#include <optional>
#include <string>

namespace app::service {

// The path of an existing file that the lesson plays and that may be handed out (inside its
// course folder, or the lesson's own added file), or nothing.
std::optional<std::string> safe_lesson_file(const std::string& lesson_id);

}  // namespace app::service
