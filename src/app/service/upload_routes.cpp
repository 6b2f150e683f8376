// The two routes that build a course from loose files: an upload of dropped files, taken in as
// it streams, and a list of files on this machine, copied with their times.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "app/service/managed_library.hpp"
#include "app/service/records_json.hpp"
#include "app/service/request_paths.hpp"
#include "app/service/server.hpp"
#include "common/filenames.hpp"
#include "common/files.hpp"
#include "common/limits.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "store/store.hpp"

namespace app::service {

namespace paths = common::paths;
namespace text = common::text;
using common::files::copy_file_with_times;
using common::files::CopyResult;
using common::files::Fd;
using common::files::write_all;
using common::filenames::safe_filename;
using common::filenames::unique_path;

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

using common::limits::MAX_NAME_FIELD_BYTES;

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

using common::limits::MAX_CHOSEN_PATHS;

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

void add_upload_routes(Router& router) {
    router.post_streaming("/api/create-upload", api_create_upload);
    router.post("/api/create-paths", api_create_paths);
}

}  // namespace app::service
