// Store operations on a real database file in a private data directory: writing and re-scanning
// a 10,000-lesson course, reading its tree, listing a library of 1,000 courses with 100,000
// lessons, saving a playback position and reading one lesson.
//
// This machine's speed drifts by half between runs, so run it with repetitions
// (--benchmark_repetitions=5) and read the "best" line beside the median: the fastest
// repetition is what the code costs when nothing else competes for the processor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <unistd.h>
#include <string>
#include <vector>

#include "scanner/scan.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;

double best_of(const std::vector<double>& runs) { return *std::min_element(runs.begin(), runs.end()); }

// A course folder as a scan gives it: `sections` folders of `per_section` videos each, plus a
// resource in every folder.
scanner::ScanResult make_scan(int sections, int per_section) {
    scanner::ScanResult scan;
    char name[64];
    for (int s = 1; s <= sections; ++s) {
        std::snprintf(name, sizeof name, "%03d - Module %d", s, s);
        scanner::ScannedSection section;
        section.tmp = s;
        section.title = "Module " + std::to_string(s);
        section.rel_path = name;
        section.sort_order = s;
        scan.sections.push_back(section);
        for (int l = 1; l <= per_section; ++l) {
            scanner::ScannedLesson lesson;
            lesson.section_tmp = s;
            char file[64];
            if (l == per_section) {
                std::snprintf(file, sizeof file, "%03d slides.pdf", l);
                lesson.kind = "resource";
                lesson.ext = ".pdf";
            } else {
                std::snprintf(file, sizeof file, "%03d Lesson number %d.mp4", l, l);
                lesson.kind = "video";
                lesson.ext = ".mp4";
            }
            lesson.raw_name = file;
            lesson.title = "Lesson number " + std::to_string(l);
            lesson.rel_path = std::string(name) + "/" + file;
            lesson.sort_order = l;
            scan.lessons.push_back(lesson);
        }
    }
    return scan;
}

void empty_store() {
    store::Operation op;
    for (const char* table : {"courses", "sections", "lessons", "notes"}) op.exec(std::string("DELETE FROM ") + table);
    op.commit();
}

std::vector<std::string> lesson_ids(const std::string& course_id) {
    std::vector<std::string> ids;
    store::Operation op;
    auto st = op.prepare("SELECT id FROM lessons WHERE course_id = ?1 ORDER BY sort_order");
    st.bind(1, course_id);
    while (st.step()) ids.push_back(st.text("id"));
    op.commit();
    return ids;
}

const scanner::ScanResult& big_scan() {
    static const scanner::ScanResult scan = make_scan(100, 100);  // 10,000 lessons
    return scan;
}

void BM_CreateCourse10k(benchmark::State& state) {
    empty_store();
    const auto& scan = big_scan();
    for (auto _ : state) {
        auto id = store::create_course("Big", "/courses/big", scan.sections, scan.lessons);
        state.PauseTiming();
        store::delete_course(id);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CreateCourse10k)->Unit(benchmark::kMillisecond)->ComputeStatistics("best", best_of);

void BM_RescanUnchanged10k(benchmark::State& state) {
    empty_store();
    const auto& scan = big_scan();
    auto id = store::create_course("Big", "/courses/big", scan.sections, scan.lessons);
    auto ids = lesson_ids(id);
    for (std::size_t i = 0; i < ids.size(); i += 7) store::set_position(ids[i], 30);
    for (auto _ : state) benchmark::DoNotOptimize(store::rescan_course(id, scan.sections, scan.lessons));
}
BENCHMARK(BM_RescanUnchanged10k)->Unit(benchmark::kMillisecond)->ComputeStatistics("best", best_of);

void BM_CourseTree10k(benchmark::State& state) {
    empty_store();
    const auto& scan = big_scan();
    auto id = store::create_course("Big", "/courses/big", scan.sections, scan.lessons);
    for (auto _ : state) benchmark::DoNotOptimize(store::get_course_tree(id));
}
BENCHMARK(BM_CourseTree10k)->Unit(benchmark::kMillisecond)->ComputeStatistics("best", best_of);

// 1,000 courses of 100 lessons, with durations, some progress and a last lesson in half of them.
std::vector<std::string> make_library() {
    empty_store();
    const auto scan = make_scan(10, 10);
    std::vector<std::string> courses;
    for (int c = 0; c < 1000; ++c) {
        auto id = store::create_course("Course " + std::to_string(c), "/courses/" + std::to_string(c), scan.sections,
                                       scan.lessons);
        courses.push_back(id);
    }
    store::Operation op;
    op.exec("UPDATE lessons SET duration = 300");
    op.exec("UPDATE lessons SET completed = 1, position = 300 WHERE abs(random()) % 3 = 0");
    op.exec("UPDATE courses SET last_lesson_id = (SELECT id FROM lessons l WHERE l.course_id = courses.id LIMIT 1) "
            "WHERE abs(random()) % 2 = 0");
    op.commit();
    return courses;
}

void BM_ListCourses1000(benchmark::State& state) {
    make_library();
    for (auto _ : state) {
        auto courses = store::list_courses();
        if (courses.size() != 1000) state.SkipWithError("wrong library size");
        benchmark::DoNotOptimize(courses);
    }
}
BENCHMARK(BM_ListCourses1000)->Unit(benchmark::kMillisecond)->ComputeStatistics("best", best_of);

// Position saves in the large library; the median and the 95th percentile of single calls are
// reported beside the mean.
void BM_SetPosition(benchmark::State& state) {
    auto courses = make_library();
    auto ids = lesson_ids(courses[500]);
    std::vector<double> took_ms;
    std::size_t n = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        store::set_position(ids[n % ids.size()], static_cast<double>(n));
        took_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        ++n;
    }
    std::sort(took_ms.begin(), took_ms.end());
    if (!took_ms.empty()) {
        state.counters["median_ms"] = took_ms[took_ms.size() / 2];
        state.counters["p95_ms"] = took_ms[took_ms.size() * 95 / 100];
    }
}
BENCHMARK(BM_SetPosition)->Unit(benchmark::kMicrosecond);

// What the lesson file route asks of the store for every range request of the player.
void BM_GetLesson(benchmark::State& state) {
    empty_store();
    const auto scan = make_scan(10, 10);
    auto id = store::create_course("Small", "/courses/small", scan.sections, scan.lessons);
    auto ids = lesson_ids(id);
    std::size_t n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(store::get_lesson(ids[n++ % ids.size()]));
}
BENCHMARK(BM_GetLesson)->Unit(benchmark::kMicrosecond)->ComputeStatistics("best", best_of);

// The anchor for the one above: the same reads on a connection opened for them and closed after,
// as every operation once did.
void BM_GetLessonOnANewConnection(benchmark::State& state) {
    empty_store();
    const auto scan = make_scan(10, 10);
    auto id = store::create_course("Small", "/courses/small", scan.sections, scan.lessons);
    auto ids = lesson_ids(id);
    std::size_t n = 0;
    for (auto _ : state) {
        std::lock_guard hold(store::store_lock());
        store::Connection conn(store::db_path());
        conn.exec("BEGIN IMMEDIATE");
        {
            auto row = store::Statement(conn.handle(), "SELECT * FROM lessons WHERE id = ?1");
            row.bind(1, ids[n++ % ids.size()]);
            if (row.step()) {
                auto course = store::Statement(conn.handle(), "SELECT root_path FROM courses WHERE id = ?1");
                course.bind(1, row.text("course_id"));
                benchmark::DoNotOptimize(course.step());
            }
        }
        conn.exec("COMMIT");
    }
}
BENCHMARK(BM_GetLessonOnANewConnection)->Unit(benchmark::kMicrosecond)->ComputeStatistics("best", best_of);

}  // namespace

int main(int argc, char** argv) {
    // A data directory of this run only, fixed before the store first looks at it.
    fs::path data = fs::temp_directory_path() / ("dz-store-bench-" + std::to_string(::getpid()));
    ::setenv("DRAVIK_ZUDEV_DATA", data.c_str(), 1);
    store::init_db();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(data, ignored);
    return 0;
}
