/*
 * Finds or creates the managed library folder, makes new course folders inside it, and turns a
 * folder of loose files into a stored course. library_dir is asked again on every call, so
 * new_course_folder and any other caller use whichever location can be made at that moment.
 * build_course scans the folder, applies the request's ordering to the scanned lessons, and then
 * hands everything to the store.
 */
#include "app/service/managed_library.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "app/service/records_json.hpp"
#include "app/service/request_paths.hpp"
#include "app/service/server.hpp"
#include "common/filenames.hpp"
#include "common/paths.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"
#include "media/durations.hpp"
#include "scanner/scan.hpp"
#include "scanner/titles.hpp"
#include "store/db.hpp"
#include "store/store.hpp"

namespace app::service {

namespace fs = std::filesystem;
namespace paths = common::paths;
namespace text = common::text;
namespace filenames = common::filenames;
using filenames::safe_name;

// ---- Library folder ----

namespace {

bool make_folder_tree(const std::string& path) {
    // Errors from create_directories are ignored; the is_directory check decides, so an existing
    // folder counts as success and a plain file in its place counts as failure.
    std::error_code error;
    fs::create_directories(path, error);
    return fs::is_directory(path, error);
}

}  // namespace

std::string library_dir() {
    const std::string library = paths::join(common::user_videos_dir(), LIBRARY_FOLDER_NAME);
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
        // Try 0 uses the plain safe name and later tries use numbered names. The loop ends only
        // when mkdir succeeds or fails with an error other than EEXIST.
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
        // Both sides go through path_key, so names match by the store's key rules. Among map
        // entries with the same key, the later one in map order wins.
        for (const auto& [name, position] : *order) by_key[store::path_key(name)] = position;
        for (auto& lesson : scanned.lessons) {
            // Only the file name is matched, so lessons in different subfolders with the same name
            // get the same position. Lessons not found keep the scan's sort_order.
            auto found = by_key.find(store::path_key(paths::last_component(lesson.rel_path)));
            if (found != by_key.end()) lesson.sort_order = found->second;
        }
    }
    // The list order stays the scan's, so the cover is the first video in name order.
    std::string id = store::create_course(course_name, folder, scanned.sections, scanned.lessons);
    // Probing starts only after create_course has returned the id it needs.
    media::probe_durations_in_background(id);
    return id;
}

}  // namespace app::service
