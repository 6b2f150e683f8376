#include "app/service/lesson_files.hpp"

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "common/files.hpp"
#include "store/db.hpp"
#include "store/store.hpp"

namespace app::service {

using common::files::contains;
using common::files::is_regular_file;
using common::files::real_path;

namespace {

// What the rule reads of a lesson's row and its course's.
struct LessonPlace {
    std::string raw;  // the lesson's abs_path; empty: none
    bool added_by_hand = false;
    std::optional<std::string> root;
};

std::optional<LessonPlace> read_place(const std::string& lesson_id) {
    auto lesson = store::get_lesson(lesson_id);
    if (!lesson) return std::nullopt;
    return LessonPlace{lesson->abs_path.value_or(""),
                       lesson->manual != 0 && lesson->abs_override && !lesson->abs_override->empty(),
                       lesson->root_path};
}

// The player asks for its lesson's file with every range request. What the store said is
// kept for as long as no store write happened since; the file system is asked afresh each
// time, since files change without the store knowing.
class PlaceCache {
public:
    std::optional<LessonPlace> place_of(const std::string& lesson_id) {
        const std::uint64_t generation = store::write_generation();
        {
            std::lock_guard lock(mutex_);
            if (auto found = places_.find(lesson_id); found != places_.end() && found->second.generation == generation)
                return found->second.place;
        }
        auto place = read_place(lesson_id);
        std::lock_guard lock(mutex_);
        // A few lessons are played at a time; the whole map is dropped rather than kept in order.
        if (places_.size() >= MAX_PLACES) places_.clear();
        places_.insert_or_assign(lesson_id, Entry{generation, place});
        return place;
    }

private:
    static constexpr std::size_t MAX_PLACES = 64;
    struct Entry {
        std::uint64_t generation;
        std::optional<LessonPlace> place;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> places_;
};

PlaceCache& place_cache() {
    static auto* const cache = new PlaceCache;  // never destroyed: connection threads may outlive statics
    return *cache;
}

}  // namespace

std::optional<std::string> safe_lesson_file(const std::string& lesson_id) {
    const auto place = place_cache().place_of(lesson_id);
    if (!place || place->raw.empty()) return std::nullopt;
    const std::string& raw = place->raw;

    // A file the user added by hand may lie anywhere.
    if (place->added_by_hand) return is_regular_file(raw) ? std::optional(raw) : std::nullopt;

    if (!place->root || place->root->empty()) return std::nullopt;
    const std::string& root = *place->root;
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
