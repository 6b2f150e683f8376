/*
 * Checks thumbnail lookup through both media::ensure_thumb and the service's /media/thumb/<id>
 * route, on a fresh store and running service per test. Ids that are not plain are refused before
 * any store access. A picture already on disk is answered from the disk alone and revalidated by
 * its ETag. Pictures are made on demand only for video lessons whose file still exists. Two
 * process-isolated tests point DRAVIK_FFMPEG at a counting shell script to check that at most two
 * ffmpeg runs overlap and that one lesson's picture is never made twice at once.
 */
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
#include "store/db.hpp"
#include "store/measured_durations.hpp"
#include "store/store.hpp"
#include "support/fresh_process.hpp"
#include "support/lesson_rows.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dz::test::rows;
using media::ensure_thumb;

// ---- Thumbnails ----

class Thumbnails : public ::testing::Test {
protected:
    // Each test gets a fresh store and service, so lesson rows and pictures never carry over from
    // one test to the next.
    void SetUp() override { fresh_store_with_service(); }
    // Holds the video files that the lesson rows point at.
    dz::test::TempDir dir;
};

TEST_F(Thumbnails, IdsThatAreNotPlainAreRefusedBeforeAnyLookUp) {
    // Pictures that a lookup would find, were the id let through.
    dz::test::write_file(fs::path(store::thumbs_dir()) / "a.b.jpg", "picture");
    // Each written file is named for exactly one refused id, so a pass shows the refusal happens
    // before any lookup and not because no file was found.
    dz::test::write_file(fs::path(store::thumbs_dir()) / "c:d.jpg", "picture");
    dz::test::write_file(fs::path(store::thumbs_dir()) / "e\\f.jpg", "picture");
    dz::test::write_file(fs::path(store::thumbs_dir()) / "x" / "y.jpg", "picture");
    // finishes_without_the_store fails if the call reaches the store; the empty id, ".." and the
    // last id have no file at all but must be refused the same way.
    for (const char* id : {"a.b", "c:d", "e\\f", "x/y", "", "..", "caf\xC3\xA9"})
        EXPECT_TRUE(finishes_without_the_store([&] { EXPECT_FALSE(ensure_thumb(id)) << id; })) << id;

    auto http = dz::test::client();
    // The same ids over HTTP, with the backslash and slash percent-encoded so they arrive inside
    // one path segment; every one must answer 404.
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
    // No lesson row exists and the bytes are not a real picture, so the returned path can only
    // come from the file being there.
    dz::test::write_file(thumb_of(id), "any bytes at all");
    EXPECT_TRUE(finishes_without_the_store([&] { EXPECT_EQ(ensure_thumb(id), thumb_of(id).string()); }));

    auto res = dz::test::client().Get("/media/thumb/" + id);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_EQ(res->body, "any bytes at all");

    // Sends back the first answer's ETag; a 304 shows the service matched it against the unchanged
    // file.
    auto again = dz::test::client().Get("/media/thumb/" + id, {{"If-None-Match", res->get_header_value("ETag")}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304);
}

TEST_F(Thumbnails, MadeOnDemandForVideosOnly) {
    // gone.mp4 exists only until its picture has been made below.
    dz::test::make_video(dir / "a.mp4", 3.0);
    dz::test::make_video(dir / "gone.mp4", 3.0);
    dz::test::write_file(dir / "notes.pdf", "%PDF");
    const std::string course = add_course(dir.str());
    const auto video = add_lesson(course, "a.mp4", {.duration = 3.0});
    const auto resource = add_lesson(course, "notes.pdf", {.kind = "resource"});
    const auto offline = add_lesson(course, "missing.mp4");
    const auto went_offline = add_lesson(course, "gone.mp4");
    // The row points at a freshly generated course id that has no course row, so no folder can be
    // resolved for its file.
    const auto orphan = add_lesson(store::uid(), "a.mp4");  // its course row is gone

    auto http = dz::test::client();
    auto res = http.Get("/media/thumb/" + video);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_EQ(res->body.substr(0, 2), "\xFF\xD8");
    // The served bytes equal the file under thumb_of, so the picture was saved to disk while the
    // request was answered.
    EXPECT_EQ(res->body, dz::test::read_file(thumb_of(video)));

    // The picture is made while gone.mp4 still exists; once the video is removed, the request
    // still gets 200 from the saved picture.
    ASSERT_TRUE(ensure_thumb(went_offline));
    fs::remove(dir / "gone.mp4");
    for (const auto& [id, status] : std::initializer_list<std::pair<std::string, int>>{
             {resource, 404}, {offline, 404}, {orphan, 404}, {store::uid(), 404}, {went_offline, 200}}) {
        auto answer = http.Get("/media/thumb/" + id);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, status) << id;
        if (status == 404) {
            // A 404 here carries no JSON error body.
            EXPECT_NE(answer->get_header_value("Content-Type"), "application/json");
        }
    }
    // Nothing was made for the lessons that have no picture, and no temporary file remains.
    for (const auto& id : {resource, offline, orphan}) EXPECT_FALSE(fs::exists(thumb_of(id))) << id;
    // Temporary pictures carry ".tmp." in their names (see thumbnail_temp_path), so none may be
    // left after making them.
    for (const auto& entry : fs::directory_iterator(store::thumbs_dir()))
        EXPECT_EQ(entry.path().string().find(".tmp."), std::string::npos) << entry.path();
}

// A stand-in ffmpeg that notes how many of its runs overlap, takes a second, then writes a
// picture to its last argument.
void install_counting_ffmpeg(const fs::path& dir) {
    // The script creates a running.<pid> marker in log, appends the number of markers present at
    // that moment to counts, sleeps one second, removes its marker, and finally writes "picture"
    // to its last argument. The largest appended number is the most runs that overlapped.
    const auto log = dir / "log";
    fs::create_directories(log);
    dz::test::write_file(dir / "ffmpeg", "#!/bin/sh\nPATH=/usr/bin:/bin\n"
                                         "touch '" + log.string() + "/running.'$$\n"
                                         "ls '" + log.string() + "' | grep -c '^running' >> '" + (dir / "counts").string() +
                                         "'\nsleep 1\nrm '" + log.string() + "/running.'$$\n"
                                         "for last in \"$@\"; do :; done\nprintf picture > \"$last\"\n");
    // Without the execute bit the service could not start the script.
    fs::permissions(dir / "ffmpeg", fs::perms::owner_all);
    ::setenv("DRAVIK_FFMPEG", (dir / "ffmpeg").c_str(), 1);
}

// One integer per run, in the order the runs started.
std::vector<int> overlap_counts(const fs::path& dir) {
    std::vector<int> counts;
    std::istringstream lines(dz::test::read_file(dir / "counts"));
    for (int n; lines >> n;) counts.push_back(n);
    return counts;
}

// One thread and one client per id, each storing its status at its id's position; -1 marks a
// request that got no response at all. The captured references stay valid because every thread is
// joined before returning.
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
    // A fresh process is needed because ffmpeg is located once per process, and this test sets its
    // own.
    dz::test::in_fresh_process([] {
        dz::test::TempDir dir;
        install_counting_ffmpeg(dir.path());
        fresh_store_with_service();
        const std::string course = add_course(dir.str());
        std::vector<std::string> ids;
        for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
            // The files only hold text; the script ignores its input, so every request still gets
            // a picture.
            dz::test::write_file(dir / name, "video");
            ids.push_back(add_lesson(course, name));
        }
        EXPECT_EQ(fetch_all_at_once(ids), (std::vector<int>{200, 200, 200}));
        auto counts = overlap_counts(dir.path());
        // Three entries means ffmpeg ran exactly once per lesson.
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
        // A single entry of 1 means ffmpeg ran once, and alone.
        EXPECT_EQ(overlap_counts(dir.path()), std::vector<int>{1});
    });
}

}  // namespace
