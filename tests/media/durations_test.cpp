#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "common/paths.hpp"
#include "media/durations.hpp"
#include "media/thumbnails.hpp"
#include "media/tools.hpp"
#include "media/transcripts.hpp"
#include "store/db.hpp"
#include "store/measured_durations.hpp"
#include "store/media_facts.hpp"
#include "store/store.hpp"
#include "support/fresh_process.hpp"
#include "support/lesson_rows.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dz::test::rows;

// ---- Duration prober ----

class Prober : public ::testing::Test {
protected:
    // Each Prober test starts from a fresh store and service, and gets its own temporary directory
    // in `dir`.
    void SetUp() override { fresh_store_with_service(); }
    dz::test::TempDir dir;
};

TEST_F(Prober, MeasuresVideosWithoutDurationThenMakesTheCover) {
    const auto root = dir / "course";
    dz::test::make_video(root / "01 intro.mp4", 3.0);
    dz::test::make_video(root / "part" / "02 long.mp4", 30.0);
    // This video lies outside the course root and is reached only through the manual lesson's
    // abs_override, so its 2 s duration shows the prober follows the override rather than the
    // relative path.
    dz::test::make_video(dir / "elsewhere" / "added.mp4", 2.0);
    dz::test::write_file(root / "notes.pdf", "%PDF");
    const std::string course = add_course(root.string());
    const auto intro = add_lesson(course, "01 intro.mp4");
    const auto long_one = add_lesson(course, "part/02 long.mp4");
    // This lesson already has a duration and no file behind it, so the expected 7.0 afterwards
    // shows that lessons with a stored duration are left alone.
    const auto measured = add_lesson(course, "03 measured.mp4", {.duration = 7.0});
    // There is no file for this lesson, so probing it fails and its duration stays 0.
    const auto offline = add_lesson(course, "04 offline.mp4");
    const auto resource = add_lesson(course, "notes.pdf", {.kind = "resource"});
    const auto added = add_lesson(course, "added.mp4",
                                  {.manual = 1, .abs_override = (dir / "elsewhere" / "added.mp4").string()});
    // The cover is the 30 s video, so a tenth into it is 3 s.
    set_cover(course, long_one);

    media::probe_durations(course);

    EXPECT_NEAR(stored_duration(intro), 3.0, 0.2);
    EXPECT_NEAR(stored_duration(long_one), 30.0, 0.2);
    EXPECT_NEAR(stored_duration(added), 2.0, 0.2);
    EXPECT_EQ(stored_duration(measured), 7.0);
    EXPECT_EQ(stored_duration(offline), 0.0);  // tried again by the next run
    EXPECT_EQ(stored_duration(resource), 0.0);
    // The container and codecs come with the duration, from the same ffprobe run.
    const auto facts = store::media_facts_for(*media::stamp_of((root / "01 intro.mp4").string()));
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->video_codec, "h264");
    EXPECT_EQ(facts->audio_codec, "aac");

    // The cover is taken a tenth into its freshly measured duration, not at the 2 s default.
    ASSERT_TRUE(fs::is_regular_file(thumb_of(long_one)));
    const std::string video = (root / "part" / "02 long.mp4").string();
    // 30 s times 0.1 gives 3 s. Reference pictures are made at that moment and at 0 s, and the
    // cover is compared byte for byte with them, which relies on make_thumbnail giving the same
    // bytes for the same file and time.
    ASSERT_TRUE(media::make_thumbnail(video, (dir / "at-tenth.jpg").string(), stored_duration(long_one) * 0.1));
    ASSERT_TRUE(media::make_thumbnail(video, (dir / "at-start.jpg").string(), 0.0));
    EXPECT_EQ(dz::test::read_file(thumb_of(long_one)), dz::test::read_file(dir / "at-tenth.jpg"));
    EXPECT_NE(dz::test::read_file(thumb_of(long_one)), dz::test::read_file(dir / "at-start.jpg"));
    // Only the cover lesson gets a thumbnail.
    EXPECT_FALSE(fs::exists(thumb_of(intro)));
}

TEST_F(Prober, CourseWithoutCoverOrWithoutRowEndsQuietly) {
    dz::test::make_video(dir / "a.mp4", 3.0);
    const std::string course = add_course(dir.str());
    const auto lesson = add_lesson(course, "a.mp4");
    // No cover is set here, so the run measures the duration and makes no picture.
    media::probe_durations(course);
    EXPECT_NEAR(stored_duration(lesson), 3.0, 0.2);
    EXPECT_FALSE(fs::exists(thumb_of(lesson)));

    // A freshly made id names no course, and the prober must return without throwing.
    EXPECT_NO_THROW(media::probe_durations(store::uid()));
}

TEST_F(Prober, RunsInTheBackground) {
    dz::test::make_video(dir / "a.mp4", 3.0);
    const std::string course = add_course(dir.str());
    const auto lesson = add_lesson(course, "a.mp4");
    set_cover(course, lesson);
    // This call returns before the work is done, so the loop below polls for the cover every 50
    // ms, for at most 60 s.
    media::probe_durations_in_background(course);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(thumb_of(lesson)) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::is_regular_file(thumb_of(lesson)));
    // The cover is made from the measured duration, so once it exists the stored duration can be
    // checked.
    EXPECT_NEAR(stored_duration(lesson), 3.0, 0.2);
}

// ---- Programs found missing, and durations measured before ----

// A stand-in program: notes each start (with its last argument) in `log`, then does `then`.
void install_tool(const fs::path& file, const fs::path& log, const std::string& then) {
    // The script resets PATH so echo is found, and the empty loop leaves $last holding the final
    // argument (empty when there is none). It appends that to the log before running `then`, so
    // each line of the log is one start.
    dz::test::write_file(file, "#!/bin/sh\nPATH=/usr/bin:/bin\nfor last in \"$@\"; do :; done\n"
                               "echo \"$last\" >> '" + log.string() + "'\n" + then + "\n");
    // owner_all includes the execute bit, so the script can be launched as a program.
    fs::permissions(file, fs::perms::owner_all);
}

// A launcher whose program is gone ends as a shell does when a command is not found.
constexpr const char* MISSING = "exec /nonexistent/dz-no-such-program \"$@\"";

// An absent log means the program never started, which gives an empty list.
std::vector<std::string> starts(const fs::path& log) {
    std::vector<std::string> lines;
    std::istringstream text(fs::exists(log) ? dz::test::read_file(log) : "");
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

// A course of five small files, with stand-ins for ffprobe and ffmpeg that note their starts.
struct StandInCourse {
    std::string course;
    std::vector<std::string> lessons;
};
StandInCourse course_with_stand_ins(const fs::path& dir, const std::string& ffprobe, const std::string& ffmpeg) {
    install_tool(dir / "ffprobe", dir / "ffprobe.log", ffprobe);
    install_tool(dir / "ffmpeg", dir / "ffmpeg.log", ffmpeg);
    ::setenv("DRAVIK_FFPROBE", (dir / "ffprobe").c_str(), 1);
    ::setenv("DRAVIK_FFMPEG", (dir / "ffmpeg").c_str(), 1);
    fresh_store_with_service();
    const auto root = dir / "course";
    StandInCourse made{add_course(root.string()), {}};
    for (int i = 1; i <= 5; ++i) {
        const std::string name = std::to_string(i) + ".mp4";
        dz::test::write_file(root / name, "video");
        made.lessons.push_back(add_lesson(made.course, name));
    }
    return made;
}

TEST(ProberTools, AProgramThatCannotBeFoundIsTriedOncePerRun) {
    struct Case {
        const char* name;
        std::string ffprobe, ffmpeg;
        std::size_t ffprobe_starts, ffmpeg_starts;
        double duration;
    };
    // This ffmpeg prints a Duration line on stderr and exits 1, and the expected 7.0 shows the
    // prober reads durations from that report despite the failed exit. The cases expect five
    // starts for the videos plus one for the cover, giving 6.
    const std::string ffmpeg_reports = "echo 'Duration: 00:00:07.00, start: 0' >&2; exit 1";
    for (const auto& c : std::vector<Case>{
             {"neither program", MISSING, MISSING, 1, 1, 0.0},
             // Durations then come from ffmpeg's report for every video, and one more run tries
             // the cover picture.
             {"no ffprobe", MISSING, ffmpeg_reports, 1, 6, 7.0},
         }) {
        SCOPED_TRACE(c.name);
        dz::test::in_fresh_process([&] {
            dz::test::TempDir dir;
            const auto [course, lessons] = course_with_stand_ins(dir.path(), c.ffprobe, c.ffmpeg);
            // A cover is set so that a cover-picture start of ffmpeg is possible and can be
            // counted.
            set_cover(course, lessons.front());

            media::probe_durations(course);

            EXPECT_EQ(starts(dir / "ffprobe.log").size(), c.ffprobe_starts);
            // Nor is the cover picture attempted with an ffmpeg that was found missing.
            EXPECT_EQ(starts(dir / "ffmpeg.log").size(), c.ffmpeg_starts);
            // Every lesson is expected to get the same value: 0.0 when nothing could be measured,
            // 7.0 from ffmpeg's report.
            for (const auto& id : lessons) EXPECT_EQ(stored_duration(id), c.duration);
        });
    }
}

// The transcript pass that follows the durations keeps to the same rule: a course of many
// videos does not start a missing program once per video.
TEST(ProberTools, TheTranscriptPassTriesAMissingProgramOncePerRun) {
    struct Case {
        const char* name;
        std::string ffprobe, ffmpeg;
        std::size_t ffprobe_starts, ffmpeg_starts;
    };
    // The answer lists one subrip track at index 2 for every video, so the pass sees a text track
    // to extract with ffmpeg in each of the five files. The cases expect five ffprobe starts and
    // one ffmpeg start. With ffprobe missing, ffmpeg is never started.
    const std::string lists_a_text_track =
        R"(echo '{"streams":[{"index":2,"codec_name":"subrip","codec_type":"subtitle"}]}')";
    for (const auto& c : std::vector<Case>{
             {"no ffprobe", MISSING, "exit 0", 1, 0},
             {"no ffmpeg", lists_a_text_track, MISSING, 5, 1},
         }) {
        SCOPED_TRACE(c.name);
        dz::test::in_fresh_process([&] {
            dz::test::TempDir dir;
            const std::string course = course_with_stand_ins(dir.path(), c.ffprobe, c.ffmpeg).course;

            // The transcript pass is called directly here, not through probe_durations.
            media::make_transcripts(course);

            EXPECT_EQ(starts(dir / "ffprobe.log").size(), c.ffprobe_starts);
            EXPECT_EQ(starts(dir / "ffmpeg.log").size(), c.ffmpeg_starts);
        });
    }
}

TEST(ProberTools, ThePageIsToldWhichProgramsAreMissing) {
    dz::test::in_fresh_process([] {
        ::setenv("DRAVIK_FFPROBE", "/nonexistent/ffprobe", 1);
        ::setenv("DRAVIK_FFMPEG", "/nonexistent/ffmpeg", 1);
        fresh_store_with_service();
        // The course list answer carries a media_tools object with a boolean for each program.
        auto res = dz::test::client().Get("/api/courses");
        ASSERT_TRUE(res);
        auto tools = nlohmann::json::parse(res->body).at("media_tools");
        EXPECT_EQ(tools, (nlohmann::json{{"ffmpeg", false}, {"ffprobe", false}}));
    });
    // This machine has both (the tests make their videos with ffmpeg).
    fresh_store_with_service();
    auto res = dz::test::client().Get("/api/courses");
    ASSERT_TRUE(res);
    EXPECT_EQ(nlohmann::json::parse(res->body).at("media_tools"),
              (nlohmann::json{{"ffmpeg", true}, {"ffprobe", media::tool_available(media::ffprobe_bin())}}));
}

TEST(MeasuredDurations, UnchangedFilesKeepTheirDurationsThroughARescan) {
    dz::test::in_fresh_process([] {
        dz::test::TempDir dir;
        install_tool(dir / "ffprobe", dir / "ffprobe.log", "echo 12.5");
        ::setenv("DRAVIK_FFPROBE", (dir / "ffprobe").c_str(), 1);
        fresh_store_with_service();
        const auto root = dir / "course";
        for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) dz::test::write_file(root / name, "video");
        // The same scan is reused for the rescans below, so the lesson rows come back unchanged
        // while their durations reset.
        auto scan = scanner::scan(root.string());
        const std::string course = store::create_course("Course", root.string(), scan.sections, scan.lessons);
        auto durations = [&] {
            std::map<std::string, double> by_name;
            for (const auto& lesson : store::get_course_tree(course).root_lessons)
                by_name[lesson.rel_path] = lesson.duration;
            return by_name;
        };
        const std::map<std::string, double> measured{{"a.mp4", 12.5}, {"b.mp4", 12.5}, {"c.mp4", 12.5}};
        media::probe_durations(course);
        // Three starts, one per file.
        ASSERT_EQ(starts(dir / "ffprobe.log").size(), 3u);
        EXPECT_EQ(durations(), measured);

        // The re-scan sets every duration back to 0; the prober restores them without ffprobe.
        ASSERT_TRUE(store::rescan_course(course, scan.sections, scan.lessons));
        EXPECT_EQ(durations(), (std::map<std::string, double>{{"a.mp4", 0}, {"b.mp4", 0}, {"c.mp4", 0}}));
        media::probe_durations(course);
        // Still three starts: every duration came back from the record, without launching ffprobe.
        EXPECT_EQ(starts(dir / "ffprobe.log").size(), 3u);
        EXPECT_EQ(durations(), measured);

        // A file that grew, and one of the same size written at another time, are measured again.
        dz::test::write_file(root / "a.mp4", "longer video");
        const auto b_time = fs::last_write_time(root / "b.mp4");
        dz::test::write_file(root / "b.mp4", "VIDEO");
        fs::last_write_time(root / "b.mp4", b_time + std::chrono::milliseconds(1));
        ASSERT_TRUE(store::rescan_course(course, scan.sections, scan.lessons));
        media::probe_durations(course);
        auto runs = starts(dir / "ffprobe.log");
        ASSERT_EQ(runs.size(), 5u);
        // The first three entries are the earlier runs. The two new runs may come in either order,
        // so they are sorted before comparing.
        std::sort(runs.begin() + 3, runs.end());
        EXPECT_EQ(std::vector(runs.begin() + 3, runs.end()),
                  (std::vector{(root / "a.mp4").string(), (root / "b.mp4").string()}));
        EXPECT_EQ(durations(), measured);

        // A file that is gone is forgotten by the next run; the others are kept.
        fs::remove(root / "c.mp4");
        auto rescan = scanner::scan(root.string());
        ASSERT_TRUE(store::rescan_course(course, rescan.sections, rescan.lessons));
        // Right after the rescan, c.mp4 is still recorded. Forgetting happens in the next prober
        // run, not in the rescan, and a trailing slash on the folder gives the same answer.
        EXPECT_EQ(store::measured_paths_under(root.string() + "/"),
                  (std::vector{(root / "a.mp4").string(), (root / "b.mp4").string(), (root / "c.mp4").string()}));
        media::probe_durations(course);
        EXPECT_EQ(store::measured_paths_under(root.string()),
                  (std::vector{(root / "a.mp4").string(), (root / "b.mp4").string()}));
        // Five starts still: a and b were measured in the previous run, and nothing new needed
        // measuring.
        EXPECT_EQ(starts(dir / "ffprobe.log").size(), 5u);
    });
}

TEST(MeasuredDurations, PathsUnderAFolderAreItsOwnOnly) {
    dz::test::in_fresh_process([] {
        fresh_store_with_service();
        // The neighbours /c0, /c-2 and /cab.mp4 share the string prefix "/c" but are not inside
        // the folder, so they must not be listed under it.
        for (const char* path : {"/c/a.mp4", "/c/sub/b.mp4", "/c0/x.mp4", "/c-2/y.mp4", "/cab.mp4", "/d/z.mp4"})
            store::record_measured_duration({.lesson_id = "none", .file = {.path = path, .size = 1, .mtime_ns = 1}}, 3);
        EXPECT_EQ(store::measured_paths_under("/c"), (std::vector<std::string>{"/c/a.mp4", "/c/sub/b.mp4"}));
        // After forgetting /c/a.mp4, a query written with a trailing slash lists the same folder
        // as one without.
        store::forget_measured_durations({"/c/a.mp4"});
        EXPECT_EQ(store::measured_paths_under("/c/"), (std::vector<std::string>{"/c/sub/b.mp4"}));
        // Six paths were recorded and one was forgotten, leaving five under the root.
        EXPECT_EQ(store::measured_paths_under("/").size(), 5u);
    });
}

}  // namespace
