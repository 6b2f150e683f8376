// Courses and lessons written straight into the database, so each case holds exactly what it
// needs, and a check that work finishes while another thread holds the store lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/paths.hpp"
#include "store/db.hpp"
#include "store/store.hpp"
#include "support/support.hpp"

namespace dz::test::rows {

// The in-process service empties the store when it first starts, so it is started before any
// row is written.
inline void fresh_store_with_service() {
    dz::test::service_port();
    dz::test::fresh_store();
}

struct LessonFields {
    std::string kind = "video";
    double duration = 0;
    int manual = 0;
    std::optional<std::string> abs_override;
};

inline std::string add_course(const std::string& root) {
    std::string id = store::uid();
    store::Operation op;
    op.prepare("INSERT INTO courses (id, title, root_path, added_at) VALUES (?1, 'Course', ?2, ?3)")
        .bind(1, id)
        .bind(2, root)
        .bind(3, store::now())
        .run();
    op.commit();
    return id;
}

inline std::string add_lesson(const std::string& course_id, const std::string& rel_path, const LessonFields& fields = {}) {
    std::string id = store::uid();
    store::Operation op;
    op.prepare("INSERT INTO lessons (id, course_id, title, raw_name, rel_path, kind, ext, duration, manual, "
               "abs_override) VALUES (?1, ?2, 'Lesson', ?3, ?3, ?4, ?5, ?6, ?7, ?8)")
        .bind(1, id)
        .bind(2, course_id)
        .bind(3, rel_path)
        .bind(4, fields.kind)
        .bind(5, std::string(common::paths::split_ext(rel_path).ext))
        .bind(6, fields.duration)
        .bind(7, fields.manual)
        .bind(8, fields.abs_override)
        .run();
    op.commit();
    return id;
}

inline void set_cover(const std::string& course_id, const std::string& lesson_id) {
    store::Operation op;
    op.prepare("UPDATE courses SET cover_lesson_id = ?1 WHERE id = ?2").bind(1, lesson_id).bind(2, course_id).run();
    op.commit();
}

inline double stored_duration(const std::string& lesson_id) {
    store::Operation op;
    auto st = op.prepare("SELECT duration FROM lessons WHERE id = ?1");
    st.bind(1, lesson_id);
    return st.step() ? st.real("duration") : -1;
}

inline fs::path thumb_of(const std::string& lesson_id) { return fs::path(store::thumbs_dir()) / (lesson_id + ".jpg"); }

// Runs `work` while another thread holds the store lock: it must finish without the store.
template <typename Work>
bool finishes_without_the_store(Work work) {
    std::promise<void> locked, release;
    std::thread holder([&] {
        std::lock_guard hold(store::store_lock());
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    auto done = std::async(std::launch::async, work);
    bool finished = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release.set_value();
    holder.join();
    done.get();
    return finished;
}

}  // namespace dz::test::rows
