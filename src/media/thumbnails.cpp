#include "media/thumbnails.hpp"

#include <map>
#include <mutex>
#include <semaphore>

#include "common/files.hpp"
#include "common/limits.hpp"
#include "common/paths.hpp"
#include "media/tools.hpp"
#include "store/db.hpp"
#include "store/store.hpp"

namespace media {

namespace {

// Bounds the ffmpeg thumbnail runs of the whole process. Never destroyed: detached probers may
// still hold a permit while the process exits.
std::counting_semaphore<common::limits::THUMBNAIL_PERMITS>& thumbnail_permits() {
    static auto& sem = *new std::counting_semaphore<common::limits::THUMBNAIL_PERMITS>(common::limits::THUMBNAIL_PERMITS);
    return sem;
}

class Permit {
public:
    Permit() { thumbnail_permits().acquire(); }
    ~Permit() { thumbnail_permits().release(); }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
};

// With two permits, two threads may be making the same lesson's picture at once; they would
// share a temporary file, whose name carries only the process id. A lock per lesson, held
// inside the permit, puts them one after the other, and the second then finds the picture.
class PictureGuards {
    struct Entry {
        std::mutex mutex;
        int users = 0;
    };
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;

public:
    class Hold {
    public:
        Hold(PictureGuards& guards, const std::string& lesson_id) : guards_(guards) {
            {
                std::lock_guard lock(guards_.mutex_);
                entry_ = guards_.entries_.try_emplace(lesson_id).first;
                ++entry_->second.users;
            }
            entry_->second.mutex.lock();
        }
        ~Hold() {
            entry_->second.mutex.unlock();
            std::lock_guard lock(guards_.mutex_);
            if (--entry_->second.users == 0) guards_.entries_.erase(entry_);
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        PictureGuards& guards_;
        std::map<std::string, Entry>::iterator entry_;
    };
};

PictureGuards& picture_guards() {
    static auto& guards = *new PictureGuards;
    return guards;
}

bool is_plain_id(const std::string& id) {
    if (id.empty()) return false;
    for (unsigned char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

}  // namespace

std::optional<std::string> ensure_thumb(const std::string& lesson_id) {
    // Refused before any file or store access: no separator, drive colon or dot gets through.
    if (!is_plain_id(lesson_id)) return std::nullopt;
    const std::string thumb = common::paths::join(store::thumbs_dir(), lesson_id + ".jpg");
    // An existing picture is served as it is, without the store.
    if (common::files::is_regular_file(thumb)) return thumb;

    auto lesson = store::get_lesson(lesson_id);
    if (!lesson || lesson->kind != "video" || !lesson->abs_path || lesson->abs_path->empty()) return std::nullopt;
    const std::string video = *lesson->abs_path;
    if (!common::files::is_regular_file(video)) return std::nullopt;
    const double hint = lesson->duration * 0.1;

    Permit permit;
    PictureGuards::Hold hold(picture_guards(), lesson_id);
    // Another request or prober may have made it while this one waited.
    if (common::files::is_regular_file(thumb)) return thumb;
    if (make_thumbnail(video, thumb, hint)) return thumb;
    return std::nullopt;
}

}  // namespace media
