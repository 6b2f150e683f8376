// The managed library folder and courses built from loose files: where the folder lies, how
// course folders are made, and building a course from the files put in one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/filenames.hpp"

namespace app::service {

// ---- Names ----

inline constexpr const char* LIBRARY_FOLDER_NAME = "Dravik Zudev";
inline constexpr const char* DEFAULT_COURSE_NAME = common::filenames::DEFAULT_NAME;

// The managed library folder ("Dravik Zudev" in the user's videos folder), created when missing; the
// data directory's "courses" folder when that cannot be made. Asked again on every call, so a
// folder that becomes writable later is used again. Throws when neither can be made.
std::string library_dir();

// Creates a new, empty course folder in the managed library folder and returns its path. Two
// callers with the same name at once get different folders.
std::string new_course_folder(const std::string& course_name);
// "video", "resource" or nothing for an extension with its dot, in any letter case.
std::optional<std::string> kind_of(std::string_view ext);

// Saved file name (as written into the course folder) -> 0-based position from the request.
using OrderMap = std::map<std::string, int>;

// Scans the course folder, gives the lessons named in the order map their positions, creates
// the course titled `course_name` and starts measuring its durations in the background.
// Returns the new course's id.
std::string build_course(const std::string& course_name, const std::string& folder,
                         const std::optional<OrderMap>& order = std::nullopt);

}  // namespace app::service
