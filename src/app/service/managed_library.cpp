#include "app/service/managed_library.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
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

#include "app/service/enrichment.hpp"
#include "app/service/records_json.hpp"
#include "app/service/request_paths.hpp"
#include "app/service/server.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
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
    const std::string fallback = paths::join(store::DATA_DIR(), "courses");
    if (make_folder_tree(fallback)) return fallback;
    throw std::runtime_error("cannot create the library folder " + library + " nor " + fallback);
}

// ---- Names ----

namespace {

bool is_reserved_char(char32_t c) {
    return c < 0x20 || std::u32string_view(U"\\/:*?\"<>|").find(c) != std::u32string_view::npos;
}

bool is_reserved_device_name(const std::u32string& lowered) {
    static const std::set<std::u32string> names = [] {
        std::set<std::u32string> all{U"aux", U"con", U"nul", U"prn", U"clock$"};
        for (char32_t digit = U'1'; digit <= U'9'; ++digit) {
            all.insert(std::u32string(U"com") + digit);
            all.insert(std::u32string(U"lpt") + digit);
        }
        return all;
    }();
    return names.count(lowered) > 0;
}

void drop_trailing_dots_and_blanks(std::u32string& name) {
    while (!name.empty() && (name.back() == U'.' || name.back() == U' ')) name.pop_back();
}

}  // namespace

namespace {

std::size_t units_of(char32_t c, common::Os os) {
    if (common::is_windows(os)) return c >= 0x10000 ? 2 : 1;  // a surrogate pair past the BMP
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// Cuts the name to its longest head that one name on `os` can hold in `budget` units.
void fit_units(std::u32string& name, std::size_t budget, common::Os os) {
    std::size_t used = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        used += units_of(name[i], os);
        if (used > budget) {
            name.resize(i);
            return;
        }
    }
}

// safe_name within `budget` units on `os`.
std::string safe_name_within(const std::optional<std::string>& name, std::size_t limit, std::size_t budget,
                             common::Os os) {
    std::u32string safe = text::decode(name.value_or(""));
    // Replaced before trimming, so a tab or line break at either end stays visible as "_".
    for (char32_t& c : safe)
        if (is_reserved_char(c)) c = U'_';
    safe = text::trim(safe);
    if (safe.size() > limit) safe.resize(limit);
    // One unit is kept for the "_" that a reserved device name gets in front.
    fit_units(safe, budget > 0 ? budget - 1 : 0, os);
    safe = text::trim(safe);
    drop_trailing_dots_and_blanks(safe);
    if (is_reserved_device_name(text::lower(std::u32string_view(safe).substr(0, safe.find(U'.')))))
        safe.insert(safe.begin(), U'_');
    if (safe.empty()) return DEFAULT_COURSE_NAME;
    return text::encode(safe);
}

}  // namespace

std::size_t name_units(std::string_view utf8, common::Os os) {
    std::size_t units = 0;
    for (char32_t c : text::decode(utf8)) units += units_of(c, os);
    return units;
}

std::string safe_name(const std::optional<std::string>& name, std::size_t limit, common::Os os) {
    return safe_name_within(name, limit, MAX_NAME_UNITS, os);
}

std::string safe_filename(const std::optional<std::string>& name, std::size_t limit, common::Os os) {
    const std::string whole = name.value_or("");
    const auto [base, ext] = paths::split_ext(paths::last_component(whole));
    std::u32string clean_ext;
    for (char32_t c : text::decode(ext))
        if (!is_reserved_char(c)) clean_ext.push_back(c);
    if (clean_ext.size() > 12) clean_ext.resize(12);
    const std::size_t base_limit = limit > clean_ext.size() ? limit - clean_ext.size() : 0;
    const std::size_t base_budget = MAX_NAME_UNITS - name_units(text::encode(clean_ext), os);
    std::u32string safe = text::decode(safe_name_within(std::string(base), base_limit, base_budget, os)) + clean_ext;
    drop_trailing_dots_and_blanks(safe);
    return text::encode(safe);
}

namespace {

bool entry_exists(const std::string& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0;
}

// "base (n).ext", the base shortened so that the whole still fits one name on `os`.
std::string numbered(std::string_view base, int counter, std::string_view ext, common::Os os) {
    const std::string suffix = " (" + std::to_string(counter) + ")" + std::string(ext);
    const std::size_t suffix_units = name_units(suffix, os);
    std::u32string head = text::decode(base);
    fit_units(head, MAX_NAME_UNITS > suffix_units ? MAX_NAME_UNITS - suffix_units : 0, os);
    return text::encode(head) + suffix;
}

}  // namespace

std::string unique_path(const std::string& folder, const std::string& name, common::Os os) {
    if (!entry_exists(paths::join(folder, name))) return name;
    const auto [base, ext] = paths::split_ext(name);
    for (int counter = 1;; ++counter) {
        std::string candidate = numbered(base, counter, ext, os);
        if (!entry_exists(paths::join(folder, candidate))) return candidate;
    }
}

std::string new_course_folder(const std::string& course_name) {
    const std::string base = safe_name(course_name);
    const std::string library = library_dir();
    // mkdir either creates the folder or reports that the name is taken, in one step, so two
    // requests for the same name never share a folder.
    for (int counter = 0;; ++counter) {
        std::string candidate =
            paths::join(library, counter == 0 ? base : numbered(base, counter, "", common::host_os()));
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
    probe_durations_in_background(id);
    return id;
}

// ---- Copies ----

namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Closes now and reports whether the last writes reached the file system.
    bool close() {
        int rc = ::close(fd);
        fd = -1;
        return rc == 0;
    }
};

// Writes everything; 0, or the errno of the write that failed.
int write_all(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return 0;
}

bool kernel_copy_refused(int error) {
    return error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP || error == EPERM ||
           error == EBADF;
}

// Copies the rest of `in` to `out` through their file positions: copy_file_range (which may
// share extents), else sendfile, else read and write. 0, or the errno of the step that failed.
int copy_content(int in, int out) {
    constexpr std::size_t step = 1u << 30;
    bool try_range = true, try_sendfile = true;
    std::vector<char> buffer;
    while (true) {
        ssize_t moved = -1;
        if (try_range) {
            moved = ::copy_file_range(in, nullptr, out, nullptr, step, 0);
            if (moved < 0 && kernel_copy_refused(errno)) {
                try_range = false;
                continue;
            }
        } else if (try_sendfile) {
            moved = ::sendfile(out, in, nullptr, step);
            if (moved < 0 && kernel_copy_refused(errno)) {
                try_sendfile = false;
                continue;
            }
        } else {
            if (buffer.empty()) buffer.resize(1u << 20);
            moved = ::read(in, buffer.data(), buffer.size());
            if (moved > 0)
                if (int error = write_all(out, buffer.data(), static_cast<std::size_t>(moved))) return error;
        }
        if (moved == 0) return 0;
        if (moved < 0 && errno != EINTR) return errno;
    }
}

// Fills a newly made file from `in`, with the source's permission bits and times. 0, or the
// errno of the step that failed.
int fill_copy(int in, Fd& out, const struct stat& info) {
    if (int error = copy_content(in, out.fd)) return error;
    // Times last: any write after them would move the modification time again.
    const timespec times[2] = {info.st_atim, info.st_mtim};
    if (::fchmod(out.fd, info.st_mode & 07777) != 0 || ::futimens(out.fd, times) != 0) return errno;
    // A full disk or quota may be reported only when the file is closed.
    return out.close() ? 0 : errno;
}

}  // namespace

CopyResult copy_file_with_times(const std::string& source, const std::string& target) {
    using Outcome = CopyResult::Outcome;
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return {Outcome::SourceUnreadable, errno};
    struct stat info{};
    if (::fstat(in.fd, &info) != 0) return {Outcome::SourceUnreadable, errno};
    if (!S_ISREG(info.st_mode)) return {Outcome::SourceUnreadable, EINVAL};
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.fd < 0) return {Outcome::Failed, errno};
    if (int error = fill_copy(in.fd, out, info)) {
        // Made here, so removed here: a partly written copy would look like a damaged video.
        ::unlink(target.c_str());
        return {Outcome::Failed, error};
    }
    return {};
}

// ---- Routes ----

namespace {

std::string course_name_or_default(const std::string& name) {
    std::string trimmed = text::trim(name);
    return trimmed.empty() ? DEFAULT_COURSE_NAME : trimmed;
}

void remove_if_empty(const std::string& folder) { ::rmdir(folder.c_str()); }

void answer_course(Call& call, const std::string& course_id) {
    auto course = store::get_course(course_id);
    if (!course) throw HandlerFailure("the new course is gone");
    send_json(call.res, json{{"course", *course}});
}

// The form's name field is kept only up to this many bytes: far more than a title of
// store::MAX_TITLE_LENGTH code points with blanks around it, and the rest of a field of any
// size is read past without being held.
constexpr std::size_t MAX_NAME_FIELD_BYTES = 64 * 1024;

// Files that could not be written whole: nothing of the request is kept, and the answer says
// what went wrong. `action` is "save" or "copy".
void answer_write_failure(Call& call, int error, const std::string& action) {
    if (error == ENOSPC || error == EDQUOT)
        return send_error(call.res, 507, "Not enough disk space to " + action + " those files");
    if (error == EFBIG) return send_error(call.res, 500, "One of those files is too large for the library folder's disk");
    send_error(call.res, 500, "Those files could not be " + std::string(action == "copy" ? "copied" : "saved") +
                                  ": the disk reported an error, so nothing was kept");
}

// One multipart upload, taken in as it streams: each file part goes straight into its file in
// the course folder, so no file is ever held in memory. Once a file cannot be written, nothing
// more is written and the request keeps nothing.
class UploadReceiver {
public:
    bool begin_part(const httplib::MultipartFormData& part) {
        end_part();
        if (part.name == "files") {
            try {
                begin_file(part.filename);
            } catch (...) {
                // No course folder can be made: stop reading, and fail once the reader returns.
                failure_ = std::current_exception();
                return false;
            }
        } else if (part.name == "name" && part.filename.empty() && !name_) {
            name_.emplace();
            reading_name_ = true;
        }
        return true;
    }

    bool content(const char* data, std::size_t length) {
        if (reading_name_) {
            name_->append(data, std::min(length, MAX_NAME_FIELD_BYTES - name_->size()));
        } else if (file_) {
            if (int error = write_all(file_->fd, data, length)) drop_current_file(error);
        }
        return true;
    }

    void end_part() {
        reading_name_ = false;
        if (file_) {
            if (file_->close()) {
                order_[current_saved_] = index_;
                saved_names_.push_back(current_saved_);
            } else {
                drop_current_file(errno);  // a full disk may show only when the file is closed
            }
            file_.reset();
        }
        current_saved_.clear();
    }

    // The course name as the form gave it (trimmed; the default when missing or blank).
    std::string course_name() const {
        return course_name_or_default(text::cut_bytes(name_.value_or(""), MAX_NAME_FIELD_BYTES));
    }
    int file_parts() const { return file_parts_; }
    const std::optional<std::string>& folder() const { return folder_; }
    const std::string& folder_named_for() const { return folder_named_for_; }
    const OrderMap& order() const { return order_; }
    const std::exception_ptr& failure() const { return failure_; }
    // The errno of the first file that could not be written, or 0.
    int write_error() const { return write_error_; }
    bool saved_any() const { return !order_.empty(); }

    // After an upload that broke off or could not be written: nothing of it is kept, as if it
    // had never arrived.
    void discard() {
        end_part();
        if (!folder_) return;
        for (const auto& name : saved_names_) ::unlink(paths::join(*folder_, name).c_str());
        remove_if_empty(*folder_);
    }

private:
    void begin_file(const std::string& filename) {
        index_ = file_parts_++;
        if (!folder_) {
            // The name field usually comes first; when it comes later the folder is renamed.
            folder_named_for_ = course_name();
            folder_ = new_course_folder(folder_named_for_);
        }
        if (write_error_) return;
        std::string name = filename;
        for (char& c : name)
            if (c == '\\') c = '/';
        name = std::string(paths::last_component(name, common::Os::Linux));
        if (name.empty() || !kind_of(paths::split_ext(name).ext)) return;
        std::string saved = unique_path(*folder_, safe_filename(name));
        int fd = ::open(paths::join(*folder_, saved).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            write_error_ = errno;
            return;
        }
        file_.emplace(fd);
        current_saved_ = saved;
    }

    // The file being written failed: it goes, and so will everything else of the request.
    void drop_current_file(int error) {
        file_.reset();
        ::unlink(paths::join(*folder_, current_saved_).c_str());
        current_saved_.clear();
        if (!write_error_) write_error_ = error;
    }

    std::optional<std::string> name_;
    bool reading_name_ = false;
    std::optional<std::string> folder_;
    std::string folder_named_for_;
    int file_parts_ = 0;
    int index_ = 0;
    std::optional<Fd> file_;
    std::string current_saved_;
    std::vector<std::string> saved_names_;
    OrderMap order_;
    int write_error_ = 0;
    std::exception_ptr failure_;
};

// A folder made before the form's name field arrived moves to a new folder of the right name.
// When it cannot move (another disk), the course keeps the folder it has.
std::string rename_course_folder(const std::string& folder, const std::string& course_name) {
    std::string target = new_course_folder(course_name);
    // rename() replaces the empty folder just made, in one step.
    if (::rename(folder.c_str(), target.c_str()) == 0) return target;
    remove_if_empty(target);
    return folder;
}

// POST /api/create-upload: a multipart form with the field `name` and file parts `files`.
void api_create_upload(Call& call) {
    UploadReceiver upload;
    if (call.reader != nullptr) {
        if (!call.http.is_multipart_form_data()) {
            (*call.reader)([](const char*, std::size_t) { return true; });
        } else {
            bool complete = (*call.reader)(
                [&](const httplib::MultipartFormData& part) { return upload.begin_part(part); },
                [&](const char* data, std::size_t length) { return upload.content(data, length); });
            upload.end_part();
            if (!complete) {
                upload.discard();
                if (upload.failure()) std::rethrow_exception(upload.failure());
                return send_error(call.res, 400, "The upload was incomplete or malformed, so nothing was saved");
            }
        }
    }
    if (upload.file_parts() == 0) return send_error(call.res, 400, "No files were dropped");
    if (upload.write_error()) {
        upload.discard();
        return answer_write_failure(call, upload.write_error(), "save");
    }
    const std::string folder = *upload.folder();
    if (!upload.saved_any()) {
        remove_if_empty(folder);
        return send_error(call.res, 400, "None of those were video files");
    }
    const std::string course_name = upload.course_name();
    const std::string final_folder =
        course_name == upload.folder_named_for() ? folder : rename_course_folder(folder, course_name);
    answer_course(call, build_course(course_name, final_folder, upload.order()));
}

constexpr std::size_t MAX_CHOSEN_PATHS = 1000;

bool has_non_space(const json& value) {
    return value.is_string() && !text::trim(value.get_ref<const std::string&>()).empty();
}

// POST /api/create-paths: {"name": text, "paths": [path, ...]}.
void api_create_paths(Call& call) {
    const json body = call.json_body();
    const json& name_value = member(body, "name");
    std::string course_name = DEFAULT_COURSE_NAME;
    if (truthy(name_value)) {
        if (!name_value.is_string()) throw BadRequest("name is not text");
        course_name = course_name_or_default(name_value.get<std::string>());
    }
    std::vector<std::string> chosen;
    // A `paths` value that is not a list chooses nothing.
    if (const json& listed = member(body, "paths"); listed.is_array()) {
        for (const auto& element : listed) {
            if (chosen.size() == MAX_CHOSEN_PATHS) break;
            if (has_non_space(element)) chosen.push_back(element.get<std::string>());
        }
    }
    if (chosen.empty()) return send_error(call.res, 400, "No files chosen");

    const std::string folder = new_course_folder(course_name);
    OrderMap order;
    for (std::size_t index = 0; index < chosen.size(); ++index) {
        const std::string source = expand_path(clean_path(chosen[index]));
        struct stat info{};
        if (::stat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        const std::string_view file_name = paths::last_component(source);
        if (!kind_of(paths::split_ext(file_name).ext)) continue;
        std::string saved = unique_path(folder, safe_filename(std::string(file_name)));
        const CopyResult copied = copy_file_with_times(source, paths::join(folder, saved));
        if (copied.outcome == CopyResult::Outcome::SourceUnreadable) continue;
        if (!copied) {
            // A copy that broke off: the copies made so far go too, so no course is half made.
            for (const auto& [name, position] : order) ::unlink(paths::join(folder, name).c_str());
            remove_if_empty(folder);
            return answer_write_failure(call, copied.error, "copy");
        }
        order[saved] = static_cast<int>(index);
    }
    if (order.empty()) {
        remove_if_empty(folder);
        return send_error(call.res, 400, "None of those were video files");
    }
    answer_course(call, build_course(course_name, folder, order));
}

}  // namespace

void add_managed_library_routes(Router& router) {
    router.post_streaming("/api/create-upload", api_create_upload);
    router.post("/api/create-paths", api_create_paths);
}

}  // namespace app::service
