// The managed library folder and courses built from loose files: where the folder lies, how
// course folders are made, and the two routes that build a course from dropped or picked files.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/filenames.hpp"
#include "common/platform.hpp"

namespace app::service {

// ---- Platform layer ----

// The Videos known folder as the Windows shell reports it (it may be redirected, e.g. to
// OneDrive); nothing when the shell gives nothing, and always nothing off Windows.
std::optional<std::string> win_videos_dir();

// The videos folder of the XDG user-dirs setting (XDG_VIDEOS_DIR in user-dirs.dirs under
// $XDG_CONFIG_HOME, else ~/.config), when one is configured and is not the home folder itself.
std::optional<std::string> xdg_videos_dir();
// The same rule on the text of a user-dirs.dirs file, for the given home folder.
std::optional<std::string> xdg_videos_dir_from(std::string_view user_dirs_text, const std::string& home);

// The folder the managed library lives in, by system: Movies on macOS, the shell's Videos
// folder on Windows, the configured XDG videos folder elsewhere; "Videos" in the home folder
// when the system names none.
struct VideosFolders {
    std::string home;
    std::optional<std::string> windows_known;  // win_videos_dir()
    std::optional<std::string> xdg;            // xdg_videos_dir()
};
std::string library_base_dir(common::Os os, const VideosFolders& folders);
std::string library_base_dir();

// ---- Names ----

inline constexpr const char* LIBRARY_FOLDER_NAME = "Dravik Zudev";
inline constexpr const char* DEFAULT_COURSE_NAME = common::filenames::DEFAULT_NAME;

// The managed library folder ("Dravik Zudev" in the base folder), created when missing; the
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
