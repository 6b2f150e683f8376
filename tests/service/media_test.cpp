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

#include "app/service/lesson_files.hpp"
#include "common/paths.hpp"
#include "media/durations.hpp"
#include "media/thumbnails.hpp"
#include "media/tools.hpp"
#include "store/db.hpp"
#include "store/measured_durations.hpp"
#include "store/store.hpp"
#include "support/fresh_process.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using media::ensure_thumb;
using app::service::safe_lesson_file;
using common::Os;

// ---- Rows written straight into the database, so each case holds exactly what it needs ----

// The in-process service empties the store when it first starts, so it is started before any
// row is written.
void fresh_store_with_service() {
    dz::test::service_port();
    dz::test::fresh_store();
}

struct LessonFields {
    std::string kind = "video";
    double duration = 0;
    int manual = 0;
    std::optional<std::string> abs_override;
};

std::string add_course(const std::string& root) {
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

std::string add_lesson(const std::string& course_id, const std::string& rel_path, const LessonFields& fields = {}) {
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

void set_cover(const std::string& course_id, const std::string& lesson_id) {
    store::Operation op;
    op.prepare("UPDATE courses SET cover_lesson_id = ?1 WHERE id = ?2").bind(1, lesson_id).bind(2, course_id).run();
    op.commit();
}

double stored_duration(const std::string& lesson_id) {
    store::Operation op;
    auto st = op.prepare("SELECT duration FROM lessons WHERE id = ?1");
    st.bind(1, lesson_id);
    return st.step() ? st.real("duration") : -1;
}

fs::path thumb_of(const std::string& lesson_id) { return fs::path(store::thumbs_dir()) / (lesson_id + ".jpg"); }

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

// ---- Duration prober ----

class Prober : public ::testing::Test {
protected:
    void SetUp() override { fresh_store_with_service(); }
    dz::test::TempDir dir;
};

TEST_F(Prober, MeasuresVideosWithoutDurationThenMakesTheCover) {
    const auto root = dir / "course";
    dz::test::make_video(root / "01 intro.mp4", 3.0);
    dz::test::make_video(root / "part" / "02 long.mp4", 30.0);
    dz::test::make_video(dir / "elsewhere" / "added.mp4", 2.0);
    dz::test::write_file(root / "notes.pdf", "%PDF");
    const std::string course = add_course(root.string());
    const auto intro = add_lesson(course, "01 intro.mp4");
    const auto long_one = add_lesson(course, "part/02 long.mp4");
    const auto measured = add_lesson(course, "03 measured.mp4", {.duration = 7.0});
    const auto offline = add_lesson(course, "04 offline.mp4");
    const auto resource = add_lesson(course, "notes.pdf", {.kind = "resource"});
    const auto added = add_lesson(course, "added.mp4",
                                  {.manual = 1, .abs_override = (dir / "elsewhere" / "added.mp4").string()});
    set_cover(course, long_one);

    media::probe_durations(course);

    EXPECT_NEAR(stored_duration(intro), 3.0, 0.2);
    EXPECT_NEAR(stored_duration(long_one), 30.0, 0.2);
    EXPECT_NEAR(stored_duration(added), 2.0, 0.2);
    EXPECT_EQ(stored_duration(measured), 7.0);
    EXPECT_EQ(stored_duration(offline), 0.0);  // tried again by the next run
    EXPECT_EQ(stored_duration(resource), 0.0);

    // The cover is taken a tenth into its freshly measured duration, not at the 2 s default.
    ASSERT_TRUE(fs::is_regular_file(thumb_of(long_one)));
    const std::string video = (root / "part" / "02 long.mp4").string();
    ASSERT_TRUE(media::make_thumbnail(video, (dir / "at-tenth.jpg").string(), stored_duration(long_one) * 0.1));
    ASSERT_TRUE(media::make_thumbnail(video, (dir / "at-start.jpg").string(), 0.0));
    EXPECT_EQ(dz::test::read_file(thumb_of(long_one)), dz::test::read_file(dir / "at-tenth.jpg"));
    EXPECT_NE(dz::test::read_file(thumb_of(long_one)), dz::test::read_file(dir / "at-start.jpg"));
    EXPECT_FALSE(fs::exists(thumb_of(intro)));
}

TEST_F(Prober, CourseWithoutCoverOrWithoutRowEndsQuietly) {
    dz::test::make_video(dir / "a.mp4", 3.0);
    const std::string course = add_course(dir.str());
    const auto lesson = add_lesson(course, "a.mp4");
    media::probe_durations(course);
    EXPECT_NEAR(stored_duration(lesson), 3.0, 0.2);
    EXPECT_FALSE(fs::exists(thumb_of(lesson)));

    EXPECT_NO_THROW(media::probe_durations(store::uid()));
}

TEST_F(Prober, RunsInTheBackground) {
    dz::test::make_video(dir / "a.mp4", 3.0);
    const std::string course = add_course(dir.str());
    const auto lesson = add_lesson(course, "a.mp4");
    set_cover(course, lesson);
    media::probe_durations_in_background(course);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(thumb_of(lesson)) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::is_regular_file(thumb_of(lesson)));
    EXPECT_NEAR(stored_duration(lesson), 3.0, 0.2);
}

// ---- Programs found missing, and durations measured before ----

// A stand-in program: notes each start (with its last argument) in `log`, then does `then`.
void install_tool(const fs::path& file, const fs::path& log, const std::string& then) {
    dz::test::write_file(file, "#!/bin/sh\nPATH=/usr/bin:/bin\nfor last in \"$@\"; do :; done\n"
                               "echo \"$last\" >> '" + log.string() + "'\n" + then + "\n");
    fs::permissions(file, fs::perms::owner_all);
}

// A launcher whose program is gone ends as a shell does when a command is not found.
constexpr const char* MISSING = "exec /nonexistent/dz-no-such-program \"$@\"";

std::vector<std::string> starts(const fs::path& log) {
    std::vector<std::string> lines;
    std::istringstream text(fs::exists(log) ? dz::test::read_file(log) : "");
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

TEST(ProberTools, AProgramThatCannotBeFoundIsTriedOncePerRun) {
    struct Case {
        const char* name;
        std::string ffprobe, ffmpeg;
        std::size_t ffprobe_starts, ffmpeg_starts;
        double duration;
    };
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
            install_tool(dir / "ffprobe", dir / "ffprobe.log", c.ffprobe);
            install_tool(dir / "ffmpeg", dir / "ffmpeg.log", c.ffmpeg);
            ::setenv("DRAVIK_FFPROBE", (dir / "ffprobe").c_str(), 1);
            ::setenv("DRAVIK_FFMPEG", (dir / "ffmpeg").c_str(), 1);
            fresh_store_with_service();
            const auto root = dir / "course";
            const std::string course = add_course(root.string());
            std::vector<std::string> lessons;
            for (int i = 1; i <= 5; ++i) {
                const std::string name = std::to_string(i) + ".mp4";
                dz::test::write_file(root / name, "video");
                lessons.push_back(add_lesson(course, name));
            }
            set_cover(course, lessons.front());

            media::probe_durations(course);

            EXPECT_EQ(starts(dir / "ffprobe.log").size(), c.ffprobe_starts);
            // Nor is the cover picture attempted with an ffmpeg that was found missing.
            EXPECT_EQ(starts(dir / "ffmpeg.log").size(), c.ffmpeg_starts);
            for (const auto& id : lessons) EXPECT_EQ(stored_duration(id), c.duration);
        });
    }
}

TEST(ProberTools, ThePageIsToldWhichProgramsAreMissing) {
    dz::test::in_fresh_process([] {
        ::setenv("DRAVIK_FFPROBE", "/nonexistent/ffprobe", 1);
        ::setenv("DRAVIK_FFMPEG", "/nonexistent/ffmpeg", 1);
        fresh_store_with_service();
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
        ASSERT_EQ(starts(dir / "ffprobe.log").size(), 3u);
        EXPECT_EQ(durations(), measured);

        // The re-scan sets every duration back to 0; the prober restores them without ffprobe.
        ASSERT_TRUE(store::rescan_course(course, scan.sections, scan.lessons));
        EXPECT_EQ(durations(), (std::map<std::string, double>{{"a.mp4", 0}, {"b.mp4", 0}, {"c.mp4", 0}}));
        media::probe_durations(course);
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
        std::sort(runs.begin() + 3, runs.end());
        EXPECT_EQ(std::vector(runs.begin() + 3, runs.end()),
                  (std::vector{(root / "a.mp4").string(), (root / "b.mp4").string()}));
        EXPECT_EQ(durations(), measured);
    });
}

// ---- Thumbnails ----

class Thumbnails : public ::testing::Test {
protected:
    void SetUp() override { fresh_store_with_service(); }
    dz::test::TempDir dir;
};

TEST_F(Thumbnails, IdsThatAreNotPlainAreRefusedBeforeAnyLookUp) {
    // Pictures that a lookup would find, were the id let through.
    dz::test::write_file(fs::path(store::thumbs_dir()) / "a.b.jpg", "picture");
    dz::test::write_file(fs::path(store::thumbs_dir()) / "c:d.jpg", "picture");
    dz::test::write_file(fs::path(store::thumbs_dir()) / "e\\f.jpg", "picture");
    dz::test::write_file(fs::path(store::thumbs_dir()) / "x" / "y.jpg", "picture");
    for (const char* id : {"a.b", "c:d", "e\\f", "x/y", "", "..", "caf\xC3\xA9"})
        EXPECT_TRUE(finishes_without_the_store([&] { EXPECT_FALSE(ensure_thumb(id)) << id; })) << id;

    auto http = dz::test::client();
    for (const char* path : {"/media/thumb/a.b", "/media/thumb/c:d", "/media/thumb/e%5Cf", "/media/thumb/..%2Fx"}) {
        auto res = http.Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 404) << path;
    }
    fs::remove_all(fs::path(store::thumbs_dir()) / "x");
}

TEST_F(Thumbnails, ExistingPictureIsServedWithoutTheStore) {
    // Its lesson was deleted; the picture stays what it is and is answered as it is.
    const std::string id = store::uid();
    dz::test::write_file(thumb_of(id), "any bytes at all");
    EXPECT_TRUE(finishes_without_the_store([&] { EXPECT_EQ(ensure_thumb(id), thumb_of(id).string()); }));

    auto res = dz::test::client().Get("/media/thumb/" + id);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_EQ(res->body, "any bytes at all");

    auto again = dz::test::client().Get("/media/thumb/" + id, {{"If-None-Match", res->get_header_value("ETag")}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304);
}

TEST_F(Thumbnails, MadeOnDemandForVideosOnly) {
    dz::test::make_video(dir / "a.mp4", 3.0);
    dz::test::make_video(dir / "gone.mp4", 3.0);
    dz::test::write_file(dir / "notes.pdf", "%PDF");
    const std::string course = add_course(dir.str());
    const auto video = add_lesson(course, "a.mp4", {.duration = 3.0});
    const auto resource = add_lesson(course, "notes.pdf", {.kind = "resource"});
    const auto offline = add_lesson(course, "missing.mp4");
    const auto went_offline = add_lesson(course, "gone.mp4");
    const auto orphan = add_lesson(store::uid(), "a.mp4");  // its course row is gone

    auto http = dz::test::client();
    auto res = http.Get("/media/thumb/" + video);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_EQ(res->body.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(res->body, dz::test::read_file(thumb_of(video)));

    ASSERT_TRUE(ensure_thumb(went_offline));
    fs::remove(dir / "gone.mp4");
    for (const auto& [id, status] : std::initializer_list<std::pair<std::string, int>>{
             {resource, 404}, {offline, 404}, {orphan, 404}, {store::uid(), 404}, {went_offline, 200}}) {
        auto answer = http.Get("/media/thumb/" + id);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, status) << id;
        if (status == 404) {
            EXPECT_NE(answer->get_header_value("Content-Type"), "application/json");
        }
    }
    // Nothing was made for the lessons that have no picture, and no temporary file remains.
    for (const auto& id : {resource, offline, orphan}) EXPECT_FALSE(fs::exists(thumb_of(id))) << id;
    for (const auto& entry : fs::directory_iterator(store::thumbs_dir()))
        EXPECT_EQ(entry.path().string().find(".tmp."), std::string::npos) << entry.path();
}

// A stand-in ffmpeg that notes how many of its runs overlap, takes a second, then writes a
// picture to its last argument.
void install_counting_ffmpeg(const fs::path& dir) {
    const auto log = dir / "log";
    fs::create_directories(log);
    dz::test::write_file(dir / "ffmpeg", "#!/bin/sh\nPATH=/usr/bin:/bin\n"
                                         "touch '" + log.string() + "/running.'$$\n"
                                         "ls '" + log.string() + "' | grep -c '^running' >> '" + (dir / "counts").string() +
                                         "'\nsleep 1\nrm '" + log.string() + "/running.'$$\n"
                                         "for last in \"$@\"; do :; done\nprintf picture > \"$last\"\n");
    fs::permissions(dir / "ffmpeg", fs::perms::owner_all);
    ::setenv("DRAVIK_FFMPEG", (dir / "ffmpeg").c_str(), 1);
}

std::vector<int> overlap_counts(const fs::path& dir) {
    std::vector<int> counts;
    std::istringstream lines(dz::test::read_file(dir / "counts"));
    for (int n; lines >> n;) counts.push_back(n);
    return counts;
}

std::vector<int> fetch_all_at_once(const std::vector<std::string>& ids) {
    std::vector<int> statuses(ids.size());
    std::vector<std::thread> requests;
    for (std::size_t i = 0; i < ids.size(); ++i)
        requests.emplace_back([&, i] {
            auto res = dz::test::client().Get("/media/thumb/" + ids[i]);
            statuses[i] = res ? res->status : -1;
        });
    for (auto& request : requests) request.join();
    return statuses;
}

TEST(ThumbnailLimit, AtMostTwoFfmpegRunsAtOnce) {
    dz::test::in_fresh_process([] {
        dz::test::TempDir dir;
        install_counting_ffmpeg(dir.path());
        fresh_store_with_service();
        const std::string course = add_course(dir.str());
        std::vector<std::string> ids;
        for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
            dz::test::write_file(dir / name, "video");
            ids.push_back(add_lesson(course, name));
        }
        EXPECT_EQ(fetch_all_at_once(ids), (std::vector<int>{200, 200, 200}));
        auto counts = overlap_counts(dir.path());
        ASSERT_EQ(counts.size(), 3u);
        // Two ran side by side and the third waited for a permit.
        EXPECT_EQ(*std::max_element(counts.begin(), counts.end()), 2);
    });
}

TEST(ThumbnailLimit, OneLessonsPictureIsMadeOnceAtATime) {
    dz::test::in_fresh_process([] {
        dz::test::TempDir dir;
        install_counting_ffmpeg(dir.path());
        fresh_store_with_service();
        const std::string course = add_course(dir.str());
        dz::test::write_file(dir / "a.mp4", "video");
        const auto id = add_lesson(course, "a.mp4");
        // Both requests get a permit; the second waits for the first and then finds the picture.
        EXPECT_EQ(fetch_all_at_once({id, id}), (std::vector<int>{200, 200}));
        EXPECT_EQ(overlap_counts(dir.path()), std::vector<int>{1});
    });
}

// ---- Lesson files ----

class LessonFiles : public ::testing::Test {
protected:
    void SetUp() override {
        fresh_store_with_service();
        content.resize(1000);
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
        dz::test::write_file(root / "01 a.mp4", content);
        course = add_course(root.string());
        lesson = add_lesson(course, "01 a.mp4");
    }
    dz::test::TempDir dir;
    fs::path root = dir / "course";
    std::string content, course, lesson;
};

TEST_F(LessonFiles, WholeFileWithValidators) {
    auto res = dz::test::client().Get("/media/video/" + lesson);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, content);
    EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4");
    EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
    EXPECT_FALSE(res->get_header_value("ETag").empty());
    EXPECT_FALSE(res->get_header_value("Last-Modified").empty());
}

TEST_F(LessonFiles, ByteRanges) {
    struct Case {
        const char* range;
        int status;
        std::size_t first, count;
        const char* content_range;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"bytes=100-199", 206, 100, 100, "bytes 100-199/1000"},
             {"bytes=-100", 206, 900, 100, "bytes 900-999/1000"},
             {"bytes=950-", 206, 950, 50, "bytes 950-999/1000"},
             {"bytes=990-5000", 206, 990, 10, "bytes 990-999/1000"},
             {"bytes=0-0", 206, 0, 1, "bytes 0-0/1000"},
             {"bytes=1000-", 416, 0, 0, "bytes */1000"},
             {"bytes=5000-6000", 416, 0, 0, "bytes */1000"},
         }) {
        auto res = dz::test::client().Get("/media/video/" + lesson, {{"Range", c.range}});
        ASSERT_TRUE(res) << c.range;
        EXPECT_EQ(res->status, c.status) << c.range;
        EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range) << c.range;
        if (c.status == 206) {
            EXPECT_EQ(res->body, content.substr(c.first, c.count)) << c.range;
        }
    }
}

TEST_F(LessonFiles, ConditionalRequests) {
    auto http = dz::test::client();
    auto first = http.Get("/media/video/" + lesson, {{"Range", "bytes=100-199"}});
    ASSERT_TRUE(first);
    const auto etag = first->get_header_value("ETag");
    const auto modified = first->get_header_value("Last-Modified");
    // An HTTP date, in English whatever the locale.
    EXPECT_TRUE(std::regex_match(modified, std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                                                      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                                      "[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT")))
        << modified;
    struct Case {
        httplib::Headers headers;
        int status;
    };
    for (const auto& c : std::vector<Case>{
             {{{"If-None-Match", etag}}, 304},
             {{{"If-None-Match", etag}, {"Range", "bytes=100-199"}}, 304},
             {{{"If-Modified-Since", modified}}, 304},
             {{{"If-Modified-Since", "Fri, 31 Dec 9999 23:59:59 GMT"}}, 304},
             {{{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200},
             {{{"If-Modified-Since", "yesterday"}}, 200},
             {{{"If-None-Match", "\"something-else\""}}, 200},
             // If-Range: the range holds only while the client's copy is current.
             {{{"If-Range", etag}, {"Range", "bytes=100-199"}}, 206},
             {{{"If-Range", modified}, {"Range", "bytes=100-199"}}, 206},
             {{{"If-Range", "\"stale\""}, {"Range", "bytes=100-199"}}, 200},
         }) {
        auto res = http.Get("/media/video/" + lesson, c.headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << c.headers.begin()->first << ": " << c.headers.begin()->second;
        if (c.status == 304) {
            EXPECT_TRUE(res->body.empty());
        }
        if (c.status == 200) {
            EXPECT_EQ(res->body, content);
        }
    }
    // A changed file no longer matches the old validators.
    dz::test::write_file(root / "01 a.mp4", content + "more");
    auto changed = http.Get("/media/video/" + lesson, {{"If-None-Match", etag}});
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200);
}

TEST_F(LessonFiles, WhichFilesMayBeHandedOut) {
    // Outside the course folder: a video reached by a link inside it, one reached by "..",
    // and one whose ".." path turns back inside through a link.
    dz::test::write_file(dir / "outside" / "linked.mp4", "linked target");
    dz::test::write_file(dir / "outside" / "secret.mp4", "secret");
    dz::test::write_file(dir / "outside" / "added.mp4", "added by hand");
    dz::test::write_file(root / "guide.pdf", "%PDF guide");
    fs::create_symlink(dir / "outside" / "linked.mp4", root / "02 linked.mp4");
    fs::create_symlink(root, dir / "alias");
    const auto linked = add_lesson(course, "02 linked.mp4");
    const auto climbing = add_lesson(course, "../outside/secret.mp4");
    const auto back_inside = add_lesson(course, "../alias/01 a.mp4");
    const auto manual = add_lesson(course, "added.mp4",
                                   {.manual = 1, .abs_override = (dir / "outside" / "added.mp4").string()});
    const auto resource = add_lesson(course, "guide.pdf", {.kind = "resource"});
    const auto missing = add_lesson(course, "03 missing.mp4");
    const auto orphan = add_lesson(store::uid(), "01 a.mp4");

    struct Case {
        std::string name, id;
        int status;
        std::string body, type;
    };
    for (const auto& c : std::vector<Case>{
             {"link inside pointing outside", linked, 200, "linked target", "video/mp4"},
             {"climbing out through ..", climbing, 404, "", ""},
             {".. leading back inside", back_inside, 200, content, "video/mp4"},
             {"manual file anywhere", manual, 200, "added by hand", "video/mp4"},
             {"resource", resource, 200, "%PDF guide", "application/pdf"},
             {"missing file", missing, 404, "", ""},
             {"course row gone", orphan, 404, "", ""},
             {"no such lesson", store::uid(), 404, "", ""},
         }) {
        auto res = dz::test::client().Get("/media/video/" + c.id);
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name;
        if (c.status == 200) {
            EXPECT_EQ(res->body, c.body) << c.name;
            EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.name;
        } else {
            EXPECT_NE(res->get_header_value("Content-Type"), "application/json") << c.name;
        }
    }
    EXPECT_EQ(safe_lesson_file(linked), (root / "02 linked.mp4").string());

    // The hand-added file is served only while it exists.
    fs::remove(dir / "outside" / "added.mp4");
    auto res = dz::test::client().Get("/media/video/" + manual);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
}

// The file behind a lesson is looked up afresh for every request: a re-scan that matched the
// lesson to a moved file (a folder whose name changed only in case, under Windows' rules), and a
// removed course, change the next answer on the same kept-alive connection.
TEST_F(LessonFiles, StoreWritesBetweenRequestsChangeTheFileServed) {
    auto scanned = [](const std::string& folder) {
        scanner::ScannedSection section{.tmp = 1, .title = "Intro", .rel_path = folder, .sort_order = 1};
        scanner::ScannedLesson file{.section_tmp = 1, .raw_name = "a.mp4", .title = "A",
                                    .rel_path = folder + "/a.mp4", .kind = "video", .ext = ".mp4", .sort_order = 1};
        return std::pair{std::vector{section}, std::vector{file}};
    };
    dz::test::write_file(root / "Intro" / "a.mp4", "before the move");
    dz::test::write_file(root / "INTRO" / "a.mp4", "after the move");
    const auto [sections, lessons] = scanned("Intro");
    const std::string moved_course = store::create_course("Moves", root.string(), sections, lessons);
    const std::string id = store::get_course_tree(moved_course).sections.at(0).lessons.at(0).id;

    httplib::Client http("127.0.0.1", dz::test::service_port());
    http.set_keep_alive(true);
    auto before = http.Get("/media/video/" + id, {{"Range", "bytes=0-5"}});
    ASSERT_TRUE(before);
    EXPECT_EQ(before->body, "before");

    const auto [new_sections, new_lessons] = scanned("INTRO");
    ASSERT_TRUE(store::rescan_course(moved_course, new_sections, new_lessons, Os::Windows));
    auto after = http.Get("/media/video/" + id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    EXPECT_EQ(after->body, "after the move");

    ASSERT_TRUE(store::delete_course(moved_course));
    auto gone = http.Get("/media/video/" + id);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
}

TEST_F(LessonFiles, FolderIsNoFile) {
    fs::create_directories(root / "part");
    EXPECT_FALSE(safe_lesson_file(add_lesson(course, "part")));
}

}  // namespace
