#include "app/service/managed_library.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include "app/service/records_json.hpp"
#include "app/service/request_paths.hpp"
#include "app/service/server.hpp"
#include "common/filenames.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "media/durations.hpp"
#include "scanner/scan.hpp"
#include "scanner/titles.hpp"
#include "store/db.hpp"
#include "store/store.hpp"

#if defined(_WIN32)
#include <knownfolders.h>
#include <shlobj.h>
#include <windows.h>
#endif

namespace app::service {

namespace fs = std::filesystem;
namespace paths = common::paths;
namespace text = common::text;
namespace filenames = common::filenames;
using filenames::safe_name;

// ---- Platform layer ----

#if defined(_WIN32)
std::optional<std::string> win_videos_dir() {
    PWSTR wide = nullptr;
    std::optional<std::string> found;
    if (SHGetKnownFolderPath(FOLDERID_Videos, 0, nullptr, &wide) == S_OK && wide != nullptr) {
        int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
        if (size > 1) {
            std::string path(static_cast<std::size_t>(size - 1), '\0');
            WideCharToMultiByte(CP_UTF8, 0, wide, -1, path.data(), size, nullptr, nullptr);
            found = std::move(path);
        }
    }
    CoTaskMemFree(wide);
    return found;
}
#else
std::optional<std::string> win_videos_dir() { return std::nullopt; }
#endif

namespace {

// A user-dirs.dirs value: double-quoted with backslash escapes, or bare.
std::string unquote_user_dir(std::string_view value) {
    if (value.empty() || value.front() != '"') return std::string(text::trim(value));
    std::string out;
    for (std::size_t i = 1; i < value.size(); ++i) {
        if (value[i] == '"') break;
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out.push_back(value[i]);
    }
    return out;
}

}  // namespace

std::optional<std::string> xdg_videos_dir_from(std::string_view user_dirs_text, const std::string& home) {
    std::optional<std::string> value;
    std::istringstream lines{std::string(user_dirs_text)};
    for (std::string line; std::getline(lines, line);) {
        std::string_view rest = line;
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        constexpr std::string_view key = "XDG_VIDEOS_DIR=";
        if (rest.substr(0, key.size()) != key) continue;
        // Like the shell that sources this file, the last assignment wins.
        value = unquote_user_dir(rest.substr(key.size()));
    }
    if (!value) return std::nullopt;
    std::string path;
    constexpr std::string_view home_var = "$HOME";
    if (value->rfind(home_var, 0) == 0 && (value->size() == home_var.size() || (*value)[home_var.size()] == '/'))
        path = home + value->substr(home_var.size());
    else if (!value->empty() && value->front() == '/')
        path = *value;
    else
        return std::nullopt;  // the file allows only these two forms
    path = paths::normalize(path, common::Os::Linux);
    // A videos folder set to the home folder itself means the user turned it off.
    if (path == paths::normalize(home, common::Os::Linux)) return std::nullopt;
    return path;
}

std::optional<std::string> xdg_videos_dir() {
    const std::string home = common::home_dir();
    std::string config = common::env_nonempty("XDG_CONFIG_HOME").value_or("");
    if (config.empty() || config.front() != '/') config = paths::join(home, ".config");
    std::ifstream file(paths::join(config, "user-dirs.dirs"), std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream content;
    content << file.rdbuf();
    return xdg_videos_dir_from(content.str(), home);
}

std::string library_base_dir(common::Os os, const VideosFolders& folders) {
    switch (os) {
        case common::Os::MacOS: return paths::join(folders.home, "Movies", os);
        case common::Os::Windows:
            if (folders.windows_known && !folders.windows_known->empty()) return *folders.windows_known;
            break;
        case common::Os::Linux:
            if (folders.xdg && !folders.xdg->empty()) return *folders.xdg;
            break;
    }
    return paths::join(folders.home, "Videos", os);
}

std::string library_base_dir() {
    VideosFolders folders{common::home_dir(), std::nullopt, std::nullopt};
    if (common::host_os() == common::Os::Windows) folders.windows_known = win_videos_dir();
    if (common::host_os() == common::Os::Linux) folders.xdg = xdg_videos_dir();
    return library_base_dir(common::host_os(), folders);
}

// ---- Library folder ----

namespace {

bool make_folder_tree(const std::string& path) {
    std::error_code error;
    fs::create_directories(path, error);
    return fs::is_directory(path, error);
}

}  // namespace

std::string library_dir() {
    const std::string library = paths::join(library_base_dir(), LIBRARY_FOLDER_NAME);
    if (make_folder_tree(library)) return library;
    const std::string fallback = paths::join(store::data_dir(), "courses");
    if (make_folder_tree(fallback)) return fallback;
    throw std::runtime_error("cannot create the library folder " + library + " nor " + fallback);
}

std::string new_course_folder(const std::string& course_name) {
    const std::string base = safe_name(course_name);
    const std::string library = library_dir();
    // mkdir either creates the folder or reports that the name is taken, in one step, so two
    // requests for the same name never share a folder.
    for (int counter = 0;; ++counter) {
        std::string candidate =
            paths::join(library, counter == 0 ? base : filenames::numbered_name(base, counter, "", common::host_os()));
        if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
        if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "mkdir " + candidate);
    }
}

std::optional<std::string> kind_of(std::string_view ext) { return scanner::lesson_kind(text::lower(ext)); }

std::string build_course(const std::string& course_name, const std::string& folder,
                         const std::optional<OrderMap>& order) {
    scanner::ScanResult scanned = scanner::scan(folder);
    if (order && !order->empty()) {
        std::map<std::string, int> by_key;
        for (const auto& [name, position] : *order) by_key[store::path_key(name)] = position;
        for (auto& lesson : scanned.lessons) {
            auto found = by_key.find(store::path_key(paths::last_component(lesson.rel_path)));
            if (found != by_key.end()) lesson.sort_order = found->second;
        }
    }
    // The list order stays the scan's, so the cover is the first video in name order.
    std::string id = store::create_course(course_name, folder, scanned.sections, scanned.lessons);
    media::probe_durations_in_background(id);
    return id;
}

}  // namespace app::service
