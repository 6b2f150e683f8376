// Measuring a course again after a re-scan: 10,000 unchanged videos whose durations were
// measured before get them back from the store, against what one ffprobe run per video costs.
//
// Runs in a private data directory with a course folder of 10,000 small files; ffprobe and
// ffmpeg are pointed at missing programs for the restoring case, so a single file that slipped
// through to measuring would show as a failure rather than as time.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media/durations.hpp"
#include "common/process.hpp"
#include "scanner/scan.hpp"
#include "store/measured_durations.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;

double best_of(const std::vector<double>& runs) { return *std::min_element(runs.begin(), runs.end()); }

fs::path work_dir() {
    static const fs::path dir = fs::temp_directory_path() / ("dz-durations-bench-" + std::to_string(::getpid()));
    return dir;
}

// 100 folders of 100 videos; each file a few bytes, which is all the stamps look at.
fs::path make_course_folder() {
    const fs::path root = work_dir() / "course";
    for (int s = 1; s <= 100; ++s) {
        char folder[32];
        std::snprintf(folder, sizeof folder, "%03d Module", s);
        fs::create_directories(root / folder);
        for (int l = 1; l <= 100; ++l) {
            char name[32];
            std::snprintf(name, sizeof name, "%03d Lesson.mp4", l);
            std::ofstream(root / folder / name) << "video " << s << '.' << l;
        }
    }
    return root;
}

struct Course {
    std::string id;
    scanner::ScanResult scan;
};

// The course as added, every video measured once (recorded as the prober records it).
const Course& measured_course() {
    static const Course course = [] {
        Course c;
        const fs::path root = make_course_folder();
        c.scan = scanner::scan(root.string());
        c.id = store::create_course("Big", root.string(), c.scan.sections, c.scan.lessons);
        std::vector<store::VideoFile> videos;
        {
            store::Operation op;
            auto rows = op.prepare("SELECT id, rel_path FROM lessons WHERE course_id = ?1 AND kind = 'video'");
            rows.bind(1, c.id);
            while (rows.step()) {
                const std::string path = (root / rows.text("rel_path")).string();
                struct stat info{};
                ::stat(path.c_str(), &info);
                videos.push_back({rows.text("id"),
                                  {path, info.st_size, info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec}});
            }
        }
        for (const auto& video : videos) store::record_measured_duration(video, 300.0);
        // The cover picture exists already, so the prober's last step costs one file test.
        auto cover = store::get_course(c.id)->cover_lesson_id.value_or("");
        std::ofstream(fs::path(store::thumbs_dir()) / (cover + ".jpg")) << "picture";
        return c;
    }();
    return course;
}

std::size_t videos_without_duration(const std::string& course_id) {
    return store::videos_missing_duration(course_id).size();
}

void BM_RestoreDurationsAfterRescan10k(benchmark::State& state) {
    const auto& course = measured_course();
    for (auto _ : state) {
        state.PauseTiming();
        store::rescan_course(course.id, course.scan.sections, course.scan.lessons);
        if (videos_without_duration(course.id) != 10'000) state.SkipWithError("the re-scan kept durations");
        state.ResumeTiming();
        media::probe_durations(course.id);
        state.PauseTiming();
        if (videos_without_duration(course.id) != 0) state.SkipWithError("some durations were not restored");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RestoreDurationsAfterRescan10k)->Unit(benchmark::kMillisecond)->ComputeStatistics("best", best_of);

// The anchor: one ffprobe run on a real (tiny) video, the cost of measuring each file anew.
void BM_FfprobeOneVideo(benchmark::State& state) {
    const std::string video = (work_dir() / "real.mp4").string();
    if (!fs::exists(video)) {
        common::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                              "-t", "3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", video});
    }
    for (auto _ : state)
        common::run_process({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                              "default=noprint_wrappers=1:nokey=1", video});
}
BENCHMARK(BM_FfprobeOneVideo)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    fs::create_directories(work_dir());
    ::setenv("DRAVIK_ZUDEV_DATA", (work_dir() / "data").c_str(), 1);
    ::setenv("DRAVIK_FFPROBE", "/nonexistent/ffprobe", 1);
    ::setenv("DRAVIK_FFMPEG", "/nonexistent/ffmpeg", 1);
    store::init_db();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(work_dir(), ignored);
    return 0;
}
