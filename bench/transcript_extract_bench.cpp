// The transcript of a one-hour video whose subtitles are a text track inside it: taking the
// track out with ffmpeg, reading it and storing its lines, against two anchors measured on the
// same file in the same run (ffprobe listing the streams, and ffmpeg copying the subtitle track
// to nowhere, the least any extraction must read). A second case saves positions over HTTP
// while the extraction runs, to show that the store lock is free the whole time.
//
// The video is made at start: 3600 seconds of a 32x32 picture at one frame per second, with a
// SubRip track of one line every three seconds, in Matroska.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "app/service/server.hpp"
#include "app/shell/startup.hpp"
#include "common/process.hpp"
#include "media/tools.hpp"
#include "media/transcripts.hpp"
#include "scanner/scan.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int VIDEO_SECONDS = 3600;
constexpr int LINE_EVERY_SECONDS = 3;

fs::path work_dir() {
    static const fs::path dir = fs::temp_directory_path() / ("dz-transcript-bench-" + std::to_string(::getpid()));
    return dir;
}

std::string srt_time(int seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d,000", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return text;
}

void run_or_throw(const std::vector<std::string>& argv) {
    auto run = common::run_process(argv, {.timeout_seconds = 600});
    if (run.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + run.err);
}

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The course of one hour-long video, and the service of this process on a free loopback port.
struct Setup {
    Setup() {
        const fs::path root = work_dir() / "course";
        fs::create_directories(root);
        {
            std::ofstream srt(work_dir() / "track.srt");
            for (int t = 0, n = 1; t < VIDEO_SECONDS; t += LINE_EVERY_SECONDS, ++n)
                srt << n << '\n' << srt_time(t) << " --> " << srt_time(t + 2) << "\nLine " << n
                    << " of what the instructor says about closures\n\n";
        }
        video = (root / "01 Lecture.mkv").string();
        run_or_throw({media::ffmpeg_bin(), "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                      "color=c=gray:s=32x32:r=1:d=" + std::to_string(VIDEO_SECONDS), "-i",
                      (work_dir() / "track.srt").string(), "-map", "0", "-map", "1", "-c:v", "libx264", "-preset",
                      "ultrafast", "-g", "60", "-c:s", "srt", "-metadata:s:s:0", "language=eng", video});
        store::init_db();
        auto scan = scanner::scan(root.string());
        course = store::create_course("Bench", root.string(), scan.sections, scan.lessons);
        lesson = store::get_course_tree(course).root_lessons.at(0).id;
        port = free_port();
        std::thread([p = port] { app::service::run_server(p); }).detach();
        if (!app::shell::wait_ready(port, 20)) throw std::runtime_error("service did not start");
    }
    // Makes the next run take the track out again, as for a new or changed video.
    void forget() const {
        store::Operation op;
        op.exec("DELETE FROM transcript_sources");
        op.commit();
    }
    std::string video, course, lesson;
    int port = 0;
};

Setup& setup() {
    static Setup* made = new Setup;  // the service serves until the process ends
    return *made;
}

void BM_AnchorFfprobeStreams(benchmark::State& state) {
    const auto& s = setup();
    for (auto _ : state)
        run_or_throw({media::ffprobe_bin(), "-v", "error", "-show_streams", "-of", "json", s.video});
}
BENCHMARK(BM_AnchorFfprobeStreams)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_AnchorFfmpegTrackToNull(benchmark::State& state) {
    const auto& s = setup();
    for (auto _ : state)
        run_or_throw({media::ffmpeg_bin(), "-nostdin", "-v", "error", "-i", s.video, "-map", "0:s:0", "-c", "copy", "-f",
                      "null", "-"});
}
BENCHMARK(BM_AnchorFfmpegTrackToNull)->Unit(benchmark::kMillisecond)->Iterations(5);

// Everything the background work does for the video: ffprobe, ffmpeg to WebVTT, reading the
// file, and storing (and indexing) its 1,200 lines.
void BM_TranscriptOfOneHourVideo(benchmark::State& state) {
    const auto& s = setup();
    for (auto _ : state) {
        state.PauseTiming();
        s.forget();
        state.ResumeTiming();
        media::make_transcripts(s.course);
    }
    const auto lines = store::get_transcript(s.lesson).size();
    if (lines != VIDEO_SECONDS / LINE_EVERY_SECONDS) state.SkipWithError("the transcript is incomplete");
    state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_TranscriptOfOneHourVideo)->Unit(benchmark::kMillisecond)->Iterations(5);

// The one store operation of the work, which does hold the lock: replacing the video's 1,200
// lines (and their index entries).
void BM_StoreTheLines(benchmark::State& state) {
    const auto& s = setup();
    const auto lines = store::get_transcript(s.lesson);
    if (lines.empty()) state.SkipWithError("no transcript to store again");
    for (auto _ : state) store::replace_transcript(s.lesson, lines);
}
BENCHMARK(BM_StoreTheLines)->Unit(benchmark::kMillisecond)->Iterations(5);

// Position saves through the service, one every 5 ms, for as long as `busy` says; their
// latencies in milliseconds.
std::vector<double> save_positions_while(const Setup& s, const std::function<bool()>& busy, benchmark::State& state) {
    httplib::Client client("127.0.0.1", s.port);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);  // as the page's engine does; otherwise delayed ACKs add 40 ms
    const std::string path = "/api/lesson/" + s.lesson + "/position";
    std::vector<double> millis;
    for (int i = 0; busy(); ++i) {
        const auto start = Clock::now();
        auto answer = client.Post(path, "{\"position\": " + std::to_string(i % 3000) + "}", "application/json");
        millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!answer || answer->status != 200) state.SkipWithError("a position save failed");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return millis;
}

void report_latencies(benchmark::State& state, std::vector<double>& millis) {
    if (millis.empty()) return;
    std::sort(millis.begin(), millis.end());
    auto at = [&](double q) { return millis[std::min(millis.size() - 1, static_cast<std::size_t>(q * millis.size()))]; };
    state.counters["saves"] = static_cast<double>(millis.size());
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = millis.back();
}

// The anchor for the next case: the same saves for one second with nothing else running.
void BM_PositionSaveIdle(benchmark::State& state) {
    const auto& s = setup();
    std::vector<double> millis;
    for (auto _ : state) {
        const auto until = Clock::now() + std::chrono::seconds(1);
        auto some = save_positions_while(s, [&] { return Clock::now() < until; }, state);
        millis.insert(millis.end(), some.begin(), some.end());
    }
    report_latencies(state, millis);
}
BENCHMARK(BM_PositionSaveIdle)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same saves while the transcript is being made on another thread: ffmpeg runs outside the
// store lock, so only the short operation that stores the lines can delay a save.
void BM_PositionSaveDuringExtraction(benchmark::State& state) {
    const auto& s = setup();
    std::vector<double> millis;
    for (auto _ : state) {
        s.forget();
        std::atomic<bool> done = false;
        std::thread work([&] {
            media::make_transcripts(s.course);
            done = true;
        });
        auto some = save_positions_while(s, [&] { return !done; }, state);
        millis.insert(millis.end(), some.begin(), some.end());
        work.join();
    }
    report_latencies(state, millis);
}
BENCHMARK(BM_PositionSaveDuringExtraction)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    fs::create_directories(work_dir());
    ::setenv("DRAVIK_ZUDEV_DATA", (work_dir() / "data").c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(work_dir(), ignored);
    std::_Exit(0);  // the service thread is cut off where it is, as when the program ends
}
