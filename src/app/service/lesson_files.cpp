#include "app/service/lesson_files.hpp"

#include "common/files.hpp"
#include "store/store.hpp"

namespace app::service {

using common::files::contains;
using common::files::is_regular_file;
using common::files::real_path;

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
